#pragma once
// The tray's shared state (a shared state registered at start-up): per host source the set of
// connected viewers the tray counts, the queue of notices still to show, and where notices are
// shown. Each part has its own lock, held only to copy or update it and never together with
// another.
//
//   hub->with_trackers([&](TrayTrackers& t) { return track_host_event(t, lang, source, event); });
//   hub->queue_notice(notice);            // by the event sinks (core/page_events.hpp)
//   show_queued_notices(*hub);            // the last step of refresh_tray, on the windows' thread
//
// Notices are desktop notifications (org.freedesktop.Notifications), sent by the shell's
// NoticeTarget; without one the notices are dropped when the queue is shown.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/i18n/lang.hpp"
#include "zv/control/reply.hpp"

namespace corvane::tray {

// Which host reports: the service (through the control client) or the app-mode host.
enum class HostSource : std::uint8_t { service = 0, app = 1 };

struct SourceTracker {
  std::set<std::uint64_t> clients;  // session ids of the connected viewers
  std::uint32_t count = 0;          // clients.size()
  bool up = false;                  // the source reports: connected, resp. running
  bool operator==(const SourceTracker&) const = default;
};

// What the trackers' lock guards (the tray's status line reads it under the same lock).
struct TrayTrackers {
  std::array<SourceTracker, 2> sources;  // by HostSource
  SourceTracker& of(HostSource s) { return sources[static_cast<std::size_t>(s)]; }
  const SourceTracker& of(HostSource s) const { return sources[static_cast<std::size_t>(s)]; }
};

// A notice, translated when its event came.
struct TrayNotice {
  std::string title;
  std::string body;
  bool operator==(const TrayNotice&) const = default;
};

// Where notices are shown. `show` returns at once; `done` follows, on any thread, with the
// failure's text when the notice could not be shown.
class NoticeTarget {
 public:
  using Done = std::function<void(std::expected<void, std::string>)>;
  virtual ~NoticeTarget() = default;
  virtual void show(const TrayNotice& notice, Done done) = 0;
};

class TrayHub {
 public:
  template <typename F>
  decltype(auto) with_trackers(F&& f) {
    std::lock_guard lock(trackers_mutex_);
    return std::forward<F>(f)(trackers_);
  }
  TrayTrackers trackers() const {
    std::lock_guard lock(trackers_mutex_);
    return trackers_;
  }

  void queue_notice(TrayNotice notice);
  // Every queued notice, in arrival order; the queue is left empty.
  std::vector<TrayNotice> take_notices();

  // Recorded by the set-up once notices can be shown.
  void set_notice_target(std::shared_ptr<NoticeTarget> target);
  std::shared_ptr<NoticeTarget> notice_target() const;

  // The status kind and tooltip last given to the tray, under their own lock: true (and the
  // pair kept) when (kind, tooltip) differs from the last one; the first pair always differs.
  bool take_changed_status(std::uint8_t kind, const std::string& tooltip);
  void clear_applied_status();

 private:
  mutable std::mutex trackers_mutex_;
  TrayTrackers trackers_;
  std::mutex queue_mutex_;
  std::vector<TrayNotice> queue_;
  mutable std::mutex target_mutex_;
  std::shared_ptr<NoticeTarget> target_;
  std::mutex applied_mutex_;
  std::optional<std::pair<std::uint8_t, std::string>> applied_;
};

// The connection notice of a viewer: title tray.notice.connected.title; body the client line
// (tray.notice.client {fp} for a fingerprint of 1 to 64 of "-", digits and A-Z, else
// tray.notice.client.unknown), the path line (tray.notice.path.relay or .direct, {addr} ", " and
// the address when peer_ip is one plain IPv4 or IPv6 address, else empty) and the mode line
// (tray.notice.mode.service or .app), joined by LF.
TrayNotice client_notice_texts(i18n::Lang lang, HostSource source,
                               const zv::control::Client& client);
// The PIN-guessing notice: title tray.pin.title; body tray.pin.locked, or tray.pin.attempts
// {n}.
TrayNotice pin_notice_texts(i18n::Lang lang, std::uint32_t failed, bool locked);

// One host event applied to its source's tracker; the notice it gives, if any. A status sets
// the tracker to its distinct sessions; a new viewer is added (a notice); one that left is
// removed; failed PIN attempts give a notice and change nothing; other events nothing.
std::optional<TrayNotice> track_host_event(TrayTrackers& trackers, i18n::Lang lang,
                                           HostSource source, const zv::control::Reply& event);

// Title at most 63 and body at most 255 UTF-16 units (a character that does not fit whole left
// out), handed to `target`.
void show_tray_balloon(NoticeTarget& target, const TrayNotice& notice, NoticeTarget::Done done);

// Takes the queue; with a target shows each notice in order (a failure is logged, once per
// notice), without one drops them.
void show_queued_notices(TrayHub& hub);

}  // namespace corvane::tray
