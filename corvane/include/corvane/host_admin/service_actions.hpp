#pragma once
// The elevated helper's service actions (pin, restart, unattended access on and off, install):
// the service's state becomes a list of steps, a PIN is asked for when a step needs one, and
// the steps run with fixed time limits, every operation through AdminPlatform and every
// question through AdminDialogs, so the engine runs unchanged against test doubles.
//
//   auto steps = plan_service_steps(AdminAction::Restart, info, true);
//   // StopService, WaitStopped, StartService, WaitRunning for a running service
//   auto done = run_service_steps(platform, *steps, nullptr, ServiceTimings{});
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host_admin/admin_action.hpp"
#include "corvane/host_admin/admin_error.hpp"
#include "corvane/host_admin/admin_platform.hpp"
#include "zv/control/wipe.hpp"

namespace corvane::host_admin {

// One line of the settings confirmation.
struct SettingChange {
  std::string key;
  std::string old_value;
  std::string new_value;
  bool operator==(const SettingChange&) const = default;
};

// The helper's own windows.
class AdminDialogs {
 public:
  virtual ~AdminDialogs() = default;
  // Two equal six-digit entries, or none when the user cancelled.
  virtual std::optional<zv::control::WipedString> ask_pin(std::string_view title) = 0;
  virtual bool confirm_settings(std::string_view title, const std::vector<SettingChange>& changes,
                                std::string_view warnings) = 0;
  virtual void show_error(std::string_view text) = 0;
  // Why no window can be shown (no display reached the helper), in the dialog language; none
  // when they can.
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

struct AdminStep {
  enum class Kind : std::uint8_t {
    CheckBinary,  // `use_host_exe`: the helper's zv-host rather than the service's program
    StopService,
    WaitStopped,
    StartService,
    WaitRunning,
    SetStartType,  // `start_type`: Auto or Demand
    InstallService,
    SetServicePin,
  };
  Kind kind = Kind::CheckBinary;
  bool use_host_exe = false;
  ServiceStartType start_type = ServiceStartType::Demand;
  bool operator==(const AdminStep&) const = default;
};

struct ServiceTimings {
  std::chrono::nanoseconds stop_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds start_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
};

// Exactly six ASCII digits.
bool is_valid_pin(std::string_view pin) noexcept;

// None when the action needs an installed service and there is none; an empty list when
// nothing is to be done.
std::optional<std::vector<AdminStep>> plan_service_steps(AdminAction action,
                                                         const std::optional<ServiceInfo>& service,
                                                         bool pin_configured);
// The steps in order, the first failure ending the run; a list with SetServicePin needs a valid
// `pin`. The waits poll the state and sleep one interval through the platform between looks,
// counting only the sleeps.
std::expected<void, AdminError> run_service_steps(AdminPlatform& platform,
                                                  const std::vector<AdminStep>& steps,
                                                  const zv::control::WipedString* pin,
                                                  const ServiceTimings& timings);
// A service action from the service's state to its end: the program check before any dialog,
// the PIN dialog when a step needs it, then the steps.
std::expected<AdminOutcome, AdminError> run_service_action(AdminPlatform& platform,
                                                           AdminDialogs& dialogs,
                                                           AdminAction action,
                                                           const ServiceTimings& timings);

}  // namespace corvane::host_admin
