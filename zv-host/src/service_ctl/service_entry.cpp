/*
 * Runs the host as a service: it attaches to the service manager, turns control requests into a
 * stop flag and session events, and reports the states around the service body.
 * run_service_dispatcher saves the command line, creates the one context that the control handler
 * writes to and the body reads from, and then dispatches. service_entry fetches the command line
 * from a cell guarded by a mutex and announces the start and the stop, while the body itself says
 * through a callback when it is running. Failures can also be recorded on stderr and in a log
 * file.
 */
#include "service_ctl/service_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "mode/startup_checks.hpp"
#include "service_ctl/scm_error.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/owner_only_path.hpp"

namespace zv::host::service_ctl {
namespace {

namespace lg = app::log;
namespace sc = platform::service_control;
namespace ss = platform::service_state;
constexpr std::string_view kRunLog = "zv_host::service_ctl::run";

// The mutex and the cell are built on first use, so they do not depend on the order of static
// initialization. The cell may be touched only while this mutex is held.
std::mutex& cell_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Cli>& cell() {
  static std::optional<Cli> c;
  return c;
}

}  // namespace

// Codes 3, 4, 9, 10 and 11 are recognized but not told apart. A code outside 1 to 11, such as 0 or
// 12, has no kind, and the handler answers it as not implemented.
std::optional<ServiceEventKind> session_event_kind(std::uint32_t reason) {
  switch (reason) {
    case 5:
      return ServiceEventKind::Logon;
    case 6:
      return ServiceEventKind::Logoff;
    case 7:
      return ServiceEventKind::Lock;
    case 8:
      return ServiceEventKind::Unlock;
    case 1:
      return ServiceEventKind::ConsoleConnect;
    case 2:
      return ServiceEventKind::ConsoleDisconnect;
    case 3:
    case 4:
    case 9:
    case 10:
    case 11:
      return ServiceEventKind::Other;
    default:
      return std::nullopt;
  }
}

std::uint32_t service_control_handler(const platform::ServiceControl& control,
                                      HandlerContext& context) {
  switch (control.code) {
    case sc::kStop:
    case sc::kPreshutdown:
      ZV_INFO(kRunLog, "диспетчер служб просит остановиться",
              lg::text("control", control.code == sc::kStop ? "Stop" : "Preshutdown"));
      // The handler only raises the flag and returns. The body has to notice it and end, and
      // service_entry then reports the stop.
      context.stop->set();
      return sc::kNoError;
    case sc::kInterrogate:
      return sc::kNoError;
    case sc::kSessionChange: {
      const auto kind = session_event_kind(control.event_type);
      if (!kind) return sc::kNotImplemented;
      // The event is offered to the channel and a failed send is ignored: the manager gets
      // kNoError even if the event was not taken.
      const ServiceControlEvent event{*kind, control.session_id};
      ZV_INFO(kRunLog, "событие сессии",
              lg::text("param",
                       fmt::format("reason={} session={}", control.event_type, control.session_id)),
              lg::text("event", agent_proc::to_string(event)));
      (void)context.events->try_send(event);
      return sc::kNoError;
    }
    default:
      return sc::kNotImplemented;
  }
}

bool save_command_line(const Cli& cli) {
  std::lock_guard lk(cell_mutex());
  // The first command line wins; a later call changes nothing and returns false.
  if (cell()) return false;
  cell() = cli;
  return true;
}

std::optional<Cli> saved_command_line() {
  std::lock_guard lk(cell_mutex());
  return cell();
}

bool report_event_log(std::string_view message) {
  const std::string line = fmt::format("{}: ошибка, событие 1: {}\n", kServiceName, message);
  // stderr comes first, so the message is put out even when a file step below fails. The return
  // value speaks only of the file.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The start may have failed because the data folder or its "logs" is a link: each step is
  // opened without following one, so the record is never written through it.
  const int dir = ::open(platform::entry_path(chosen_service_data_dir()).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  // "logs" is looked up relative to the open descriptor, so a data folder swapped at its path
  // meanwhile has no effect. A missing folder is not created and ends the attempt; only the file
  // itself is.
  const int logs = ::openat(dir, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (logs < 0) return false;
  const int fd =
      ::openat(logs, "events.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(logs);
  if (fd < 0) return false;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The UTC stamp takes 21 characters with its trailing space, plus the terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  // Stamp and message are joined so that one appending write carries the whole record.
  const std::string record = stamp + line;
  (void)!::write(fd, record.data(), record.size());
  ::close(fd);
  return true;
}

bool service_entry(const platform::ServiceHost& host, std::vector<std::string> start_args,
                   const HandlerContext& context, const ServiceMain& body) {
  (void)host.report({.state = ss::kStartPending, .wait_hint_ms = 30000});
  // Nothing is saved when this runs without run_service_dispatcher before it; parsing a bare
  // program name then yields the defaults.
  std::optional<Cli> cli = saved_command_line();
  if (!cli)
    cli = parse_host_args(1, std::array<char*, 2>{const_cast<char*>("zv-host"), nullptr}.data());
  // The callback holds `host` by reference, so the body must not keep it beyond its own call.
  // Controls are declared as accepted only with the running state.
  ServiceMainInputs in{
      .cli = *cli,
      .start_args = std::move(start_args),
      .start_args_refused = host.start_arguments_refused(),
      .start_command = host.backend() == "systemd" ? "systemctl start" : "zv-service-manager start",
      .stop = context.stop,
      .events = context.events,
      .report_running = [&host] {
        (void)host.report({.state = ss::kRunning,
                           .controls_accepted = sc::kAcceptStop | sc::kAcceptSessionChange |
                                                sc::kAcceptPreshutdown});
      }};
  // The body occupies this call for the whole life of the service. Success ends with exit codes 0
  // and 0, failure with 1066 and the specific code 1.
  const auto result = body(std::move(in));
  (void)host.report({.state = ss::kStopPending, .wait_hint_ms = 10000});
  (void)host.report({.state = ss::kStopped,
                     .exit_code = result ? 0u : 1066u,
                     .specific_exit_code = result ? 0u : 1u});
  if (!result)
    ZV_ERROR(kRunLog, "служба остановлена с ошибкой", lg::text("error", result.error().message()));
  return result.has_value();
}

std::expected<bool, ServiceCtlError> run_service_dispatcher(const Cli& cli,
                                                            const ServiceMain& body) {
  (void)save_command_line(cli);
  auto host = platform::ServiceHost::attach(kServiceName);
  if (!host) return std::unexpected(scm_error(host.error()));
  // The handler and the service body share one stop flag and one event channel.
  HandlerContext context{std::make_shared<ServiceStopFlag>(),
                         std::make_shared<SessionEventChannel>(kSessionEventCapacity)};
  // Stays false when the body never ran. A dispatcher failure is returned as an error, a failed
  // body as false.
  bool succeeded = false;
  // Both callbacks refer to locals of this function, so neither may be called once dispatch has
  // returned.
  auto ran = host->dispatch(
      [&context](const platform::ServiceControl& c) { return service_control_handler(c, context); },
      [&] {
        // The service's name, then what it was started with.
        std::vector<std::string> args{std::string(kServiceName)};
        args.insert(args.end(), host->start_arguments().begin(), host->start_arguments().end());
        succeeded = service_entry(*host, std::move(args), context, body);
      });
  // Events that came after the body stopped listening are dropped with the channel.
  context.events->close();
  if (!ran) return std::unexpected(scm_error(ran.error()));
  return succeeded;
}

}  // namespace zv::host::service_ctl
