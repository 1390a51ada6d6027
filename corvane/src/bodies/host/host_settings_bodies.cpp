#include "corvane/bodies/host/host_settings_bodies.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app_host/host_toml.hpp"
#include "corvane/bodies/host/admin_wait.hpp"
#include "corvane/core/blocking_answer.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/host_admin/elevated_launch.hpp"
#include "corvane/host_admin/plan.hpp"
#include "corvane/settings/host_settings_view.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

namespace hs = corvane::host_settings;
namespace ctl = zv::control;
using app_host::AppHost;
using control::ControlClient;
using i18n::UiMessage;
using settings::HostSettingsView;
using zv::runtime::Task;

namespace {

UiMessage keyed(const char* key) {
  return UiMessage::key(key);
}

// The form's members as a patch; none when the form is no object.
std::optional<settings::SettingsPatch> patch_of(const ctl::Json& form) {
  if (!form.is_object()) return std::nullopt;
  settings::SettingsPatch patch;
  for (auto it = form.begin(); it != form.end(); ++it)
    patch.emplace(std::string(ctl::view_of(it.key())), it.value());
  return patch;
}

// host.toml's path and the viewer's rendezvous server, for a default document.
struct AppHostFile {
  std::filesystem::path path;
  std::optional<std::string> server;
};
std::expected<AppHostFile, UiMessage> app_host_file() {
  auto path = app_host::host_toml_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return AppHostFile{std::move(*path), app_host::client_rendezvous_server()};
}

std::expected<HostSettingsView, UiMessage> read_app_host_settings() {
  auto file = app_host_file();
  if (!file) return std::unexpected(std::move(file.error()));
  return hs::load_app_host_settings(file->path, file->server);
}

// The app-mode apply, one blocking task: the comparison with host.toml, the comment-keeping
// write, and the running host restarted when a changed key is not applied live.
std::expected<HostSettingsView, UiMessage> save_app_host_settings(
    AppHost& host, const settings::SettingsPatch& form) {
  auto file = app_host_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const bool running = host.running();
  auto view = hs::load_app_host_settings(file->path, file->server);
  if (!view) return std::unexpected(std::move(view.error()));
  hs::EditBuild built = hs::build_host_config_edit(form, &view->values);
  if (std::holds_alternative<hs::NoChanges>(built))
    return settings::host_settings_with_message(std::move(*view),
                                                keyed("host.settings.no_changes"));
  if (auto* errors = std::get_if<hs::FieldErrors>(&built)) {
    view->errors = std::move(*errors);
    return settings::host_settings_with_message(std::move(*view),
                                                keyed("host.settings.fix_fields"));
  }
  const auto& edit = std::get<hs::HostConfigEdit>(built);
  auto changed =
      hs::apply_app_host_edit(file->path, edit, file->server, app_host::secret_file_writer());
  if (!changed) return std::unexpected(std::move(changed.error()));
  const auto restart = hs::keys_except(*changed, view->live_keys);
  // Written either way; a host that did not come back is the answer, with its reason.
  if (running && !restart.empty()) {
    if (auto back = host.restart_if_running(); !back) return std::unexpected(back.error());
  }
  auto fresh = hs::load_app_host_settings(file->path, file->server);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const char* message = changed->empty()  ? "host.settings.saved.unchanged"
                        : !running        ? "host.settings.saved.on_start"
                        : restart.empty() ? "host.settings.saved.live"
                                          : "host.settings.saved.restarted";
  return settings::host_settings_with_message(std::move(*fresh), keyed(message));
}

// The keys whose values differ between two configurations, less the live ones of the first.
std::vector<std::string> changed_restart_keys(const ctl::Config& before, const ctl::Config& after) {
  std::set<std::string> keys;
  for (const auto& [key, value] : before.values) {
    auto it = after.values.find(key);
    if (it == after.values.end() || it->second != value) keys.insert(key);
  }
  for (const auto& [key, value] : after.values)
    if (!before.values.contains(key)) keys.insert(key);
  std::vector<std::string> out;
  for (const auto& key : keys)
    if (std::find(before.live_keys.begin(), before.live_keys.end(), key) == before.live_keys.end())
      out.push_back(key);
  return out;
}

// The change written by the elevated helper from a plan file: the one administrator window at
// a time, the helper's end turned into the view's message.
Task<std::expected<HostSettingsView, UiMessage>> settings_through_helper(
    Application& app, ControlClient& client, hs::PendingRestart& pending, InFlight& flight,
    const hs::HostConfigEdit& edit, const ctl::Config* r0) {
  auto guard = flight.try_take();
  if (!guard) co_return std::unexpected(keyed("err.admin_window_open"));
  const host_admin::ConfigPlan plan{.version = edit.version, .set = edit.set, .unset = edit.unset};
  if (auto written = host_admin::write_host_plan(plan); !written)
    co_return std::unexpected(UiMessage::text(written.error()));
  const auto before = hs::service_start_stamp(control::snapshot_host_view(client.view()));
  auto waited =
      co_await wait_admin_helper(app, 0, [](std::optional<std::uint64_t>, i18n::Lang lang, int) {
        return host_admin::launch_admin_helper(host_admin::AdminAction::ApplySettings, lang);
      });
  guard.reset();
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  if (!*waited) co_return std::unexpected(std::move(waited->error()));
  const host_admin::HelperRun& run = **waited;

  UiMessage message = keyed("host.settings.code.not_applied");
  if (run.cancelled || run.exit_code == 6u) {
    message = keyed("host.settings.cancelled");
  } else if (run.exit_code == 0u) {
    const auto r1 = co_await control::query_service(client);
    const auto* after = r1 ? std::get_if<ctl::Config>(&*r1) : nullptr;
    if (r0 && after) {
      pending.record(hs::service_start_stamp(control::snapshot_host_view(client.view())),
                     changed_restart_keys(*r0, *after));
      message = keyed("host.settings.applied");
    } else {
      message = keyed("host.settings.written_service");
    }
  } else if (run.exit_code == 17u) {
    message = keyed("host.settings.conflict.not_applied");
  } else if (run.exit_code == 19u) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : edit.set) keys.push_back(key);
    keys.insert(keys.end(), edit.unset.begin(), edit.unset.end());
    pending.record(before, keys);
    message = keyed("host.settings.restart_failed");
  } else if (run.exit_code == 20u) {
    // The restarted service shows as another process; 10 s at most, the message either way.
    for (int poll = 0; poll < 40; ++poll) {
      const auto now = hs::service_start_stamp(control::snapshot_host_view(client.view()));
      if (now && (!before || *now != *before)) break;
      co_await client.clock().sleep_until(client.clock().now() + std::chrono::milliseconds(250));
    }
    message = keyed("host.settings.applied_restarted");
  } else if (run.reason && run.exit_code) {
    // The helper had no window to show it in.
    message =
        UiMessage::key("host.role.exit.failed", {{"code", *run.exit_code}, {"what", *run.reason}});
  } else {
    message = UiMessage::key(
        "host.settings.code.not_applied",
        {{"code", run.exit_code ? std::to_string(*run.exit_code) : std::string("?")}});
  }
  co_return settings::host_settings_with_message(
      co_await hs::fetch_service_host_settings(client, pending), std::move(message));
}

