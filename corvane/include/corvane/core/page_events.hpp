#pragma once
// What the two host sources (the service's control client and the app-mode host) call: a
// status sink with every new view of the source, and an event sink with every control event
// it reports. The status sinks keep the tray hub's tracker of the source up or down, have the
// tray refreshed, and send the view to every window as "host-status", resp. "app-host-status";
// the event sinks turn events into the tray's counts and notices. Any thread; they never fail
// their caller.
//
//   callbacks.on_view = [app](control::View v) { emit_host_status(*app, std::move(v)); };
//   callbacks.on_event = [app](const zv::control::Reply& e) { service_event_sink(*app, e); };
//
// A view is written once, by `view_json(view)` (found beside the view's type). The service's
// view reads `connected`; the app-mode host's reads `state` (running or not).
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/core/application.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "zv/control/reply.hpp"

namespace corvane {

inline constexpr std::string_view kHostStatusEvent = "host-status";
inline constexpr std::string_view kAppHostStatusEvent = "app-host-status";

// Under the trackers' lock: `up`, and a source that is down has no viewers; then the tray's
// refresh is posted. Nothing without a tray hub.
void note_source_up(Application& app, tray::HostSource source, bool up);
// `json` to every window as `event`.
void emit_to_windows(Application& app, std::string_view event, std::string json);
// Posts refresh_tray to the windows' thread (dropped when that cannot be done).
void post_refresh_tray(Application& app);
// (refresh_tray itself: tray_actions.hpp.)

template <typename View>
void emit_host_status(Application& app, View view) {
  note_source_up(app, tray::HostSource::service, static_cast<bool>(view.connected));
  emit_to_windows(app, kHostStatusEvent, view_json(view));
}

template <typename View>
bool app_host_running(const View& view) {
  using State = std::remove_cvref_t<decltype(view.state)>;
  if constexpr (std::is_convertible_v<const State&, std::string_view>) {
    return std::string_view(view.state) == "running";
  } else {
    return view.state == State::running;
  }
}

template <typename View>
void emit_app_host_status(Application& app, View view) {
  note_source_up(app, tray::HostSource::app, app_host_running(view));
  emit_to_windows(app, kAppHostStatusEvent, view_json(view));
}

void service_event_sink(Application& app, const zv::control::Reply& event);
void app_host_event_sink(Application& app, const zv::control::Reply& event);

}  // namespace corvane
