#include "corvane/core/application.hpp"

#include <exception>

#include "corvane/bodies/host/app_host_bodies.hpp"
#include "corvane/bodies/host/host_role_bodies.hpp"
#include "corvane/bodies/host/host_settings_bodies.hpp"
#include "corvane/bodies/host/host_status.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/bodies/settings/favorite_edit.hpp"
#include "corvane/bodies/settings/inline_commands.hpp"
#include "corvane/bodies/update/codec_bodies.hpp"
#include "corvane/bodies/update/update_bodies.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/desktop/autostart.hpp"
#include "corvane/desktop/codec_license.hpp"
#include "corvane/desktop/logs_folder.hpp"
#include "corvane/desktop/paths.hpp"
#include "corvane/desktop/share_clipboard.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "corvane/settings/store.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

void ExitPath::add(std::string name, std::function<void()> step) {
  steps_.push_back(Step{std::move(name), std::move(step)});
}

void ExitPath::run() {
  if (ran_) return;
  ran_ = true;
  ZV_INFO("corvane_lib", "выход: завершение приложения",
          zv::app::log::field("шагов", steps_.size()));
  for (auto& step : steps_) {
    try {
      step.run();
      ZV_INFO("corvane_lib", "выход: шаг выполнен", zv::app::log::text("шаг", step.name));
    } catch (const std::exception& e) {
      ZV_WARN("corvane_lib", "выход: шаг не выполнен", zv::app::log::text("шаг", step.name),
              zv::app::log::text("error", e.what()));
    }
  }
}

std::vector<std::string> ExitPath::names() const {
  std::vector<std::string> out;
  for (const auto& s : steps_) out.push_back(s.name);
  return out;
}

Application::~Application() {
  exit_path.run();
}

bool keep_open_on_close(std::string_view label, const CloseProbes& probes) {
  if (label != "main") return false;
  if (probes.viewer_running && probes.viewer_running()) return true;
  if (probes.host_mode_app && probes.host_mode_app()) return true;
  if (probes.host_role) {
    const auto role = probes.host_role();
    if (role && (*role == HostRole::app || *role == HostRole::unattended)) return true;
  }
  return false;
}

namespace {

using HostList = std::vector<settings::HostListEntry>;

// The hosts list of the main window, and forgetting a host: out of the viewer's journal first
// (its failure ends the command), then out of the recent hosts, the favourites and the marks of
// changed keys (each its own change of app.toml; their failures are logged by the store). Or
// forgetting only the key recorded for a host, after it presented another one.
void register_host_list_bodies(Dispatcher& dispatcher) {
  attach_row<CommandId::list_hosts>(dispatcher,
                                    [](settings::AppState& s) { return settings::host_list(s); });
  attach_row<CommandId::forget_host>(
      dispatcher,
      [](settings::AppState& s, std::string key) -> std::expected<HostList, i18n::UiMessage> {
        if (auto journal = settings::known_hosts_path(s)) {
          if (auto r = settings::forget_known_host(*journal, key); !r)
            return std::unexpected(i18n::UiMessage::text("known_hosts.toml: " + r.error()));
        }
        settings::settings_forget_recent(s, key);
        settings::settings_remove_favorite(s, key);
        settings::settings_remove_host_entry(s, key);
        return settings::host_list(s);
      });
  // Only the key recorded for the host goes, and only while it is the one the user was shown;
  // the favourite keeps its name and saved PIN.
  attach_row<CommandId::forget_host_key>(
      dispatcher,
      [](settings::AppState& s, std::string key,
         std::string fingerprint) -> std::expected<HostList, i18n::UiMessage> {
        if (auto journal = settings::known_hosts_path(s)) {
          const auto recorded =
              settings::known_fingerprint(settings::parse_known_hosts(*journal), key);
          if (recorded && !settings::same_fingerprint(*recorded, fingerprint))
            return std::unexpected(i18n::UiMessage::key("connect.forget_key.changed"));
          if (auto r = settings::forget_known_host(*journal, key); !r)
            return std::unexpected(i18n::UiMessage::text("known_hosts.toml: " + r.error()));
        }
        settings::settings_drop_host_key(s, key);
        return settings::host_list(s);
      });
}

}  // namespace

void register_application(Application& app) {
  // The shared text's clipboard: the shell attaches the desktop's clipboard in set-up. A PIN text
  // still waiting for its clean-up leaves the clipboard first thing on exit.
  auto share = std::make_shared<ShareClipboard>();
  app.exit_path.add("буфер обмена", [share] { share->clear_pending_on_exit(); });
  attach_row<CommandId::share_copy>(app.dispatcher,
                                    [share](std::string text) { return share->share(text); });
  attach_row<CommandId::clipboard_text>(app.dispatcher, [share] { return share->read(); });

  // The autostart entry of the settings page's switch, and the logs folder.
  attach_row<CommandId::autostart_set>(app.dispatcher, [](bool on) { return set_autostart(on); });
  attach_row<CommandId::autostart_status>(app.dispatcher, [] { return autostart_view(); });
  // Both wait for their opener's verdict: on the blocking pool.
  attach_row<CommandId::open_logs>(
      app.dispatcher, []() -> zv::runtime::Task<std::expected<std::string, i18n::UiMessage>> {
        co_return co_await zv::runtime::run_blocking([] { return open_logs_folder(); });
      });
  attach_row<CommandId::openh264_license>(
      app.dispatcher, []() -> zv::runtime::Task<std::expected<void, i18n::UiMessage>> {
        co_return co_await zv::runtime::run_blocking([] { return open_codec_license(); });
      });

  // The shared states of start-up in their order (AppState, Session, InFlight, PendingRestart,
  // TrayHub), then the command bodies that read them.
  auto settings = settings::load_app_settings();
  app.states.manage(settings);
  app.close_probes.host_mode_app = [settings] {
    return settings->read(
        [](const settings::Settings& s) { return s.app.host_mode == settings::HostMode::app; });
  };
  app.states.manage(std::make_shared<host_admin::InFlight>());
  app.states.manage(std::make_shared<tray::TrayHub>());
  app.states.manage(share);
  app.ui_state = [settings] { return settings::ui_state(*settings, build_id()); };
  app.current_bundle = [settings](bool panel_only) {
    return settings::current_i18n_bundle(*settings, panel_only);
  };
  app.language_in_force = [settings] { return settings::language_in_force(*settings); };
  register_host_list_bodies(app.dispatcher);
  attach_favorite_edit(app);
  attach_session(app, settings::language_in_force(*settings));
  attach_inline_commands(app);
  // (The control client is a state of the set-up: start_control_client.)
  attach_host_status_commands(app.dispatcher);
  attach_app_host(app);
  attach_host_role(app);
  attach_host_settings(app);
  attach_updater(app);
  attach_codec_commands(app);
  if (auto logs = client_logs_dir()) {
    if (auto pruned = settings::prune_app_logs(*logs); !pruned) {
      ZV_WARN("corvane_lib", "старые журналы не удалены",
              zv::app::log::text("error", zv::platform::os_error_text(pruned.error())));
    }
  }
}

}  // namespace corvane
