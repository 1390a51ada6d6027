#pragma once
// The app-host's session with the desktop application: the control loop over the standard
// streams ("ZVCTL " lines, level t1: an unsolicited HelloAck, every hub event forwarded,
// GetStatus and DisconnectClient answered, Quit, everything else denied) raced against the
// watcher of the host service, then the close of the viewer sessions and the stop flag.
//
//   AppHostSession s{hello, 2s, hub, stop, query, stdin_queue, stdout_queue};
//   AppHostStopReason why = co_await run_app_host_session(std::move(s));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app_host/app_host_stdio.hpp"
#include "run/host_run.hpp"
#include "service/hub/control_hub.hpp"
#include "service_ctl/host_service_state.hpp"
#include "zv/control/reply.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::app_host {

enum class AppHostStopReason : std::uint8_t {
  Quit = 0,
  StdinEof = 1,
  StdoutClosed = 2,
  ServiceStarted = 3,
  Stopped = 4,
};
// "quit", "stdin_eof", "stdout_closed", "service_started", "stopped".
std::string_view stop_reason_word(AppHostStopReason r) noexcept;

inline constexpr std::chrono::milliseconds kControlTick{100};
inline constexpr std::chrono::seconds kDisconnectWait{2};
inline constexpr std::chrono::seconds kServiceWatchPeriod{2};
inline constexpr std::chrono::seconds kViewerCloseWait{1};

using ServiceStateQuery = std::function<service_ctl::HostServiceState()>;

// The first line: HelloAck id 0, level t1, mode app; the console session only when it is
// neither 0 nor 0xFFFFFFFF.
zv::control::HelloAck app_host_initial_state(std::uint32_t own_session,
                                             std::optional<std::uint32_t> console_session);

struct AppHostSession {
  zv::control::HelloAck hello;
  std::chrono::steady_clock::duration service_period = kServiceWatchPeriod;
  std::shared_ptr<service::ControlHub> hub;
  std::shared_ptr<StopFlag> stop;
  ServiceStateQuery service_state;
  std::shared_ptr<StdinQueue> lines;
  std::shared_ptr<StdoutQueue> out;
};

// The control loop alone (never ServiceStarted).
runtime::Task<AppHostStopReason> run_app_host_control(AppHostSession& s);
// The service watcher alone: ServiceStarted or Stopped.
runtime::Task<AppHostStopReason> run_app_host_service_watch(AppHostSession& s);
// Both, the first to end decides; then the log line, the close of the viewer sessions
// (not after `stopped`) within one shared second, and the stop flag.
runtime::Task<AppHostStopReason> run_app_host_session(AppHostSession s);

// Asks every active viewer session to end and waits for them all until one shared deadline;
// the ones that have not ended by then are forced closed. Returns how many were forced.
runtime::Task<std::size_t> close_viewer_sessions(service::ControlHub& hub,
                                                 std::chrono::steady_clock::duration limit);

// Ctrl+C (or SIGTERM) sets the stop flag; nothing is logged. Ends without doing anything
// when the wait cannot be set up.
runtime::Task<void> app_host_watch_ctrl_c(std::shared_ptr<runtime::StopSignals> signals,
                                          std::shared_ptr<StopFlag> stop);

}  // namespace zv::host::app_host
