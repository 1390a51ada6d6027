/*
 * Registers the host service with the service manager, removes it again and builds the command
 * texts shown to the user. Both operations write their progress to a stream and return at the
 * first failed check or manager call. Installing looks at the data directory and the root rights
 * before it creates the entry, and leaves starting to the user. Removal stops a running service,
 * waits for the reported state and then for the process, and only after that deletes the entry and
 * resets a leftover GPU floor.
 */
#include "service_ctl/install.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "dir_guard/dir_guard.hpp"
#include "mode/startup_checks.hpp"
#include "service/gpu_floor_deps.hpp"
#include "service_ctl/scm_error.hpp"
#include "service_ctl/service_entry.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service_ctl {
namespace {

namespace ss = platform::service_state;
using Clock = std::chrono::steady_clock;

ServiceCtlError not_elevated() {
  return ServiceCtlError{.kind = ServiceCtlError::Kind::NotElevated};
}

// The command that makes the service start with the machine.
std::string enable_command(const platform::ServiceManager& manager) {
  // Enabling and starting are different commands only under systemd; the other backend gets the
  // same text here as from service_start_command.
  if (manager.backend() == "systemd")
    return "systemctl enable " + platform::systemd_unit_name(kServiceName);
  return fmt::format("zv-service-manager start {}", kServiceName);
}

std::string list_notation(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

// The current state; `Scm` for a failed query or a state outside 1..7.
std::expected<platform::ServiceStatus, ServiceCtlError> current_status(
    platform::ServiceManager& manager) {
  // Callers can compare the result with the named states without handling a stray number.
  // host_service_state_of folds the same case into Unknown instead of failing.
  auto status = manager.query(kServiceName);
  if (!status) return std::unexpected(scm_error(status.error()));
  if (status->state < ss::kStopped || status->state > ss::kPaused)
    return std::unexpected(
        ServiceCtlError::scm(fmt::format("неверное состояние службы {}", status->state)));
  return *status;
}

// A command of this machine's manager for the host service.
std::string manager_command(const platform::ServiceManager& manager, std::string_view systemd_verb,
                            std::string_view verb) {
  // Two verbs are passed because the backends name an action differently: the state is shown by
  // "status" under systemd and by "query" otherwise.
  if (manager.backend() == "systemd")
    return fmt::format("systemctl {} {}", systemd_verb, platform::systemd_unit_name(kServiceName));
  return fmt::format("zv-service-manager {} {}", verb, kServiceName);
}

}  // namespace

std::string service_restart_command(bool systemd) {
  if (systemd) return "systemctl restart " + platform::systemd_unit_name(kServiceName);
  // The two commands are joined by &&, so the start is not tried when the stop fails.
  return fmt::format("zv-service-manager stop {0} && zv-service-manager start {0}", kServiceName);
}

std::string service_start_command(const platform::ServiceManager& manager) {
  return manager_command(manager, "start", "start");
}

std::string service_stop_command(const platform::ServiceManager& manager) {
  return manager_command(manager, "stop", "stop");
}

std::string service_query_command(const platform::ServiceManager& manager) {
  return manager_command(manager, "status", "query");
}

std::string service_mode_hint(const platform::ServiceManager& manager,
                              const std::filesystem::path& program, std::uint16_t port) {
  const std::string self = program.string();
  // The placeholders are positional because the program path {0} and the port {1} each appear
  // twice.
  return fmt::format(
      "`--service` — это точка входа диспетчера служб, а не обычный запуск.\n"
      "Установить и запустить службу:\n"
      "  {0} --install --port {1}\n"
      "  {2}\n"
      "Посмотреть состояние: {3}\n"
      "Интерактивный прогон (как раньше): {0} --listen 0.0.0.0:{1}\n",
      self, port, service_start_command(manager), service_query_command(manager));
}

std::vector<std::string> launch_arguments(std::optional<std::uint16_t> port) {
  std::vector<std::string> args{"--service"};
  if (port) {
    args.emplace_back("--listen");
    args.push_back(fmt::format("0.0.0.0:{}", *port));
  }
  return args;
}

platform::ServiceEntry host_service_entry(const InstallRequest& request) {
  platform::ServiceEntry e;
  e.name = std::string(kServiceName);
  e.display_name = request.display_name.value_or(std::string(kDefaultDisplayName));
  // The program path has to be the first element; the launch arguments follow it. install_service
  // prints the same two parts, so the text matches what was registered.
  e.argv.push_back(request.program.string());
  for (auto& a : launch_arguments(request.port)) e.argv.push_back(std::move(a));
  e.start_type = request.start_type == ServiceStartType::Auto ? platform::ServiceStartType::Auto
                                                              : platform::ServiceStartType::Demand;
  e.description = std::string(kServiceDescription);
  // The delays before a restart grow from 5 to 10 to 30 seconds, and the reset period is one day.
  // service_entry reports a failed body as a stop with a nonzero exit code, not as a crash, which
  // is the case non_crash_failures addresses.
  e.recovery = {
      .restart_delays_s = {5, 10, 30}, .reset_period_s = 86400, .non_crash_failures = true};
  return e;
}

std::expected<void, ServiceCtlError> install_service(const InstallRequest& request,
                                                     platform::ServiceManager& manager,
                                                     std::ostream& out) {
  const auto data_dir = chosen_service_data_dir();
  // This check and the root check both come before the entry is created, so a refusal by either
  // leaves the service table unchanged.
  if (auto guard = secure_service_data_dir(data_dir); !guard)
    return std::unexpected(ServiceCtlError::data_dir(guard.error().message()));
  if (::geteuid() != 0) return std::unexpected(not_elevated());
  const auto entry = host_service_entry(request);
  if (auto created = manager.create(entry); !created)
    return std::unexpected(scm_error(created.error()));
  out << fmt::format("служба {} зарегистрирована\n", kServiceName);
  out << fmt::format("  образ:   {} {}\n", request.program.string(),
                     list_notation(launch_arguments(request.port)));
  out << fmt::format("  данные:  {}\n", data_dir.string());
  if (request.start_type == ServiceStartType::Auto) {
    out << "  аккаунт: root, запуск автоматический\n";
    out << fmt::format("дальше: {}  ({})\n", service_start_command(manager),
                       manager.backend() == "systemd"
                           ? "или reboot — служба авто-старт"
                           : "или перезапуск zv-service-manager — служба авто-старт");
  } else {
    out << "  аккаунт: root, запуск вручную (служба выключена)\n";
    out << fmt::format("дальше: включить в Corvane или {}\n", enable_command(manager));
  }
  out.flush();
  return {};
}

std::expected<void, ServiceCtlError> uninstall_service(platform::ServiceManager& manager,
                                                       std::ostream& out,
                                                       const UninstallTimings& timings) {
  if (::geteuid() != 0) return std::unexpected(not_elevated());
  // A service that is not registered already fails here, before a stop or a removal is tried.
  auto status = current_status(manager);
  if (!status) return std::unexpected(status.error());
  const auto data_dir = chosen_service_data_dir();
  std::optional<platform::ServiceProcess> process;
  if (status->state != ss::kStopped) {
    // Only a running service with a known process can be stopped and waited for. A pending or
    // paused one gives StopTimeout at once, without any waiting.
    if (status->state != ss::kRunning || status->pid == 0)
      return std::unexpected(ServiceCtlError{.kind = ServiceCtlError::Kind::StopTimeout});
    // The process is opened before the stop, while the number still belongs to it; afterwards the
    // system could give the same number to another process. If it has already ended, `process`
    // stays empty and the wait for it is skipped.
    auto opened = platform::ServiceProcess::open(status->pid);
    if (opened)
      process = std::move(*opened);
    else if (opened.error() != std::errc::no_such_process)
      return std::unexpected(ServiceCtlError::io_error(opened.error()));
    out << fmt::format("останавливаю службу {}…\n", kServiceName);
    out.flush();
    // A stop that finds the service no longer running: another stop (the supervisor's own
    // command a moment earlier) got there between the query above and this one. The wait
    // below sees it stopped.
    if (auto stopped = manager.stop(kServiceName);
        !stopped && stopped.error().kind != platform::ServiceMgrError::Kind::NotActive)
      return std::unexpected(scm_error(stopped.error()));
    const auto deadline = Clock::now() + timings.stop_limit;
    // `next` moves on by whole polls from the start instead of from the current time, so a slow
    // query does not stretch the rhythm: with 200 ms the looks are due at 0, 200 and 400 ms. The
    // first look comes without a pause, and the empty stop token means the wait cannot be
    // cancelled.
    for (auto next = Clock::now(); Clock::now() < deadline;) {
      auto now = current_status(manager);
      if (!now) return std::unexpected(now.error());
      if (now->state == ss::kStopped) break;
      runtime::pause_until(std::stop_token{}, next += timings.poll);
    }
    // The loop ends both on a stopped service and on the deadline, so the state is read once more.
    // A service that stopped during the last pause still counts as stopped.
    status = current_status(manager);
    if (!status) return std::unexpected(status.error());
    if (status->state != ss::kStopped)
      return std::unexpected(ServiceCtlError{.kind = ServiceCtlError::Kind::StopTimeout});
    // Stopped does not mean the process is gone: service_entry reports that state and then still
    // has to return. The process therefore gets a limit of its own, counted from here.
    if (process && !process->wait_for(timings.process_limit))
      return std::unexpected(ServiceCtlError{.kind = ServiceCtlError::Kind::StopTimeout});
  }
  // The entry goes only after the service has stopped, and a failed removal leaves the GPU floor
  // alone. The result of the floor reset is ignored, since the service is already gone by then and
  // the removal has succeeded.
  if (auto removed = manager.remove(kServiceName); !removed)
    return std::unexpected(scm_error(removed.error()));
  (void)reset_leftover_gpu_floor(data_dir);
  out << fmt::format("служба {} удалена\n", kServiceName);
  out << fmt::format("данные и логи остались в {} — удалите вручную, если они больше не нужны\n",
                     data_dir.string());
  out.flush();
  return {};
}

bool reset_leftover_gpu_floor(const std::filesystem::path& data_dir) {
  // uninstall_service calls this once the service has stopped, so that a running host does not
  // lose a floor it is using.
  auto deps = service::gpu_floor_marker_path(data_dir, [] { return std::string(); });
  return service::reset_floor_once(std::move(deps.backend), std::move(deps.marker_store));
}

}  // namespace zv::host::service_ctl