Task<std::expected<HostSettingsView, UiMessage>> apply_service_settings(
    Application& app, ControlClient& client, hs::PendingRestart& pending, InFlight& flight,
    const settings::SettingsPatch& form) {
  // R0: the configuration the form is compared with; a failure leaves every key a change.
  const auto r0 = co_await control::query_service(client);
  const auto* config = r0 ? std::get_if<ctl::Config>(&*r0) : nullptr;
  hs::EditBuild built = hs::build_host_config_edit(form, config ? &config->values : nullptr);
  if (std::holds_alternative<hs::NoChanges>(built))
    co_return settings::host_settings_with_message(
        co_await hs::fetch_service_host_settings(client, pending),
        keyed("host.settings.no_changes"));
  if (auto* errors = std::get_if<hs::FieldErrors>(&built)) {
    HostSettingsView view = co_await hs::fetch_service_host_settings(client, pending);
    view.errors = std::move(*errors);
    co_return settings::host_settings_with_message(std::move(view),
                                                   keyed("host.settings.fix_fields"));
  }
  auto& edit = std::get<hs::HostConfigEdit>(built);
  if (config && direct_service_edit(edit, control::snapshot_host_view(client.view()).level)) {
    auto message = co_await hs::apply_service_edit(client, config->revision, edit, pending);
    if (message)
      co_return settings::host_settings_with_message(
          co_await hs::fetch_service_host_settings(client, pending), std::move(*message));
    // Denied, or it did not go through: the way through the administrator helper.
  }
  co_return co_await settings_through_helper(app, client, pending, flight, edit, config);
}

}  // namespace

bool direct_service_edit(const hs::HostConfigEdit& edit, std::optional<ctl::AccessLevel> level) {
  if (level == ctl::AccessLevel::T0) return false;
  if (edit.set.empty() && edit.unset.empty()) return false;
  for (const auto& [key, value] : edit.set)
    if (key != "video.fps") return false;
  for (const auto& key : edit.unset)
    if (key != "video.fps") return false;
  return true;
}

void attach_host_settings(Application& app) {
  if (!app.states.find<hs::PendingRestart>())
    app.states.manage(std::make_shared<hs::PendingRestart>());

  attach_row<CommandId::host_settings>(
      app.dispatcher,
      [](ControlClient& client, hs::PendingRestart& pending,
         ctl::HostMode mode) -> Task<std::expected<HostSettingsView, UiMessage>> {
        if (mode == ctl::HostMode::Service)
          co_return co_await hs::fetch_service_host_settings(client, pending);
        co_return co_await blocking_or_key("err.read_host_toml", read_app_host_settings);
      });
  attach_row<CommandId::host_settings_apply>(
      app.dispatcher,
      [&app](WebviewWindow, ControlClient& client, hs::PendingRestart& pending, InFlight& flight,
             AppHost& host, ctl::HostMode mode,
             ctl::Json form) -> Task<std::expected<HostSettingsView, UiMessage>> {
        const auto patch = patch_of(form);
        if (!patch)
          co_return std::unexpected(UiMessage::text(
              "invalid args `form` for command `host_settings_apply`: expected a map"));
        if (mode == ctl::HostMode::Service)
          co_return co_await apply_service_settings(app, client, pending, flight, *patch);
        co_return co_await blocking_or_key("err.write_host_toml", [&host, &patch] {
          return save_app_host_settings(host, *patch);
        });
      });
}

}  // namespace corvane
