#pragma once
// Starting the viewer for one connect form that the connect road let through:
//
//   auto where = locate_viewer();
//   auto plan = viewer_args(request, {});
//   auto first = launch_viewer(session, *where, std::move(*plan), request, request, sink);
//
// The launch refuses while a viewer runs, completes the command line ("--shell", "--present"
// with the viewer settings' mode, "--csv" with the launch's CSV folder when its log opened),
// starts the program with its three standard streams on pipes and the PIN only in the child's
// environment ("ZV_CLIENT_PIN"; removed when there is none, whatever this process has), starts
// its two output readers, stores the running viewer in the session, publishes the first status
// and starts the session pump ("corvane-session-pump"). The viewer is not ended with the
// application (it sees its standard input close).
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "corvane/i18n/message.hpp"
#include "corvane/session/connect_request.hpp"
#include "corvane/session/session.hpp"
#include "corvane/session/viewer_args.hpp"
#include "corvane/session/viewer_process.hpp"

namespace corvane::session {

// How the pump learns whether this application holds the foreground, and brings the viewer's
// window forward (its first window, shown without the focus while Corvane had it).
struct ForegroundHooks {
  std::function<bool()> ours;                // the foreground window belongs to this process
  std::function<bool(std::uint64_t)> bring;  // brings that window forward; whether it did
};
// The desktop's: the owner of _NET_ACTIVE_WINDOW, and a _NET_ACTIVE_WINDOW request.
ForegroundHooks desktop_foreground();

struct LaunchOptions {
  ViewerTimings timings;
  // The viewer's window mode from its settings: "windowed" or "borderless" (empty: the
  // viewer settings file's).
  std::function<std::expected<std::string, i18n::UiMessage>()> read_present;
  ForegroundHooks foreground;  // empty: the desktop's
};

// The first status of the new session, or the page message: sess.err.busy, the viewer
// settings' message, session.msg.spawn_failed {error}, sess.err.thread {error}. The PIN of
// `plan` and of the requests that do not end up in the session is zeroed on every path.
std::expected<SessionStatus, i18n::UiMessage> launch_viewer(
    const std::shared_ptr<Session>& session, const ViewerLocation& where, ViewerLaunchSpec plan,
    ConnectRequest first, ConnectRequest second, SessionEventSink sink,
    const LaunchOptions& options = {});

struct PumpSetup {
  std::shared_ptr<WakeChannel> wake;
  std::shared_ptr<Session> session;
  SessionEventSink sink;
  std::uint64_t generation = 0;  // the launch it serves
  std::chrono::milliseconds tick{250};
  ForegroundHooks foreground;
};
// The body of the session pump: it follows the viewer's output into the model, the status and
// the events, waking on each line and at least every tick, until the viewer's exit (then the
// exit's status, or the host-key question asked again), a newer launch, or `stop`.
void pump_session(PumpSetup setup, std::stop_token stop);

// Stops every session pump of the process and waits for them (the application's exit, after
// its viewer was ended; tests).
void stop_session_pumps();

}  // namespace corvane::session
