#include "corvane/core/bridge.hpp"

#include "corvane/context/app_context.hpp"
#include "corvane/context/embedded_files.hpp"
#include "zv/app/log.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/text/json.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

std::string bridge_script(bool record_calls) {
  // The embedder fails the build without the file: it is always there.
  const auto source = context::embedded_file(kBridgeScriptPath);
  if (!source) return {};
  std::string script = "(\n";
  script += *source;
  script += "\n)(window, ";
  script += zv::text::json_quote(context::kVersion);
  script += record_calls ? ", true);\n" : ", false);\n";
  return script;
}

std::expected<PageCall, std::string> parse_page_message(std::span<char> text) {
  struct Zero {
    std::span<char> t;
    ~Zero() { zv::control::detail::secure_zero(t.data(), t.size()); }
  } zero{text};
  const std::string_view view(text.data(), text.size());
  if (!zv::text::is_valid_utf8(view)) return std::unexpected("invalid message: not UTF-8");
  auto parsed = zv::control::parse_json_text(view);
  if (!parsed) return std::unexpected("invalid message: not JSON, or nested too deep");
  std::vector<std::string> repeated;
  for (auto& pointer : zv::control::repeated_members(view)) {
    constexpr std::string_view kArgs = "/args/";
    if (pointer.starts_with(kArgs)) repeated.push_back(pointer.substr(kArgs.size() - 1));
  }
  zv::control::Json& msg = *parsed;
  if (!msg.is_object()) return std::unexpected("invalid message: not an object");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string())
    return std::unexpected("invalid message: no command name");
  PageCall call{cmd->get<zv::control::WipedString>(), zv::control::Json::object()};
  auto args = msg.find("args");
  if (args != msg.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid message: the arguments are not an object");
    call.args = std::move(*args);
    call.repeated = std::move(repeated);
  }
  zv::control::wipe_json_value(msg);
  return call;
}

void route_page_call(std::span<char> text, std::shared_ptr<AppWindow> caller,
                     std::unique_ptr<Responder> responder, Dispatcher& dispatcher, EmitPort& emit) {
  const auto refuse = [&responder](std::string_view why) {
    responder->answer(false, zv::text::json_quote(why));
  };
  auto call = parse_page_message(text);
  if (!call) {
    ZV_WARN("corvane_lib", "сообщение страницы отклонено",
            zv::app::log::text("error", call.error()));
    refuse(call.error());
    return;
  }
  const std::string_view name = zv::control::view_of(call->cmd);
  const std::string_view label = caller ? caller->label() : std::string_view();
  if (name == kEmitCall) {
    if (label != kMainLabel) return refuse(acl_refusal_text(name));
    auto emit_call = parse_emit_call(call->args);
    if (!emit_call) return refuse(emit_call.error());
    emit.emit_now(*emit_call);
    responder->answer(true, "null");
    return;
  }
  const auto id = find_command(name);
  if (!id || !acl_permits(label, *id)) return refuse(acl_refusal_text(name));
  Invocation inv(*id, std::move(caller), std::move(call->args), std::move(responder));
  inv.set_repeated(std::move(call->repeated));
  dispatcher.dispatch(std::move(inv));
}

std::string reply_envelope(bool ok, std::string_view json) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json;
  out += '}';
  return out;
}

std::expected<EmitCall, std::string> parse_emit_call(const zv::control::Json& args) {
  auto event = args.find("event");
  if (event == args.end() || !event->is_string())
    return std::unexpected("emit: the event name is not a text");
  EmitCall call;
  call.event = std::string(zv::control::view_of(event->get_ref<const zv::control::WipedString&>()));
  auto payload = args.find("payload");
  call.payload_json = payload == args.end()
                          ? "null"
                          : zv::control::to_plain_json(*payload).dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto target = args.find("target");
  if (target != args.end() && !target->is_null()) {
    if (!target->is_string()) return std::unexpected("emit: the target is not a text");
    call.target =
        std::string(zv::control::view_of(target->get_ref<const zv::control::WipedString&>()));
  }
  return call;
}

}  // namespace corvane
