#include "corvane/panel/bridge.hpp"

#include "zv/text/json.hpp"

namespace corvane::panel {

PanelCall classify_panel_call(std::string_view name, std::string_view payload) {
  if (name == "panel_ready") return {PanelCall::Kind::Ready, {}};
  if (name != "panel_action") return {};
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  const auto action = value.find("action");
  if (action == value.end() || !action->is_string()) return {};
  return {PanelCall::Kind::Action, action->get<std::string>()};
}

std::string panel_reply_line(std::uint64_t id,
                             const std::expected<nlohmann::json, std::string>& outcome) {
  const std::string head = "panel reply " + std::to_string(id);
  if (outcome) {
    try {
      return head + " ok " + outcome->dump();
    } catch (const nlohmann::json::exception& e) {
      return head + " err " + zv::text::json_quote(e.what());
    }
  }
  return head + " err " + zv::text::json_quote(outcome.error());
}

std::string panel_emit_line(std::string_view event, const nlohmann::json& payload) {
  return "panel emit " + std::string(event) + " " +
         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::panel
