#pragma once
// The viewer session in the application: its managed `Session` state, the event sink that
// carries the session's events to the windows, and the bodies of the session's commands,
// attached by register_application().
#include <expected>
#include <span>
#include <string>

#include "corvane/core/application.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/session/connect_request.hpp"
#include "corvane/session/session.hpp"

namespace corvane {

// The connect form of a command argument (a member given twice in the page's text refuses it).
template <>
struct ArgDecoder<session::ConnectRequest> {
  static std::expected<session::ConnectRequest, std::string> decode(
      const zv::control::Json& v, std::span<const std::string> repeated) {
    return session::read_connect_request(v, repeated);
  }
};

// The sink of the application: "session-status", "session-telemetry" and "session-files" to
// every window.
session::SessionEventSink application_session_sink(Application& app);

// Registers the `Session` state (with the viewer's "ui_text" lines in `lang`) and attaches
// `session_status` and `connect`.
void attach_session(Application& app, i18n::Lang lang);

}  // namespace corvane
