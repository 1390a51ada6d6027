#pragma once
// `--install` and `--uninstall`: the host service "ZV-Host" registered with the machine's
// service manager, and removed again once its process has ended.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mode/cli.hpp"
#include "mode/service_error.hpp"
#include "zv/platform/service_manager.hpp"

namespace zv::host::service_ctl {

inline constexpr std::string_view kDefaultDisplayName = "ZV Remote Desktop Host";
inline constexpr std::string_view kServiceDescription =
    "Хост удалённого рабочего стола ZV: QUIC-эндпоинт, сессия и per-session агент захвата.";

// "--service", then "--listen" and "0.0.0.0:<port>" when a port is given.
std::vector<std::string> launch_arguments(std::optional<std::uint16_t> port);

// This machine's service-manager commands for the host service: start it, stop it, show its
// state ("systemctl start zv-host.service" under systemd, "zv-service-manager start ZV-Host"
// under the file-backed table's supervisor).
std::string service_start_command(const platform::ServiceManager& manager);
std::string service_stop_command(const platform::ServiceManager& manager);
std::string service_query_command(const platform::ServiceManager& manager);

// The hint `--service` gives when it was not started by the service manager: six lines, each
// ending with a line end; `program` is the program's own path (empty when unknown), `port`
// the service's default port.
std::string service_mode_hint(const platform::ServiceManager& manager,
                              const std::filesystem::path& program, std::uint16_t port);

struct InstallRequest {
  std::optional<std::uint16_t> port;
  std::optional<std::string> display_name;
  std::filesystem::path program;
  ServiceStartType start_type = ServiceStartType::Auto;
};

// The command that restarts the service with this machine's manager (systemd's when it runs
// the machine, else the file-backed table's supervisor).
std::string service_restart_command(bool systemd);

// The service definition of an installation.
platform::ServiceEntry host_service_entry(const InstallRequest& request);

std::expected<void, ServiceCtlError> install_service(const InstallRequest& request,
                                                     platform::ServiceManager& manager,
                                                     std::ostream& out);

// How long removal waits: the status is looked at every `poll` until the service has
// stopped or `stop_limit` has passed, then its process gets `process_limit` to end.
struct UninstallTimings {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds stop_limit{30000};
  std::chrono::milliseconds process_limit{30000};
};

std::expected<void, ServiceCtlError> uninstall_service(platform::ServiceManager& manager,
                                                       std::ostream& out,
                                                       const UninstallTimings& timings = {});

// Releases a GPU clock floor recorded by the marker "gpu-floor.json" in `data_dir` and
// removes the marker; true when no floor is left recorded.
bool reset_leftover_gpu_floor(const std::filesystem::path& data_dir);

}  // namespace zv::host::service_ctl
