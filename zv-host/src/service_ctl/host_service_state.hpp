#pragma once
// The state of the host service as the app-host mode reads it from the service manager.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::host::service_ctl {

enum class HostServiceState : std::uint8_t {
  Absent = 0,
  Stopped = 1,
  StartPending = 2,
  Running = 3,
  StopPending = 4,
  Other = 5,
  Unknown = 6,
};

inline constexpr std::array<std::string_view, 7> kHostServiceStateNames{
    "Absent", "Stopped", "StartPending", "Running", "StopPending", "Other", "Unknown"};
constexpr std::string_view name_of(HostServiceState s) noexcept {
  return proto::enum_name(s, kHostServiceStateNames);
}
inline proto::diag::Value to_diag(HostServiceState s) {
  return proto::diag::unit(name_of(s));
}

}  // namespace zv::host::service_ctl

namespace zv::platform {
class ServiceManager;
}

namespace zv::host::service_ctl {

// The host service's state as `manager` reports it; never fails: a missing service is
// Absent, a failed query Unknown.
HostServiceState host_service_state_of(platform::ServiceManager& manager);
// The same from the machine's service manager.
HostServiceState query_host_service_state();

// The session the calling process runs in (0: none, as a service); none when it cannot be told.
std::optional<std::uint32_t> current_session_id();

}  // namespace zv::host::service_ctl
