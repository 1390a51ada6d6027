#pragma once
// The end of a session: the user's disconnect, and the application's exit.
//
//   send_quit(*session, sink);        // "disconnect": one "quit", the model closing; or the
//                                     // open host-key question dropped when no viewer runs
//   end_viewer_at_exit(*session);     // the exit path: the viewer ended before the app-mode
//                                     // host (up to the grace for one that ignores "quit")
#include <chrono>
#include <optional>

#include "corvane/session/session.hpp"

namespace corvane::session {

// True when a viewer was running: "quit" written once (the first disconnect's time kept), the
// model moved to closing and the status published on a change. Without a viewer: a pending
// trust question ends with the host not trusted, a pending replacement question is dropped
// with a forced publication; false.
bool send_quit(Session& session, const SessionEventSink& sink);

// Takes the running viewer out of the session and finishes it outside the lock; `grace`, when
// given, shortens the wait after its "quit" (the end of the user's session leaves little time).
void end_viewer_at_exit(Session& session,
                        std::optional<std::chrono::milliseconds> grace = std::nullopt);

}  // namespace corvane::session
