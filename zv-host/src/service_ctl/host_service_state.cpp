/*
 * Translates the service manager's numeric state into the host's own enum and looks up the session
 * of the calling process. The query without arguments only supplies the machine's manager and
 * hands over to the one that takes a manager, so both share one mapping. Nothing is cached: a call
 * asks the manager or the session table again.
 */
#include "service_ctl/host_service_state.hpp"

#include <unistd.h>

#include "service_ctl/service_entry.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/sessions.hpp"

namespace zv::host::service_ctl {

HostServiceState host_service_state_of(platform::ServiceManager& manager) {
  auto status = manager.query(kServiceName);
  // Only DoesNotExist shows that the service is not registered; another error, such as denied
  // access, leaves that open and must not be read as absence.
  if (!status)
    return status.error().kind == platform::ServiceMgrError::Kind::DoesNotExist
               ? HostServiceState::Absent
               : HostServiceState::Unknown;
  switch (status->state) {
    case platform::service_state::kStopped:
      return HostServiceState::Stopped;
    case platform::service_state::kStartPending:
      return HostServiceState::StartPending;
    case platform::service_state::kStopPending:
      return HostServiceState::StopPending;
    case platform::service_state::kRunning:
      return HostServiceState::Running;
    case platform::service_state::kContinuePending:
    case platform::service_state::kPausePending:
    case platform::service_state::kPaused:
      return HostServiceState::Other;
    default:
      return HostServiceState::Unknown;
  }
}

HostServiceState query_host_service_state() {
  auto manager = platform::system_service_manager();
  return host_service_state_of(*manager);
}

std::optional<std::uint32_t> current_session_id() {
  auto table = platform::system_session_table();
  if (!table) return std::nullopt;
  auto id = table->session_of_process(static_cast<std::uint32_t>(::getpid()));
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace zv::host::service_ctl
