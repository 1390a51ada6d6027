#pragma once
// What the service manager says of the host's service "ZV-Host": its start type and run state,
// and the program it runs. The elevated helper and the unelevated application both ask.
//
// The program comes from the entry's command line, written as one text with each argument
// quoted as a systemd ExecStart quotes it; `parse_image_path` takes the program back out:
//
//   parse_image_path("\"/opt/zv host/zv-host\" --service");  // "/opt/zv host/zv-host"
//   parse_image_path("/opt/zv/zv-host --service");           // "/opt/zv/zv-host"
//   parse_image_path("zv-host --service");                   // none: not an absolute path
//
// Failures are single lines for the helper's dialog: a manager's refusal as the operation,
// ": ", its text and " (os error N)" with the manager's number; message keys in the dialog
// language.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zv/platform/service_manager.hpp"

namespace corvane::host_admin {

inline constexpr std::string_view kHostServiceName = "ZV-Host";

enum class ServiceStartType : std::uint8_t { Auto, Demand, Disabled, Other };
enum class ServiceRunState : std::uint8_t { Stopped, StartPending, StopPending, Running, Other };

struct ServiceInfo {
  ServiceStartType start_type = ServiceStartType::Other;
  ServiceRunState run_state = ServiceRunState::Other;
  bool operator==(const ServiceInfo&) const = default;
};

// The run state of a manager's state number.
ServiceRunState run_state_of(std::uint32_t state) noexcept;

// "<operation>: <text> (os error <number>)" for a manager's failure.
std::string service_failure_text(std::string_view operation,
                                 const zv::platform::ServiceMgrError& error);

// None: the service is not installed.
std::expected<std::optional<ServiceInfo>, std::string> query_service_state(
    zv::platform::ServiceManager& manager);
// The entry's command line as one text; an entry without one fails with
// admin.win.image_path_empty.
std::expected<std::optional<std::string>, std::string> read_service_image_path(
    zv::platform::ServiceManager& manager);
std::optional<std::filesystem::path> parse_image_path(std::string_view text);
// The program, or admin.win.image_path_unparsable {raw}.
std::expected<std::optional<std::filesystem::path>, std::string> service_binary_path(
    zv::platform::ServiceManager& manager);

}  // namespace corvane::host_admin
