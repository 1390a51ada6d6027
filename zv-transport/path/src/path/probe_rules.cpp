#include "zv/transport/path/probe_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using probing::addr_text;
using probing::kProbeWindow;
constexpr Duration kFailWindow = 60s;
constexpr Duration kBlockReset = 600s;

std::int64_t whole_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Milliseconds of a lead for the log: -1 when absent, at most 2^63 - 1.
std::int64_t lead_ms(std::optional<Duration> d) {
  if (!d) return -1;
  return std::max<std::int64_t>(0, whole_ms(*d));
}

// Entries of `fail_times` less than 60 s before `t`, or after it.
unsigned recent_failures(const DirectPath& p, Instant t) {
  unsigned n = 0;
  for (const auto& f : p.fail_times)
    if (f && *f > t - kFailWindow) ++n;
  return n;
}

void enter_sparse(DirectPath& path, Instant now, Instant until, const char* message) {
  path.sparse = true;
  path.sparse_until = until;
  ZV_INFO(probing::kLogTarget, message, app::log::text("addr", addr_text(path.addr)),
          app::log::field("for_ms", std::max<std::int64_t>(0, whole_ms(until - now))));
}

}  // namespace

bool check_probe_window(const ProbeWindowContext& cx, DirectPath& path) {
  if (path.state != PathState::Probing) return true;
  if (cx.now < path.started + kProbeWindow) return true;
  if (path.sparse) return true;
  if (path.wait_peer && cx.hold) return true;
  if (cx.window && same_address(cx.window->addr, path.addr)) {
    enter_sparse(path, cx.now, cx.window->until, "path: окно проб истекло, редкий PING");
    return true;
  }
  if (cx.flap && same_address(cx.flap->addr, path.addr)) {
    enter_sparse(path, cx.now, cx.flap->until,
                 "path: флап прямого пути при живом relay — редкий PING");
    return true;
  }
  ZV_INFO(probing::kLogTarget, "path: прямой путь не подтверждён за 10 с",
          app::log::text("addr", addr_text(path.addr)));
  return false;
}

bool expire_pending_ping(PendingExpiryContext& cx, const PendingPing& entry) {
  const Duration age = cx.now > entry.sent ? cx.now - entry.sent : Duration{0};
  if (age <= PathTable::kPendingLife) return true;
  if (entry.to.is_relay()) {
    if (cx.relay_expired != std::numeric_limits<std::uint32_t>::max()) ++cx.relay_expired;
    return false;
  }
  if (cx.paths) {
    for (auto& p : *cx.paths) {
      if (!same_address(p.addr, *entry.to.direct)) continue;
      if (!p.last_answered || *p.last_answered < entry.sent) p.streak = 0;
      break;
    }
  }
  return false;
}

Duration anti_flap_block(std::uint32_t blocks) {
  if (blocks >= 4) return 240s;
  return Duration(30s) * (1u << blocks);
}

void record_failure(DirectPath& path, std::optional<Duration> relay_lead) {
  if (!path.unsettled) return;
  const Instant t = *path.unsettled;
  path.unsettled.reset();
  path.fail_times[path.fail_next] = t;
  path.fail_next = (path.fail_next + 1) % path.fail_times.size();
  const unsigned recent = recent_failures(path, t);
  path.fast_return = recent < 2;
  const bool after_block = path.blocked_until && t < *path.blocked_until + kFailWindow;
  if (recent < 3 && !after_block) return;
  if (path.last_block && t >= *path.last_block + kBlockReset) path.blocks = 0;
  const Duration length = anti_flap_block(path.blocks);
  if (path.blocks != std::numeric_limits<std::uint32_t>::max()) ++path.blocks;
  path.last_block = t;
  path.blocked_until = t + length;
  path.block_open = true;
  ZV_INFO(
      probing::kLogTarget, "path: три отказа за 60 с — блок антифлапа",
      app::log::text("addr", addr_text(path.addr)),
      app::log::field("block_s", std::chrono::duration_cast<std::chrono::seconds>(length).count()),
      app::log::field("blocks", path.blocks), app::log::field("after_block", after_block),
      app::log::field("relay_lead_ms", lead_ms(relay_lead)));
}

void mark_failed(DirectPath& path, Instant now) {
  record_failure(path, std::nullopt);
  path.state = PathState::Failed;
  path.failed_at = now;
  path.streak = 0;
  path.urgent = false;
  path.wait_peer = false;
  path.woke_at.reset();
  path.unsettled = now;
  path.fast_return = recent_failures(path, now) == 0;
}

void settle_failure(DirectPath& path, Instant now, std::optional<Instant> line_relay) {
  if (!path.unsettled) return;
  if (line_relay && *line_relay + 1s <= now) {
    record_failure(path, now - *line_relay);
    return;
  }
  const Instant since = *path.unsettled;
  path.unsettled.reset();
  path.fast_return = true;
  std::int64_t lead = -1;
  if (line_relay) lead = *line_relay > now ? 0 : whole_ms(now - *line_relay);
  ZV_INFO(probing::kLogTarget, "path: обрыв всей линии — отказ пути не засчитан",
          app::log::text("addr", addr_text(path.addr)),
          app::log::field("outage_ms", std::max<std::int64_t>(0, whole_ms(now - since))),
          app::log::field("relay_lead_ms", lead));
}

Instant last_sign_of_life(const DirectPath& p) {
  Instant t = p.failed_at.value_or(p.started);
  if (p.last_answered) t = std::max(t, *p.last_answered);
  if (p.peer_ping_at) t = std::max(t, *p.peer_ping_at);
  return t;
}

bool wake_failed_path(DirectPath& path, Instant now) {
  if (path.state != PathState::Failed || !is_public_addr(path.addr)) return false;
  bool wake = false;
  if (path.wait_peer) {
    path.wait_peer = false;
    path.woke_at = now;
    wake = true;
  } else {
    Instant latest = path.started;
    for (const auto& t : {path.failed_at, path.last_answered, path.peer_ping_at})
      if (t) latest = std::max(latest, *t);
    wake = now >= latest + kProbeWindow;
  }
  if (wake) {
    path.urgent = true;
    path.quiet_logged = false;
    path.started = now;
  }
  path.peer_ping_at = now;
  return wake;
}

std::optional<std::uint32_t> parse_stray_ping_delay(std::string_view text, bool* refused) {
  if (refused) *refused = false;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto refuse = [&]() -> std::optional<std::uint32_t> {
    if (refused) *refused = true;
    return std::nullopt;
  };
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return refuse();
  std::string_view v = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return refuse();
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc{} || end != v.data() + v.size() || ms > 60000) return refuse();
  return ms;
}

std::optional<std::uint32_t> stray_ping_delay() {
  static const std::optional<std::uint32_t> value = []() -> std::optional<std::uint32_t> {
    const char* raw = std::getenv("ZV_TEST_STRAY_PING");
    if (!raw) return std::nullopt;
    bool refused = false;
    auto ms = parse_stray_ping_delay(raw, &refused);
    if (ms)
      ZV_WARN(probing::kLogTarget,
              "ТЕСТ: после возврата на relay — непрошеный пакет хосту (ZV_TEST_STRAY_PING)",
              app::log::field("ms", *ms));
    else if (refused)
      ZV_WARN(probing::kLogTarget,
              "ТЕСТ: ZV_TEST_STRAY_PING игнорируется (нужно число мс 0..=60000)",
              app::log::text("value", raw));
    return ms;
  }();
  return value;
}

}  // namespace zv::transport::path
