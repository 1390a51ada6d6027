#include "corvane/core/page_events.hpp"

#include "corvane/core/tray_actions.hpp"
#include "corvane/tray/tray_menu.hpp"

namespace corvane {

using tray::HostSource;
using tray::SourceTracker;
using tray::TrayHub;
using tray::TrayTrackers;

namespace {

void event_sink(Application& app, HostSource source, const zv::control::Reply& event) {
  const auto hub = app.states.find<TrayHub>();
  if (!hub) return;
  // The language first (the settings' lock), then the trackers, then the queue: one at a time.
  const i18n::Lang lang = app.language_in_force ? app.language_in_force() : i18n::Lang::ru;
  auto notice = hub->with_trackers([&](TrayTrackers& trackers) {
    return tray::track_host_event(trackers, lang, source, event);
  });
  if (notice) hub->queue_notice(std::move(*notice));
  post_refresh_tray(app);
}

}  // namespace

void note_source_up(Application& app, HostSource source, bool up) {
  const auto hub = app.states.find<TrayHub>();
  if (!hub) return;
  hub->with_trackers([&](TrayTrackers& trackers) {
    SourceTracker& t = trackers.of(source);
    t.up = up;
    if (!up) {
      t.clients.clear();
      t.count = 0;
    }
  });
  post_refresh_tray(app);
}

void emit_to_windows(Application& app, std::string_view event, std::string json) {
  if (app.shell) app.shell->emit(event, std::move(json));
}

void post_refresh_tray(Application& app) {
  if (!app.shell) return;
  app.shell->post([&app] { tray::refresh_tray(app); });
}

void service_event_sink(Application& app, const zv::control::Reply& event) {
  event_sink(app, HostSource::service, event);
}

void app_host_event_sink(Application& app, const zv::control::Reply& event) {
  event_sink(app, HostSource::app, event);
}

}  // namespace corvane
