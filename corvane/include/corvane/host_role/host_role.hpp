#pragma once
// This computer's role as a host: off (no connections), app (the app-mode host runs as the
// application's child while it is open) or unattended (the service "ZV-Host" serves at any
// time). The role is never stored: it is derived from the service manager's view of the
// service, the app-mode choice saved in app.toml and the app-mode host's state.
//
// The logic reaches the application only through `HostRolePlatform`, so it is tested with a
// platform of the test's own:
//
//   HostRoleState state;                                    // one per process
//   auto view = host_role_view(state, platform);            // host_role_status
//   poll_host_role(state, platform);                        // after every AppHostView
//   autostart_app_mode(state, platform);                    // every 2 s, "host-role-poll"
//   auto done = apply_host_role(state, platform, HostRole::unattended);   // host_role_set
//
// A switch holds `switch_lock` for its whole run (the elevated helper's wait included);
// reconciliation never waits for it and only publishes while a switch runs.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/app_host/app_host.hpp"
#include "corvane/host_admin/admin_action.hpp"
#include "corvane/host_admin/elevated_launch.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane::host_role {

using app_host::AppHostState;
using host_admin::AdminAction;
using host_admin::ServiceRunState;
using host_admin::ServiceStartType;
using i18n::UiMessage;

enum class HostRole : std::uint8_t { off, app, unattended };
// "off", "app", "unattended".
std::string_view role_word(HostRole role) noexcept;
// Exactly one of the three words (case-sensitive), or nothing.
std::optional<HostRole> parse_host_role(std::string_view word) noexcept;

enum class HostRolePhase : std::uint8_t {
  off,
  app_needs_pin,
  app_starting,
  app_running,
  app_restarting,
  app_error,
  service_starting,
  service_running,
  service_stopping,
  service_not_running,
  scm_unknown,
  switching,
};
// The JSON word, which is also the page text's key after "host.role.phase.".
std::string_view phase_word(HostRolePhase phase) noexcept;

// What the derived state asks of the app-mode host (never sent to the pages).
enum class RoleAction : std::uint8_t { None, Start, Stop };

// The service as the role sees it: `code` 0–3 the service's start type (Auto, Demand,
// Disabled, Other), 4 not installed, 5 the query failed, 255 never read; `run` only means
// something for 0–3.
struct RoleService {
  static constexpr std::uint8_t kAbsent = 4;
  static constexpr std::uint8_t kQueryFailed = 5;
  static constexpr std::uint8_t kNeverRead = 255;
  std::uint8_t code = kNeverRead;
  ServiceRunState run = ServiceRunState::Stopped;
  bool operator==(const RoleService&) const = default;

  static RoleService installed(ServiceStartType type, ServiceRunState run) {
    return RoleService{static_cast<std::uint8_t>(type), run};
  }
  static RoleService absent() { return RoleService{kAbsent, ServiceRunState::Stopped}; }
  static RoleService query_failed() { return RoleService{kQueryFailed, ServiceRunState::Stopped}; }
  // What query_service_state answered.
  static RoleService of(
      const std::expected<std::optional<host_admin::ServiceInfo>, std::string>& queried);
};

// What the role needs of the app-mode host's view.
struct AppHostFacts {
  std::optional<std::int32_t> exit_code;
  bool pin_set = false;
  AppHostState state = AppHostState::off;
  bool operator==(const AppHostFacts&) const = default;
  static AppHostFacts of(const app_host::AppHostView& view) {
    return AppHostFacts{view.exit_code, view.pin_set, view.state};
  }
};

struct HostRoleView {
  HostRole choice = HostRole::off;
  HostRolePhase phase = HostRolePhase::off;
  bool off_allowed = false;
  bool app_allowed = false;
  bool app_needs_uac = false;
  bool unattended_allowed = false;
  bool app_start_allowed = false;
  std::optional<UiMessage> reason;  // why something is not allowed, or what the service does
  bool service_installed = false;
  std::optional<UiMessage> message;  // the outcome of the last switch
  RoleAction action = RoleAction::None;
  bool operator==(const HostRoleView&) const = default;
};
// {"choice","phase","off_allowed","app_allowed","app_needs_uac","unattended_allowed",
//  "app_start_allowed","reason","service_installed","message"} in that order; no action.
std::string view_json(const HostRoleView& view);

