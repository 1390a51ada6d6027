#pragma once
// The tray's status line about the host on this computer, from what the tray hub's trackers
// last heard of both sources (the service's viewers and flag, the app-mode host's). No toolkit:
// the shell's tray shows the line it is given.
//
//   const TrayStatus status = tray_status_summary(*hub);   // under the trackers' lock
//   const std::string line = tray_status_line(lang, status);
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/i18n/lang.hpp"
#include "corvane/tray/tray_hub.hpp"

namespace corvane::tray {

// The summary, a copy.
struct TrayStatus {
  std::uint64_t clients = 0;  // the service's viewers and the app-mode host's together
  // 2 with clients; else 1 while the service or the app-mode host accepts; else 0.
  std::uint8_t kind = 0;
  // The service's flag, false when the app-mode host's flag alone decided the kind.
  bool service_connected = false;
  bool app_running = false;
  bool operator==(const TrayStatus&) const = default;
};

// The summary of `trackers` (no lock: the caller holds it or owns a copy).
TrayStatus tray_status_summary(const TrayTrackers& trackers) noexcept;
// The same, read under the hub's trackers' lock, which is held for nothing else.
TrayStatus tray_status_summary(const TrayHub& hub);

// The catalogue key of the line: tray.status.idle (kind 0), tray.status.app (kind 1 without
// the service), tray.status.service (the service alone), tray.status.hosting (both),
// tray.status.connected (kind 2).
std::string_view tray_status_key(const TrayStatus& status) noexcept;
// The line in `lang`; tray.status.connected gets {n} = clients, capped at the largest signed
// 64-bit value.
std::string tray_status_line(i18n::Lang lang, const TrayStatus& status);

}  // namespace corvane::tray
