#include "corvane/bodies/host/host_role_bodies.hpp"

#include <utility>

#include "corvane/app_host/host_toml.hpp"
#include "corvane/bodies/host/admin_wait.hpp"
#include "corvane/bodies/host/app_host_bodies.hpp"
#include "corvane/core/blocking_answer.hpp"
#include "corvane/core/page_events.hpp"
#include "corvane/core/tray_actions.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

using host_admin::AdminAction;
using host_admin::HelperRun;
using host_admin::InFlight;
using host_role::HostRole;
using host_role::HostRoleView;
using i18n::UiMessage;
using zv::runtime::Task;

AppHostRolePlatform::AppHostRolePlatform(Application& app, std::shared_ptr<app_host::AppHost> host,
                                         std::shared_ptr<settings::AppState> settings,
                                         std::shared_ptr<InFlight> flight)
    : app_(app),
      host_(std::move(host)),
      settings_(std::move(settings)),
      flight_(std::move(flight)) {}

void AppHostRolePlatform::stop_app_mode() {
  host_->stop();
}

std::expected<void, UiMessage> AppHostRolePlatform::start_app_mode() {
  auto started = start_app_host_checked(*host_, app_host::host_toml_path(),
                                        app_host::client_rendezvous_server());
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<void, std::string> AppHostRolePlatform::save_app_mode_choice(bool on) {
  return settings::settings_set_host_mode(
      *settings_, on ? settings::HostMode::app : settings::HostMode::service);
}

std::expected<host_role::HelperStep, UiMessage> AppHostRolePlatform::run_unattended_helper(
    AdminAction action, bool stop_app_mode_when_acting) {
  auto guard = flight_->try_take();
  if (!guard) return std::unexpected(UiMessage::key("err.admin_window_open"));
  const i18n::Lang lang = app_.language_in_force ? app_.language_in_force() : i18n::Lang::ru;
  host_admin::BeforeActing before;
  if (stop_app_mode_when_acting) before = [this] { stop_app_mode(); };
  auto run = host_admin::launch_admin_helper(action, lang, before);
  if (!run) return std::unexpected(std::move(run.error()));
  return host_role::helper_step_of(*run);
}

host_role::RoleService AppHostRolePlatform::query_role_service() {
  auto manager = zv::platform::system_service_manager();
  return host_role::RoleService::of(host_admin::query_service_state(*manager));
}

bool AppHostRolePlatform::saved_app_mode() {
  return settings_->read(
      [](const settings::Settings& s) { return s.app.host_mode == settings::HostMode::app; });
}

host_role::AppHostFacts AppHostRolePlatform::app_host_facts() {
  return host_role::AppHostFacts::of(host_->view());
}

void AppHostRolePlatform::publish_role_view(const HostRoleView& view) {
  emit_to_windows(app_, kHostRoleEvent, host_role::view_json(view));
  // The tray's access marks follow every view published, whatever changed it: a switch from the
  // window or the tray, the poll, the app-mode host's own status. The tray lives on the GTK
  // thread.
  if (app_.shell) app_.shell->post([&app = app_] { tray::refresh_tray_checks(app); });
}

std::optional<AdminAction> host_admin_page_action(std::string_view word) noexcept {
  const auto action = host_admin::parse_admin_action(word);
  if (!action || *action == AdminAction::InstallOpenH264 || *action == AdminAction::RemoveOpenH264)
    return std::nullopt;
  return action;
}

bool stops_app_host_first(AdminAction action) noexcept {
  return action == AdminAction::Restart || action == AdminAction::UnattendedOn ||
         action == AdminAction::Install;
}

namespace {

Task<std::expected<HelperRun, UiMessage>> host_admin_body(Application& app, InFlight& flight,
                                                          app_host::AppHost& host,
                                                          std::string word) {
  const auto action = host_admin_page_action(word);
  if (!action) co_return std::unexpected(UiMessage::key("err.unknown_action"));
  auto guard = flight.try_take();
  if (!guard) co_return std::unexpected(UiMessage::key("err.admin_window_open"));
  auto waited = co_await wait_admin_helper(
      app, *action, [&host](std::optional<std::uint64_t>, i18n::Lang lang, AdminAction a) {
        // The service that these actions start would meet the app-mode host on the same ports:
        // it goes once the helper is about to act, after an accepted prompt. A declined one
        // leaves it serving its viewers.
        host_admin::BeforeActing before;
        if (stops_app_host_first(a)) before = [&host] { host.stop(); };
        return host_admin::launch_admin_helper(a, lang, before);
      });
  guard.reset();
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return std::move(*waited);
}

// host_role_set: the switch runs on the blocking pool (it waits for the elevated helper without a
// limit); a worker that fails is err.switch.
Task<std::expected<HostRoleView, UiMessage>> switch_host_role(std::shared_ptr<HostRoleCell> cell,
                                                              std::string target) {
  const auto role = host_role::parse_host_role(target);
  if (!role) co_return std::unexpected(UiMessage::key("err.unknown_host_state"));
  auto work = [cell, r = *role] {
    return host_role::apply_host_role(cell->state, *cell->platform, r);
  };
  co_return co_await blocking_or_key("err.switch", std::move(work));
}

}  // namespace

std::shared_ptr<HostRoleCell> attach_host_role(
    Application& app, std::unique_ptr<host_role::HostRolePlatform> platform) {
  if (!platform) {
    auto host = app.states.find<app_host::AppHost>();
    auto settings = app.states.find<settings::AppState>();
    auto flight = app.states.find<InFlight>();
    if (!host || !settings || !flight) return nullptr;
    platform = std::make_unique<AppHostRolePlatform>(app, std::move(host), std::move(settings),
                                                     std::move(flight));
  }
  auto cell = std::make_shared<HostRoleCell>();
  cell->platform = std::move(platform);
  app.states.manage(cell);
  std::weak_ptr<HostRoleCell> weak = cell;
  app.close_probes.host_role = [weak]() -> std::optional<corvane::HostRole> {
    const auto c = weak.lock();
    if (!c) return std::nullopt;
    return c->state.published_choice();
  };
  app.after_app_host_status = [weak] {
    if (const auto c = weak.lock()) host_role::poll_host_role(c->state, *c->platform);
  };

  // The poll's reading of the service; the first one, when the poll has not made it yet, on the
  // blocking pool.
  attach_row<CommandId::host_role_status>(
      app.dispatcher, [](Window, std::shared_ptr<HostRoleCell> c) -> Task<HostRoleView> {
        // Named before it is awaited: g++ 12 destroys a temporary with a destructor in the
        // operand of co_await twice.
        auto work = [c] { return host_role::host_role_view(c->state, *c->platform); };
        co_return co_await zv::runtime::run_blocking(std::move(work));
      });
  attach_row<CommandId::host_role_set>(
      app.dispatcher,
      [](Window, std::shared_ptr<HostRoleCell> c,
         std::string target) -> Task<std::expected<HostRoleView, UiMessage>> {
        co_return co_await switch_host_role(std::move(c), std::move(target));
      });
  attach_row<CommandId::host_admin>(
      app.dispatcher,
      [&app](WebviewWindow, InFlight& flight, app_host::AppHost& host,
             std::string action) -> Task<std::expected<HelperRun, UiMessage>> {
        co_return co_await host_admin_body(app, flight, host, std::move(action));
      });
  return cell;
}

std::expected<zv::runtime::EdgeThread, std::string> start_host_role_poll(Application& app) {
  auto cell = app.states.find<HostRoleCell>();
  if (!cell) return std::unexpected(std::string("роль хоста не зарегистрирована"));
  auto thread =
      zv::runtime::EdgeThread::start({.name = "host-role-poll"}, [cell](std::stop_token stop) {
        host_role::host_role_poll_loop(cell->state, *cell->platform, std::move(stop));
      });
  if (!thread) return std::unexpected(thread.error().message());
  return std::move(*thread);
}

}  // namespace corvane