struct RoleStep {
  enum class Kind : std::uint8_t { StopAppHost, RunHelper, SaveAppMode, StartAppHost };
  Kind kind = Kind::StopAppHost;
  AdminAction helper = AdminAction::UnattendedOn;  // RunHelper
  bool app_mode = false;                           // SaveAppMode
  bool operator==(const RoleStep&) const = default;

  static RoleStep stop_app_host() { return {Kind::StopAppHost}; }
  static RoleStep run_helper(AdminAction a) { return {Kind::RunHelper, a}; }
  static RoleStep save_app_mode(bool on) {
    return {Kind::SaveAppMode, AdminAction::UnattendedOn, on};
  }
  static RoleStep start_app_host() { return {Kind::StartAppHost}; }
};

// How an elevated helper run of a switch ended, when it did not fail.
enum class HelperStep : std::uint8_t { done, cancelled };

class HostRolePlatform {
 public:
  virtual ~HostRolePlatform() = default;
  virtual void stop_app_mode() = 0;
  virtual std::expected<void, UiMessage> start_app_mode() = 0;
  // The failure's text.
  virtual std::expected<void, std::string> save_app_mode_choice(bool on) = 0;
  // With `stop_app_mode_when_acting` the app-mode host is stopped once the helper is about to
  // act (after an accepted prompt), not before.
  virtual std::expected<HelperStep, UiMessage> run_unattended_helper(
      AdminAction action, bool stop_app_mode_when_acting) = 0;
  virtual RoleService query_role_service() = 0;
  virtual bool saved_app_mode() = 0;
  virtual AppHostFacts app_host_facts() = 0;
  virtual void publish_role_view(const HostRoleView& view) = 0;
};

// One per process, shared by every caller.
struct HostRoleState {
  std::mutex message_mutex;
  std::optional<UiMessage> message;
  // Held while a view is handed on, so views leave in the order they were made. Recursive: a
  // receiver on the windows' thread (the tray's marks) reads the choice back within the hand-on,
  // and a status that the hand-on causes may publish again on the same thread.
  std::recursive_mutex published_mutex;
  std::optional<HostRoleView> published;
  std::mutex service_mutex;
  RoleService service;
  std::mutex switch_lock;
  std::atomic<bool> switching{false};

  // The choice of the last published view (the tray's access marks); none before the first.
  std::optional<HostRole> published_choice();
};

// The decision table: a pure function of the facts (no message).
HostRoleView compute_host_role_view(const RoleService& service, bool saved_app_mode,
                                    const AppHostFacts& app, bool switching);
// The facts from the platform for `service`, the table, and the stored message.
HostRoleView build_host_role_view(HostRoleState& state, HostRolePlatform& platform,
                                  const RoleService& service);
// The current view; the service is read from the platform only while the cache was never
// filled.
HostRoleView host_role_view(HostRoleState& state, HostRolePlatform& platform);
// Hands `view` to the platform unless it equals the last one handed over.
void publish_host_role_view(HostRoleState& state, HostRolePlatform& platform,
                            const HostRoleView& view);
// host_role_view, then publish.
void poll_host_role(HostRoleState& state, HostRolePlatform& platform);
// Refreshes the service facts, carries out the view's action unless a switch runs, publishes.
HostRoleView autostart_app_mode(HostRoleState& state, HostRolePlatform& platform);
// The steps from the view's state to `target`; planning failures change nothing.
std::expected<std::vector<RoleStep>, UiMessage> plan_host_role(const HostRoleView& view,
                                                               HostRole target, bool saved_app_mode,
                                                               const AppHostFacts& app);
// Switches to `target`: the final view, or the planning failure. A step's failure is the
// view's message, never the result.
std::expected<HostRoleView, UiMessage> apply_host_role(HostRoleState& state,
                                                       HostRolePlatform& platform, HostRole target);
// The message of a helper run that ended without success (`exit_code` none: no code).
UiMessage role_helper_failure_message(std::optional<std::uint32_t> exit_code);
// A helper run as a switch step: refused prompt or exit 6 cancelled, 0 done, else failed.
std::expected<HelperStep, UiMessage> helper_step_of(const host_admin::HelperRun& run);

// The body of the thread "host-role-poll": autostart_app_mode at once, then 2 s after each
// return, until `stop`.
void host_role_poll_loop(HostRoleState& state, HostRolePlatform& platform, std::stop_token stop);

}  // namespace corvane::host_role
