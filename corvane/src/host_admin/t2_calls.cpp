#include "corvane/host_admin/t2_calls.hpp"

#include <utility>
#include <variant>

#include "zv/text/json.hpp"

#include "corvane/control/hello.hpp"
#include "corvane/i18n/message.hpp"
#include "dialog_text.hpp"
#include "zv/control/errors.hpp"

namespace corvane::host_admin {

namespace ctl = zv::control;
using zv::runtime::Task;

namespace {

// The connection, greeted and granted t2; dropping it closes the pipe.
Task<std::expected<control::ControlPipe, std::string>> open_t2(control::ControlOpener& opener,
                                                               zv::runtime::TaskClock& clock) {
  auto pipe = co_await opener.open();
  if (!pipe) co_return std::unexpected(i18n::message_to_string(pipe.error()));
  auto level = co_await control::control_hello(*pipe, clock);
  if (!level) co_return std::unexpected(i18n::message_to_string(level.error()));
  if (*level != ctl::AccessLevel::T2)
    co_return std::unexpected(
        dialog_text("admin.win.t2_level", {{"level", fmt_access_level(*level)}}));
  co_return std::move(*pipe);
}

// One request on a t2 connection of its own; the reply, or the failure's text.
Task<std::expected<ctl::Reply, std::string>> t2_call(control::ControlOpener& opener,
                                                     zv::runtime::TaskClock& clock,
                                                     ctl::Request request) {
  auto pipe = co_await open_t2(opener, clock);
  if (!pipe) co_return std::unexpected(std::move(pipe.error()));
  auto reply = co_await control::control_call(pipe->stream, request, clock);
  if (!reply) co_return std::unexpected(i18n::message_to_string(reply.error()));
  co_return std::move(*reply);
}

}  // namespace

std::string fmt_access_level(ctl::AccessLevel level) {
  return std::string(ctl::name_of(level));
}

std::string reply_error_text(const ctl::Reply& reply) {
  const auto* error = std::get_if<ctl::ErrorRecord>(&reply);
  if (!error) return dialog_text("admin.win.service_unexpected");
  if (error->code == ctl::ControlErrorCode::Conflict) return std::string(kConflictText);
  std::string keys = "[";
  if (error->fields)
    for (const auto& [key, why] : *error->fields) {
      if (keys.size() > 1) keys += ',';
      keys += zv::text::json_quote(key);
    }
  keys += ']';
  return dialog_text("admin.win.service_rejected",
                     {{"code", std::string(ctl::variant_name(error->code))}, {"keys", keys}});
}

Task<std::expected<ServiceConfigValues, std::string>> t2_get_config(control::ControlOpener& opener,
                                                                    zv::runtime::TaskClock& clock) {
  ctl::Request request = ctl::GetConfig{2};
  auto reply = co_await t2_call(opener, clock, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* config = std::get_if<ctl::Config>(&*reply);
  if (!config) co_return std::unexpected(reply_error_text(*reply));
  co_return ServiceConfigValues{std::move(config->revision), std::move(config->values)};
}

Task<std::expected<std::vector<std::string>, std::string>> t2_set_config(
    control::ControlOpener& opener, zv::runtime::TaskClock& clock, std::string base_revision,
    std::map<std::string, nlohmann::json> set, std::vector<std::string> unset) {
  ctl::Request request =
      ctl::SetConfig{3, std::move(base_revision), std::move(set), std::move(unset)};
  auto reply = co_await t2_call(opener, clock, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* applied = std::get_if<ctl::ConfigApplied>(&*reply);
  if (!applied) co_return std::unexpected(reply_error_text(*reply));
  co_return std::move(applied->restart_required);
}

Task<std::expected<void, std::string>> t2_set_pin(control::ControlOpener& opener,
                                                  zv::runtime::TaskClock& clock,
                                                  ctl::SetPin request) {
  ctl::Request wrapped(std::move(request));
  auto reply = co_await t2_call(opener, clock, std::move(wrapped));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!std::holds_alternative<ctl::PinSet>(*reply))
    co_return std::unexpected(reply_error_text(*reply));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::host_admin
