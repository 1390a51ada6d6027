#pragma once
// The host role as the application holds it: its state and the application's platform (the
// app-mode host, the saved app-mode choice in app.toml, the elevated helper, the service
// manager, the "host-role" event to every window), the page commands host_role_status,
// host_role_set and host_admin, the recomputation after every app-mode host view, and the
// thread "host-role-poll" that reconciles every 2 s.
//
//   attach_host_role(app);                       // register_application(), after the app-mode host
//   auto poll = start_host_role_poll(app);       // set-up, once the main window exists
//   ...
//   poll.reset();                                // before the exit path stops the app-mode host
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "corvane/app_host/app_host.hpp"
#include "corvane/core/answer.hpp"
#include "corvane/core/application.hpp"
#include "corvane/host_admin/elevated_launch.hpp"
#include "corvane/host_admin/in_flight.hpp"
#include "corvane/host_role/host_role.hpp"
#include "corvane/settings/store.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane {

template <>
struct AnswerJson<host_role::HostRoleView> {
  static void write(JsonWriter& w, const host_role::HostRoleView& view) {
    w.raw(host_role::view_json(view));
  }
};
template <>
struct AnswerJson<host_admin::HelperRun> {
  static void write(JsonWriter& w, const host_admin::HelperRun& run) {
    w.raw(host_admin::helper_run_json(run).dump());
  }
};

inline constexpr std::string_view kHostRoleEvent = "host-role";

// The application's implementation of the role's platform.
class AppHostRolePlatform final : public host_role::HostRolePlatform {
 public:
  AppHostRolePlatform(Application& app, std::shared_ptr<app_host::AppHost> host,
                      std::shared_ptr<settings::AppState> settings,
                      std::shared_ptr<host_admin::InFlight> flight);
  void stop_app_mode() override;
  std::expected<void, i18n::UiMessage> start_app_mode() override;
  std::expected<void, std::string> save_app_mode_choice(bool on) override;
  std::expected<host_role::HelperStep, i18n::UiMessage> run_unattended_helper(
      host_admin::AdminAction action, bool stop_app_mode_when_acting) override;
  host_role::RoleService query_role_service() override;
  bool saved_app_mode() override;
  host_role::AppHostFacts app_host_facts() override;
  void publish_role_view(const host_role::HostRoleView& view) override;

 private:
  Application& app_;
  std::shared_ptr<app_host::AppHost> host_;
  std::shared_ptr<settings::AppState> settings_;
  std::shared_ptr<host_admin::InFlight> flight_;
};

// The shared state "role": the one role state and the platform it is computed with.
struct HostRoleCell {
  host_role::HostRoleState state;
  std::unique_ptr<host_role::HostRolePlatform> platform;
};

// The administrator actions the host tab may ask for: "settings", "pin", "restart",
// "unattended-on", "unattended-off" and "install"; anything else (the codec actions included)
// is err.unknown_action.
std::optional<host_admin::AdminAction> host_admin_page_action(std::string_view word) noexcept;
// Whether the app-mode host goes down before the helper runs (the service it would conflict
// with is started): "restart", "unattended-on" and "install".
bool stops_app_host_first(host_admin::AdminAction action) noexcept;

// Registers the role's state with the application's platform (or `platform`, a test's), its
// command bodies, the tray's and the close decision's probe of the role, and the recomputation
// after every app-mode host view. Needs the settings store, InFlight and the app-mode host
// registered first; returns the cell (none when they are missing).
std::shared_ptr<HostRoleCell> attach_host_role(
    Application& app, std::unique_ptr<host_role::HostRolePlatform> platform = nullptr);

// Starts "host-role-poll" on the registered cell: autostart_app_mode at once, then 2 s after
// each return, until the thread is dropped.
std::expected<zv::runtime::EdgeThread, std::string> start_host_role_poll(Application& app);

}  // namespace corvane
