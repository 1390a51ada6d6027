#pragma once
// The Hello that every connection to the service begins with, and single calls on a greeted
// connection without the long-lived client (the elevated helper's requests, the macOS host
// requests).
//
//   auto level = co_await control_hello(pipe, clock);        // t0, t1, t2 or a UiMessage
//   auto reply = co_await control_call(pipe.stream, ctl::GetConfig{2}, clock);
//
// Before a byte is sent the Hello confirms that the service "ZV-Host" itself serves the pipe:
// running, and its process is the pipe's server (else ctl.not_confirmed with the server's
// process). Then Hello id 1, protocol 1, client "corvane/0.4.33", and 5 s from the end of the
// write for the HelloAck. A call waits 5 s from the end of its write for the reply of its id;
// whatever else arrives meanwhile is dropped and never extends the time. After ctl.no_answer or
// a framing failure the stream may stand inside a frame: give the connection up.
#include <chrono>
#include <expected>

#include "corvane/control/frames.hpp"
#include "corvane/control/pipe.hpp"
#include "zv/control/access_level.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane::control {

inline constexpr std::chrono::seconds kAnswerLimit{5};

// ctl.not_confirmed, nothing written: the service does not run, or another process (or none)
// serves the pipe.
zv::runtime::Task<std::expected<ctl::AccessLevel, UiMessage>> control_hello(
    ControlPipe& pipe, zv::runtime::TaskClock& clock);

// The reply to `request`: a Status, Config, PinSet, ConfigApplied or Error with the request's
// id (an Error reply is a result, not a failure).
zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> control_call(ControlSocket& stream,
                                                                     const ctl::Request& request,
                                                                     zv::runtime::TaskClock& clock);

}  // namespace corvane::control
