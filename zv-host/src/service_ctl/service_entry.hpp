#pragma once
// The host as the service "ZV-Host": the dispatcher that hands the process to the service
// manager, the service entry that reports the start-up and stop states around the service
// body, the control handler, and the error event written before the service has a log.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proc/launch.hpp"
#include "mode/cli.hpp"
#include "mode/host_error.hpp"
#include "mode/service_error.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service_ctl {

inline constexpr std::string_view kServiceName = "ZV-Host";

// Set by the control handler on Stop or Preshutdown, never reset. Waits end on its token.
class ServiceStopFlag {
 public:
  void set() noexcept { source_.request_stop(); }
  bool is_set() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// A session change, for the agent supervision: its kind and session, "Logon(2)" as text.
using ServiceEventKind = agent_proc::SessionNoticeKind;
using ServiceControlEvent = agent_proc::SessionNotice;

// The kind of a session-change reason code 1..11; none for any other code.
std::optional<ServiceEventKind> session_event_kind(std::uint32_t reason);

// The session events on their way to the service body. Sending never waits: an event the
// channel has no room for, or that nobody receives any more, is dropped.
using SessionEventChannel = agent_proc::SessionNoticeChannel;
inline constexpr std::size_t kSessionEventCapacity = 256;

// What the handler acts on.
struct HandlerContext {
  std::shared_ptr<ServiceStopFlag> stop;
  std::shared_ptr<SessionEventChannel> events;
};

// The answer to one control: 0, or 120 for a control that is not handled.
std::uint32_t service_control_handler(const platform::ServiceControl& control,
                                      HandlerContext& context);

// The command line the process started with, kept once for the service entry.
bool save_command_line(const Cli& cli);
std::optional<Cli> saved_command_line();

// What the service body gets.
struct ServiceMainInputs {
  Cli cli;
  // The service's name, then the arguments it was started with (none besides the name: the
  // image path's command line applies).
  std::vector<std::string> start_args;
  // Why start arguments that came were not taken (empty when none were refused), and the
  // manager's command that gives them ("zv-service-manager start", "systemctl start").
  std::string start_args_refused;
  std::string start_command = "zv-service-manager start";
  std::shared_ptr<ServiceStopFlag> stop;
  std::shared_ptr<SessionEventChannel> events;
  // Reports RUNNING, accepting Stop, SessionChange and Preshutdown.
  std::function<void()> report_running;
};
using ServiceMain = std::function<std::expected<void, HostError>(ServiceMainInputs)>;

// Reports START_PENDING, runs `body` with the handler's stop flag and events, then
// STOP_PENDING and STOPPED (0/0, or 1066/1 after a failure). True when the body succeeded.
bool service_entry(const platform::ServiceHost& host, std::vector<std::string> start_args,
                   const HandlerContext& context, const ServiceMain& body);

// Hands the process to the service manager that started it, runs the service and returns
// once it has stopped: true when the body succeeded. `Scm` at once (1063) for a process
// that no service manager started.
std::expected<bool, ServiceCtlError> run_service_dispatcher(const Cli& cli,
                                                            const ServiceMain& body);

// The error event of a service that cannot start yet: one line on standard error and in
// "events.log" of the service's log folder when that exists. True when the file took it.
bool report_event_log(std::string_view message);

}  // namespace zv::host::service_ctl
