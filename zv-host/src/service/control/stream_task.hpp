#pragma once
// The control-stream task of one viewer session: the only owner of the session's state
// machine while the session lasts. The session handler awaits it on the session's strand:
//
//   ControlStart start{NewMachine{settings, ...}, inbound, notices, disconnect, run_deadline};
//   ControlOutcome end = co_await run_control_stream(session, services, port, std::move(start));
//
// It turns the viewer's Control-stream bytes into state-machine steps and dispatched messages,
// the agent's notices into handler calls, drives the machine's clock every 100 ms (the first
// tick at once), steps the held-back answer to a wrong PIN when it is due, serves the IDR
// windows' deadlines, and ends the session on the outcomes of ControlOutcome.

#include <functional>

#include "service/control/stream_core.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service::control {

using MonoClock = std::function<MonoNs()>;

// The process clock (nanoseconds of the monotonic clock since the process's origin).
MonoNs process_mono_now() noexcept;

runtime::Task<ControlOutcome> run_control_stream(ControlSession& session, ControlServices& services,
                                                 session::ControlPort& port, ControlStart start,
                                                 MonoClock clock = &process_mono_now);

}  // namespace zv::host::service::control
