/*
 * Condenses the trackers of the service and the application into one small status, then picks the
 * text key and the finished line for it. The kind is settled first, and both later steps read it.
 */
#include "corvane/tray/tray_status.hpp"

#include <algorithm>
#include <limits>

#include "corvane/i18n/i18n.hpp"

namespace corvane::tray {

// Clients outrank everything: one client gives kind 2 even if the service is down, and
// service_connected then still tells which it is.
TrayStatus tray_status_summary(const TrayTrackers& trackers) noexcept {
  const SourceTracker& service = trackers.of(HostSource::service);
  const SourceTracker& app = trackers.of(HostSource::app);
  TrayStatus s;
  s.clients = static_cast<std::uint64_t>(service.clients.size()) +
              static_cast<std::uint64_t>(app.clients.size());
  s.app_running = app.up;
  if (s.clients > 0) {
    s.kind = 2;
    s.service_connected = service.up;
  } else if (service.up) {
    s.kind = 1;
    s.service_connected = true;
  } else {
    s.kind = app.up ? 1 : 0;
    s.service_connected = false;
  }
  return s;
}

TrayStatus tray_status_summary(const TrayHub& hub) {
  // The copy is taken under the lock; the summary is made after it is released.
  return tray_status_summary(hub.trackers());
}

std::string_view tray_status_key(const TrayStatus& status) noexcept {
  if (status.kind == 2) return "tray.status.connected";
  if (status.kind == 0) return "tray.status.idle";
  // Kind 1 remains here, so a disconnected service means the application alone is up.
  if (!status.service_connected) return "tray.status.app";
  return status.app_running ? "tray.status.hosting" : "tray.status.service";
}

std::string tray_status_line(i18n::Lang lang, const TrayStatus& status) {
  const std::string_view key = tray_status_key(status);
  if (status.kind != 2) return i18n::i18n_text(lang, key);
  // The message argument is signed, so the unsigned count is capped before the cast to keep it
  // from turning negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto n = static_cast<std::int64_t>(std::min(status.clients, kMax));
  return i18n::i18n_text(lang, key, {{"n", n}});
}

}  // namespace corvane::tray
