#pragma once
// The viewer session in the application: its managed `Session` state, the event sink that
// carries the session's events to the windows, and the bodies of the session's commands,
// attached by register_application().
#include <chrono>
#include <expected>
#include <span>
#include <string>

#include "corvane/core/answer.hpp"
#include "corvane/core/application.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/session/connect_request.hpp"
#include "corvane/session/session.hpp"
#include "corvane/settings/store.hpp"

namespace corvane {

// How long a viewer gets after its "quit" when the user's session ends.
inline constexpr std::chrono::milliseconds kSessionEndViewerGrace{2000};

// The connect form of a command argument (a member given twice in the page's text refuses it).
template <>
struct ArgDecoder<session::ConnectRequest> {
  static std::expected<session::ConnectRequest, std::string> decode(
      const zv::control::Json& v, std::span<const std::string> repeated) {
    return session::read_connect_request(v, repeated);
  }
};

// A command's answer with the session's status.
template <>
struct AnswerJson<session::SessionStatus> {
  static void write(JsonWriter& w, const session::SessionStatus& s) {
    w.raw(session::serialize_session_status(s));
  }
};

// What a status tells the settings about its host: a session that ended because the host
// presented another key marks the host with the key it presented ("?" when the status does not
// carry it); a connected session clears the mark. An empty host key changes nothing.
void track_fingerprint_change(settings::AppState& state, const session::SessionStatus& status);

// A launch's first connection: its target becomes the most recent host (only a host connected
// to at least once is one), and a saved PIN of the host's favourite that waited for a key is
// bound to the key the viewer recorded.
void remember_connected_host(settings::AppState& state, const session::ConnectRequest& launched);

// The sink of the application: the host-key marks of the settings and the connected host, then
// "session-status",
// "session-telemetry" and "session-files" to every window. A failure of the settings is
// ignored; the status still goes out.
session::SessionEventSink application_session_sink(Application& app);

// Registers the `Session` state (with the viewer's "ui_text" lines in `lang`), its close probe
// and its exit step (the viewer ended before the app-mode host), and attaches
// `session_status` and `disconnect`, and, with the settings state registered, the connect road's
// `connect`, `replace_fingerprint` and `trust_fingerprint`.
void attach_session(Application& app, i18n::Lang lang);

}  // namespace corvane
