#include "corvane/core/bridge.hpp"

#include "corvane/context/app_context.hpp"
#include "corvane/i18n/json_text.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvane;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var P = Promise;
  var listeners = new Map();
  var nextId = 1;
  // A driven test build keeps the names of the calls in the order the page made them, so that
  // a window test can check the page's start-up order; never their arguments (they may hold
  // PINs).
  var record = @RECORD@ ? [] : null;
  function note(line) {
    if (record) record.push(line);
  }
  function call(cmd, args) {
    note('invoke ' + String(cmd));
    var text;
    try {
      text = stringify({cmd: cmd, args: args === undefined ? {} : args});
    } catch (e) {
      return P.reject(String(e));
    }
    return post(text).then(function (reply) {
      var r = parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  function targetOf(options) {
    return options && options.target !== undefined && options.target !== null
        ? String(options.target) : null;
  }
  function listen(event, handler, options) {
    if (typeof handler !== 'function') return P.reject('listen: the handler is not a function');
    var name = String(event);
    var target = targetOf(options);
    note('listen ' + name + (target !== null ? '@' + target : ''));
    var id = nextId++;
    var group = listeners.get(name);
    if (!group) {
      group = new Map();
      listeners.set(name, group);
    }
    group.set(id, {handler: handler, target: target});
    return P.resolve(function unlisten() {
      var g = listeners.get(name);
      if (g) g.delete(id);
    });
  }
  function deliver(event, target, payload) {
    var group = listeners.get(event);
    if (!group) return;
    Array.from(group.values()).forEach(function (l) {
      if (l.target !== null && l.target !== target) return;
      try {
        l.handler({event: event, payload: payload});
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }
  var api = Object.freeze({
    invoke: function (cmd, args) { return call(cmd, args); },
    listen: listen,
    emit: function (event, payload, options) {
      var args = {event: String(event), payload: payload === undefined ? null : payload};
      var target = targetOf(options);
      if (target !== null) args.target = target;
      return call('shell:emit', args).then(function () { return undefined; });
    },
    version: function () { return P.resolve(@VERSION@); }
  });
  Object.defineProperty(window, '__CORVANE__', {value: api});
  Object.defineProperty(window, '__CORVANE_EVENT__', {value: deliver});
  if (record) {
    Object.defineProperty(window, '__CORVANE_CALLS__', {
      value: Object.freeze({list: function () { return record.slice(); }})
    });
  }
})();
)JS";

}  // namespace

std::string bridge_script(bool record_calls) {
  std::string script(kBridgeScript);
  const auto put = [&script](std::string_view marker, std::string_view value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  put("@VERSION@", json_quote(context::kVersion));
  put("@RECORD@", record_calls ? "true" : "false");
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
