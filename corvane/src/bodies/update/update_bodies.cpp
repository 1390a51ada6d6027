#include "corvane/bodies/update/update_bodies.hpp"

#include <array>
#include <cstring>

#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/core/page_events.hpp"
#include "corvane/core/tray_actions.hpp"
#include "corvane/core/views.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/session/ending.hpp"
#include "corvane/settings/store.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/random.hpp"

namespace corvane {

namespace log = zv::app::log;
using update::Confirm;
using update::UpdateState;
using update::UpdateView;

namespace {

constexpr std::string_view kUpdateTarget = "corvane_lib::update";

// A nonzero number from the system's random source (1 when it has none to give).
std::uint64_t draw_salt() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t n = 0;
  if (zv::platform::system_random(bytes)) std::memcpy(&n, bytes.data(), sizeof n);
  return n == 0 ? 1 : n;
}

std::shared_ptr<update::UpdateHost> application_update_host(Application& app) {
  auto host = std::make_shared<update::UpdateHost>();
  host->build = update::build_update_settings();
  auto settings = app.states.find<settings::AppState>();
  host->settings = [settings] {
    return settings ? settings::update_section_snapshot(*settings) : settings::UpdateSection{};
  };
  host->salt = [settings]() -> std::uint64_t {
    if (!settings) return 0;
    auto taken = settings::settings_take_update_salt(*settings, draw_salt());
    if (taken.failure)
      ZV_WARN(kUpdateTarget, "rollout salt not saved", log::text("error", *taken.failure));
    return taken.salt;
  };
  host->emit_status = [a = &app](const UpdateView& view) {
    auto payload = serialize_update_view(view);
    if (a->shell && payload) a->shell->emit("update-status", std::move(*payload));
  };
  host->viewer_running = [a = &app] {
    return a->close_probes.viewer_running && a->close_probes.viewer_running();
  };
  // The trackers hold the viewers of the last status of each host (the service's and the
  // app-mode host's).
  host->host_in_use = [hub = app.states.find<tray::TrayHub>()] {
    if (!hub) return false;
    const auto t = hub->trackers();
    return t.of(tray::HostSource::service).count > 0 || t.of(tray::HostSource::app).count > 0;
  };
  host->end_viewer_session = [a = &app, s = app.states.find<session::Session>()] {
    if (s) session::send_quit(*s, application_session_sink(*a));
  };
  host->exit_application = [a = &app] {
    if (a->shell) a->shell->exit_app(0);
  };
  host->announce = [a = &app](const std::string& version) { announce_update(*a, version); };
  return host;
}

struct AppUpdater {
  std::shared_ptr<UpdateState> state;
  std::shared_ptr<const update::UpdateHost> host;
};

}  // namespace

void announce_update(Application& app, const std::string& version) {
  auto settings = app.states.find<settings::AppState>();
  if (settings) {
    if (auto saved = settings::settings_set_update_notified(*settings, version); !saved)
      ZV_WARN(kUpdateTarget, "announced update version not saved",
              log::text("error", saved.error()));
  }
  auto hub = app.states.find<tray::TrayHub>();
  if (!hub || !app.states.find<tray::TrayMenu>()) return;  // the tray is not set up
  const i18n::Lang lang = app.language_in_force ? app.language_in_force() : i18n::Lang::en;
  hub->queue_notice({i18n::i18n_text(lang, "update.tray.title", {{"version", version}}),
                     i18n::i18n_text(lang, "update.tray.body")});
  post_refresh_tray(app);
}

void attach_updater(Application& app) {
  auto settings = app.states.find<settings::AppState>();
  const bool enabled = settings ? settings::update_section_snapshot(*settings).check : true;
  auto updater = std::make_shared<AppUpdater>();
  updater->state = std::make_shared<UpdateState>(enabled, std::string(update::kRunningVersion));
  updater->host = application_update_host(app);
  updater->state->set_has_server(
      !update::update_endpoints(updater->host->settings(), updater->host->build).empty());
  app.states.manage(updater->state);
  app.states.manage(updater);
  app.exit_path.add("обновление", [state = updater->state] { state->join_threads(); });

  auto host = updater->host;
  attach_row<CommandId::update_status>(app.dispatcher, [](UpdateState& s) { return s.snapshot(); });
  attach_row<CommandId::update_check_now>(app.dispatcher,
                                          [](UpdateState& s) { return s.request_check_now(); });
  attach_row<CommandId::update_set_check>(
      app.dispatcher,
      [](settings::AppState& state, UpdateState& s,
         bool on) -> std::expected<UpdateView, i18n::UiMessage> {
        if (auto saved = settings::settings_set_update_check(state, on); !saved)
          return std::unexpected(
              i18n::UiMessage::key("update.err.settings", {{"error", saved.error()}}));
        return s.set_check_enabled(on);
      });
  attach_row<CommandId::update_prepare>(app.dispatcher, [host](Window, UpdateState& s) {
    return update::prepare_update_install(s, *host);
  });
  attach_row<CommandId::update_install>(
      app.dispatcher, [host](Window, std::shared_ptr<UpdateState> s, Confirm confirm) {
        return update::begin_update_install(s, host, confirm);
      });
  attach_row<CommandId::update_cancel>(app.dispatcher, [](UpdateState& s) {
    s.cancel_flag().store(true);
    return s.snapshot();
  });
}

std::expected<void, std::string> start_app_updater(Application& app) {
  auto updater = app.states.find<AppUpdater>();
  if (!updater) return std::unexpected(std::string("the updater is not registered"));
  if (auto started = update::start_update_check_thread(updater->state, updater->host); !started)
    return std::unexpected(started.error().message());
  return {};
}

}  // namespace corvane
