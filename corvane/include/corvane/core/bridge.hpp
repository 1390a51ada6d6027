#pragma once
// The script bridge between the pages and the program, toolkit-free: the script the shell
// injects at document start into every page of corvane://app (ui/js/page-bridge.js, embedded
// with the pages), the messages the pages post and where they go, and the texts the shell sends
// back or evaluates in a page.
//
// The shell hands each posted message on as its text, with the calling window and a responder:
//
//   route_page_call(text, window, std::make_unique<ReplyResponder>(reply), app.dispatcher, *this);
//
// which parses it, checks the window's permission, and either refuses it, hands an emit call to
// the emit port, or dispatches the command; every path answers through the responder.
//
// In a page (window.__CORVANE__, frozen):
//   invoke(cmd, args)                 → Promise of the command's JSON answer; rejects with its
//                                       error value (a text, or a message {key, args})
//   listen(event, handler[, {target}]) → Promise of an unlisten function; `handler({event,
//                                       payload})`. Without `target` the handler gets every
//                                       such event that reaches this window; with it, only
//                                       events emitted to the window labelled `target`
//   emit(event, payload[, {target}])  → Promise; the event goes to every window, or to the
//                                       window labelled `target` (only `main` may emit)
//   version()                         → Promise of "0.4.33"
//
// A call is posted as the JSON text {"cmd": name, "args": {…}} to the message handler
// "corvane" of the window's own content manager, so the shell knows the calling window without
// trusting the page; the reply is the JSON text {"ok": true, "value": …} or {"ok": false,
// "error": …}.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/dispatcher.hpp"
#include "corvane/core/invocation.hpp"
#include "zv/control/wipe.hpp"

namespace corvane {

inline constexpr std::string_view kMessageHandler = "corvane";
// The bridge's script among the embedded pages.
inline constexpr std::string_view kBridgeScriptPath = "/js/page-bridge.js";

// The bridge script, with the program's version. `record_calls` (only a build driven by the
// window tests) also keeps the names of the page's invoke and listen calls in their order,
// readable as window.__CORVANE_CALLS__.list().
std::string bridge_script(bool record_calls = false);

struct PageCall {
  zv::control::WipedString cmd;
  zv::control::Json args;  // an object (empty when the page sent none or null)
  // Members of the arguments whose name the text gave twice in one object, as JSON pointers
  // into `args` ("/request/pin"): `args` keeps only the last value of each.
  std::vector<std::string> repeated;
};

// Parses a posted message and zeroes `text` once it is parsed (on every path). A message that is
// not UTF-8, not JSON, nested too deep, or not an object with a string "cmd" and an object (or
// absent, or null) "args" is refused with a text for the page.
std::expected<PageCall, std::string> parse_page_message(std::span<char> text);

// The arguments of the shell's emit call: {"event": text, "payload": any, "target"?: text}.
struct EmitCall {
  std::string event;
  std::string payload_json;
  std::optional<std::string> target;
};
std::expected<EmitCall, std::string> parse_emit_call(const zv::control::Json& args);

// Where the shell's emit call delivers its event: every window's listeners, or the window
// labelled `target`'s (on the windows' thread).
class EmitPort {
 public:
  virtual ~EmitPort() = default;
  virtual void emit_now(const EmitCall& call) = 0;
};

// Routes one posted message of the window `caller` (`text` zeroed once parsed): a message that
// does not parse is refused with its text, a call the window may not make with
// acl_refusal_text(name), an emit call of `main` goes to `emit` (answered null, or refused with
// the emit arguments' text), and a command goes to `dispatcher`, which answers it. The name is
// looked up once.
void route_page_call(std::span<char> text, std::shared_ptr<AppWindow> caller,
                     std::unique_ptr<Responder> responder, Dispatcher& dispatcher, EmitPort& emit);

// The reply the page's promise settles with.
std::string reply_envelope(bool ok, std::string_view json);

// The body of the one function that hands every event to a page's listeners, called with the
// arguments `event` (its name), `target` (the label it was emitted to, or "" for every window)
// and `payload` (its JSON text). The body never changes, so the page compiles it once however
// many events arrive; the payload is data for JSON.parse, never script.
inline constexpr std::string_view kEventDeliveryBody =
    "if (window.__CORVANE_EVENT__) "
    "window.__CORVANE_EVENT__(event, target === '' ? null : target, JSON.parse(payload));";

}  // namespace corvane
