#include "corvane/tray/tray_hub.hpp"

#include <arpa/inet.h>

#include <variant>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/utf16_units.hpp"
#include "zv/app/log.hpp"

namespace corvane::tray {

namespace {

constexpr std::size_t kTitleUnits = 63;
constexpr std::size_t kBodyUnits = 255;
constexpr std::size_t kFingerprintMax = 64;

bool recognised_fingerprint(std::string_view fp) {
  if (fp.empty() || fp.size() > kFingerprintMax) return false;
  for (char c : fp) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// ", " and the address in its standard form when `peer` is one plain IPv4 or IPv6 address
// (no port, no zone, no name); "" otherwise.
std::string address_part(const std::optional<std::string>& peer) {
  if (!peer || peer->find('\0') != std::string::npos) return {};
  const std::string& text = *peer;
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    if (!::inet_ntop(AF_INET, bytes, out, sizeof out)) return {};
  } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    if (!::inet_ntop(AF_INET6, bytes, out, sizeof out)) return {};
  } else {
    return {};
  }
  return ", " + std::string(out);
}

}  // namespace

void TrayHub::queue_notice(TrayNotice notice) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(notice));
}

std::vector<TrayNotice> TrayHub::take_notices() {
  std::lock_guard lock(queue_mutex_);
  return std::exchange(queue_, {});
}

void TrayHub::set_notice_target(std::shared_ptr<NoticeTarget> target) {
  std::lock_guard lock(target_mutex_);
  target_ = std::move(target);
}

std::shared_ptr<NoticeTarget> TrayHub::notice_target() const {
  std::lock_guard lock(target_mutex_);
  return target_;
}

TrayNotice client_notice_texts(i18n::Lang lang, HostSource source,
                               const zv::control::Client& client) {
  const std::string who =
      recognised_fingerprint(client.client_fingerprint)
          ? i18n::i18n_text(lang, "tray.notice.client", {{"fp", client.client_fingerprint}})
          : i18n::i18n_text(lang, "tray.notice.client.unknown");
  const std::string path =
      i18n::i18n_text(lang,
                      client.path == zv::control::ClientPath::Relay ? "tray.notice.path.relay"
                                                                    : "tray.notice.path.direct",
                      {{"addr", address_part(client.peer_ip)}});
  const std::string mode = i18n::i18n_text(
      lang, source == HostSource::service ? "tray.notice.mode.service" : "tray.notice.mode.app");
  return TrayNotice{i18n::i18n_text(lang, "tray.notice.connected.title"),
                    who + "\n" + path + "\n" + mode};
}

TrayNotice pin_notice_texts(i18n::Lang lang, std::uint32_t failed, bool locked) {
  std::string body = locked ? i18n::i18n_text(lang, "tray.pin.locked")
                            : i18n::i18n_text(lang, "tray.pin.attempts",
                                              {{"n", static_cast<std::int64_t>(failed)}});
  return TrayNotice{i18n::i18n_text(lang, "tray.pin.title"), std::move(body)};
}

std::optional<TrayNotice> track_host_event(TrayTrackers& trackers, i18n::Lang lang,
                                           HostSource source, const zv::control::Reply& event) {
  SourceTracker& t = trackers.of(source);
  if (const auto* status = std::get_if<zv::control::Status>(&event)) {
    t.clients.clear();
    for (const auto& c : status->report.clients) t.clients.insert(c.session);
    t.count = static_cast<std::uint32_t>(t.clients.size());
    t.up = true;
    return std::nullopt;
  }
  if (const auto* connected = std::get_if<zv::control::ClientConnected>(&event)) {
    t.up = true;
    if (!t.clients.insert(connected->client.session).second) return std::nullopt;
    t.count = static_cast<std::uint32_t>(t.clients.size());
    return client_notice_texts(lang, source, connected->client);
  }
  if (const auto* gone = std::get_if<zv::control::ClientDisconnected>(&event)) {
    t.clients.erase(gone->session);
    t.count = static_cast<std::uint32_t>(t.clients.size());
    return std::nullopt;
  }
  if (const auto* pin = std::get_if<zv::control::PinAttemptsFailed>(&event))
    return pin_notice_texts(lang, pin->failed, pin->locked);
  return std::nullopt;
}

void show_tray_balloon(NoticeTarget& target, const TrayNotice& notice, NoticeTarget::Done done) {
  target.show(TrayNotice{cut_to_utf16_units(notice.title, kTitleUnits),
                         cut_to_utf16_units(notice.body, kBodyUnits)},
              std::move(done));
}

void show_queued_notices(TrayHub& hub) {
  std::vector<TrayNotice> notices = hub.take_notices();
  if (notices.empty()) return;
  const auto target = hub.notice_target();
  if (!target) return;  // nowhere to show them: dropped
  for (const auto& notice : notices) {
    show_tray_balloon(*target, notice, [](std::expected<void, std::string> shown) {
      if (shown) return;
      ZV_WARN("corvane_lib", "уведомление о подключении не показано: значок трея не найден",
              zv::app::log::text("error", shown.error()));
    });
  }
}

bool TrayHub::take_changed_status(std::uint8_t kind, const std::string& tooltip) {
  std::lock_guard lock(applied_mutex_);
  if (applied_ && applied_->first == kind && applied_->second == tooltip) return false;
  applied_.emplace(kind, tooltip);
  return true;
}

void TrayHub::clear_applied_status() {
  std::lock_guard lock(applied_mutex_);
  applied_.reset();
}

}  // namespace corvane::tray
