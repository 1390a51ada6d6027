#include "zv/transport/path/path_select.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/path/probe_rules.hpp"
#include "zv/transport/path/probe_schedule.hpp"

namespace zv::transport::path {

using namespace std::chrono_literals;
using probing::addr_text;
using probing::micros;

namespace {

constexpr Duration kMaxPause = 50ms;
constexpr Duration kMinPause = 2ms;
constexpr Duration kNominationRttCap = 500ms;
constexpr Duration kRenominationWindow = 10s;
constexpr Duration kRenominationGain = 2ms;
constexpr Duration kSilenceTick = 50ms;
constexpr Duration kSilenceMin = 1s;
constexpr Duration kSilenceMax = 5s;
constexpr std::uint64_t kArmed = ~std::uint64_t{0};

// Unknown counts as slowest.
bool faster(std::optional<Duration> a, std::optional<Duration> b) {
  if (!a) return false;
  if (!b) return true;
  return *a < *b;
}

bool eligible(const DirectPath& p, Instant now) {
  return p.state == PathState::Validated && (!p.blocked_until || *p.blocked_until <= now);
}

bool address_less(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return a.ss_family == AF_INET;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    const auto xa = ntohl(x.sin_addr.s_addr), ya = ntohl(y.sin_addr.s_addr);
    if (xa != ya) return xa < ya;
    return ntohs(x.sin_port) < ntohs(y.sin_port);
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  if (const int c = std::memcmp(&x.sin6_addr, &y.sin6_addr, 16); c != 0) return c < 0;
  if (x.sin6_port != y.sin6_port) return ntohs(x.sin6_port) < ntohs(y.sin6_port);
  if (x.sin6_flowinfo != y.sin6_flowinfo) return x.sin6_flowinfo < y.sin6_flowinfo;
  return x.sin6_scope_id < y.sin6_scope_id;
}

DirectPath* path_of(PathTable& t, const std::optional<sockaddr_storage>& a) {
  return a ? t.find(*a) : nullptr;
}

std::optional<Duration> rtt_of(PathTable& t, const std::optional<sockaddr_storage>& target) {
  if (!target) return t.relay_rtt;
  const auto* p = t.find(*target);
  return p ? p->median_rtt() : std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_path(const std::vector<DirectPath>& paths,
                                     const sockaddr_storage& addr) {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (same_address(paths[i].addr, addr)) return i;
  return std::nullopt;
}

Duration reorder_pause(std::optional<Duration> old_rtt, std::optional<Duration> new_rtt) {
  if (!old_rtt) return kMaxPause;
  if (!new_rtt || *new_rtt >= *old_rtt) return Duration{0};
  const Duration half = std::min<Duration>((*old_rtt - *new_rtt) / 2, kMaxPause);
  return half < kMinPause ? Duration{0} : half;
}

bool switch_send_path(RelayState& st, const std::optional<sockaddr_storage>& target, Instant now,
                      std::string_view reason) {
  auto& t = st.paths;
  const bool same = (!target && !t.send) || (target && t.send && same_address(*target, *t.send));
  if (same) return false;
  const auto old = t.send;
  const auto old_rtt = rtt_of(t, old);
  const auto new_rtt = rtt_of(t, target);
  if (auto* p = path_of(t, old); p && p->state == PathState::Active)
    p->state = PathState::Validated;

  Duration pause{0};
  if (!target) {
    t.send.reset();
    t.relay_wait = false;
    t.relay_dark = 0;
    t.relay_since = now;
    t.peer_relay.reset();
    const bool old_public = old && is_public_addr(*old);
    if (t.role == PathRole::Client && old_public) {
      if (const auto delay = stray_ping_delay())
        t.stray = std::pair{now + std::chrono::milliseconds(*delay), *old};
    }
    if (old_public &&
        (reason == kReasonSilence || reason == kReasonPeerActive || reason == kReasonPeerFallback))
      t.left = LeftPath{*old, now, std::nullopt};
    else
      t.left.reset();
  } else {
    if (auto* p = t.find(*target)) {
      p->state = PathState::Active;
      p->urgent = false;
    }
    remember_validated_public(t, *target);
    t.send = *target;
    t.relay_wait = false;
    t.relay_dark = 0;
    t.swap_done = false;
    t.swap_probe = false;
    for (auto& p : t.paths) p.lead_since.reset();
    t.stray.reset();
    t.relay_since.reset();
    t.left.reset();
    t.reoffers = 0;
    t.last_reoffer.reset();
    t.counters_next.reset();
    pause = reorder_pause(old_rtt, new_rtt);
  }

  const auto now_ms = st.ms_at(now);
  std::uint64_t resume = 0;
  if (pause > Duration{0}) {
    const auto last = (old ? st.last_direct_sent_ms : st.last_data_sent_ms).load();
    if (last != kUnset) {
      const auto pause_ms =
          static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(pause).count());
      if (last + pause_ms > now_ms) resume = last + pause_ms;
    }
  }
  st.send_resume_ms.store(resume);
  st.direct_tx_since.store(0);
  t.silence_probe = {0, 0};
  if (!target) {
    st.direct_auth_ms.store(0);
    st.send_slot.store(0);
  } else {
    st.direct_auth_ms.store(now_ms + 1);
    st.send_slot.store(pack_address(*target).value_or(0));
  }
  const std::uint32_t epoch = st.send_epoch.fetch_add(1) + 1;
  if (t.role == PathRole::Host) {
    st.epoch.store(epoch);
    t.burst = Burst{now, 0, target ? PathKind::to(*target) : PathKind::relay(), kPingActiveFlag};
  }
  st.changed_ms.store(now_ms);
  st.send_rtt_us.store(target ? micros(new_rtt) : 0);
  publish_validated(st, t.paths);
  // Unknown RTTs are written as 0, and a pause without a resume time as 0.
  ZV_INFO(probing::kLogTarget, "path: смена пути отправки", app::log::field("epoch", epoch),
          app::log::text("path", target ? addr_text(*target) : std::string("relay")),
          app::log::field("rtt_old_us", micros(old_rtt)),
          app::log::field("rtt_new_us", micros(new_rtt)),
          app::log::field("pause_ms", resume ? resume - now_ms : 0),
          app::log::text("reason", reason));
  st.path_wake.notify_waiters();
  st.writable_wake->notify_waiters();
  return true;
}

void nominate_path(RelayState& st, Instant now) {
  auto& t = st.paths;
  if (t.role != PathRole::Host) return;
  if (!t.send) {
    const bool trusted = t.relay_rtt && t.relay_unanswered < 2;
    const DirectPath* best = nullptr;
    for (const auto& p : t.paths) {
      if (!eligible(p, now)) continue;
      const auto m = p.median_rtt();
      if (trusted && m) {
        const Duration r = *t.relay_rtt;
        if (*m > kNominationRttCap || *m >= std::max<Duration>(2 * r, r + 50ms)) continue;
      }
      if (!best || faster(m, best->median_rtt())) best = &p;
    }
    if (best) {
      const auto addr = best->addr;
      switch_send_path(st, addr, now, kReasonNominated);
    }
    return;
  }
  if (t.renominated || now >= t.gen_started + kRenominationWindow) return;
  const auto* cur = t.find(*t.send);
  const auto current = cur ? cur->median_rtt() : std::nullopt;
  if (!current) return;
  const DirectPath* best = nullptr;
  std::optional<Duration> best_m;
  for (const auto& p : t.paths) {
    if (!eligible(p, now) || p.rtt_n <= 2 || same_address(p.addr, *t.send)) continue;
    const auto m = p.median_rtt();
    if (!m || *m * 4 > *current * 3 || *current - *m <= kRenominationGain) continue;
    if (!best || *m < *best_m || (*m == *best_m && address_less(p.addr, best->addr))) {
      best = &p;
      best_m = m;
    }
  }
  if (!best) return;
  t.renominated = true;
  const auto addr = best->addr;
  switch_send_path(st, addr, now, kReasonRenominated);
}

Duration silence_threshold(const DirectPath* active) {
  if (!active || active->hist_n == 0) return kSilenceMin;
  std::array<Duration, 16> h{};
  const unsigned n = std::min<unsigned>(active->hist_n, 16);
  std::copy_n(active->hist.begin(), n, h.begin());
  std::sort(h.begin(), h.begin() + n);
  const auto idx = static_cast<std::size_t>(std::ceil(0.9 * n)) - 1;
  return std::clamp<Duration>(3 * h[idx], kSilenceMin, kSilenceMax);
}

std::optional<Instant> check_direct_silence(RelayState& st, Instant now) {
  auto& t = st.paths;
  if (!t.send) return std::nullopt;
  const auto since = st.direct_tx_since.load();
  if (since == 0) return now + kSilenceTick;
  const auto now_ms = st.ms_at(now);
  const std::uint64_t silence = now_ms > since - 1 ? now_ms - (since - 1) : 0;
  auto* active = t.find(*t.send);
  const auto threshold = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(silence_threshold(active)).count());
  if (silence >= threshold) {
    ZV_INFO(probing::kLogTarget, "path: тишина на прямом пути — возврат на relay",
            app::log::text("addr", addr_text(*t.send)), app::log::field("silence_ms", silence),
            app::log::field("threshold_ms", threshold));
    fall_back_to_relay(st, now, kReasonSilence);
    std::uint8_t zero = 0;
    st.regather.compare_exchange_strong(zero, 1);
    return now;
  }
  const std::uint8_t level =
      static_cast<std::uint8_t>((silence * 4 >= threshold * 3) + (silence * 2 >= threshold));
  if (t.silence_probe.first != since) t.silence_probe = {since, 0};
  if (level > t.silence_probe.second) {
    t.silence_probe.second = level;
    if (active) active->urgent = true;
  }
  return now + kSilenceTick;
}

void fall_back_to_relay(RelayState& st, Instant now, std::string_view reason) {
  auto& t = st.paths;
  if (!t.send) return;
  const auto line = line_relay_time(st);
  for (auto& p : t.paths) settle_failure(p, now, line);
  const auto abandoned = *t.send;
  PackedAddr open = 0;
  if (auto* p = t.find(abandoned)) {
    mark_failed(*p, now);
    if (reason != kReasonSilence) record_failure(*p, std::nullopt);
    open = pack_address(abandoned).value_or(0);
  }
  if (reason == kReasonSilence) st.line_relay_ms.store(kArmed);
  st.failed_open.store(open);
  st.confirm_pending.store(true);
  t.pending_active.reset();
  switch_send_path(st, std::nullopt, now, reason);
  if (reason == kReasonPeerFallback || reason == kReasonSilence)
    settle_relay_return(st, now, reason);
  if (t.key) {
    const Instant soon = now + 1s;
    t.relay_next = t.relay_next ? std::min(*t.relay_next, soon) : soon;
  }
  if (t.role == PathRole::Client) {
    t.fallback_epoch = t.executed_active_epoch;
    t.burst = Burst{now, 0, PathKind::relay(), kPingFallbackFlag};
  }
}

void settle_relay_return(RelayState& st, Instant now, std::string_view reason) {
  auto& t = st.paths;
  st.echo_wanted.store(true);
  {
    std::lock_guard lk(st.echo_rebind_mu);
    st.echo_rebind.reset();
  }
  if ((reason == kReasonPeerFallback || reason == kReasonPeerActive) && !t.peer_relay)
    t.peer_relay = now;
  Duration wait = 1s;
  if (t.relay_rtt && *t.relay_rtt + 100ms <= 1s) wait = *t.relay_rtt + 100ms;
  if (t.role == PathRole::Host && t.key) {
    const bool any_failed = std::any_of(t.paths.begin(), t.paths.end(), [](const DirectPath& p) {
      return p.state == PathState::Failed && is_public_addr(p.addr);
    });
    if (any_failed) {
      t.peer_first_until = now + wait;
      for (auto& p : t.paths)
        if (p.state == PathState::Failed && is_public_addr(p.addr) &&
            last_sign_of_life(p) + 10s > now)
          p.wait_peer = true;
    } else {
      t.peer_first_until.reset();
    }
  }
  if (const auto held = hold_public_paths_for_echo(t, now); held > 0) {
    // The ECHO task keeps asking while the hold is in force and ends it at its deadlines;
    // without this mark the held paths would wait for an answer that may never come.
    st.echo_hold_ms.store(st.ms_at(now) + 1);
    ZV_INFO(probing::kLogTarget, "path: возврат на relay — публичные пути ждут ECHO",
            app::log::text("reason", reason), app::log::field("paths", held));
  }
  st.path_wake.notify_waiters();
}

std::size_t hold_public_paths_for_echo(PathTable& t, Instant now) {
  if (t.role != PathRole::Client || !t.own_public || !t.key) return 0;
  if (std::none_of(t.paths.begin(), t.paths.end(),
                   [](const DirectPath& p) { return is_public_addr(p.addr); }))
    return 0;
  t.echo_hold = now;
  t.reoffer_echo.reset();
  std::size_t n = 0;
  for (auto& p : t.paths) {
    if (!is_public_addr(p.addr)) continue;
    p.state = PathState::Probing;
    p.not_before = now;
    p.pings = 0;
    if (p.wait_peer) p.holds &= static_cast<std::uint8_t>(~kHoldAfterOwnGeneration);
    p.wait_peer = false;
    p.holds |= kHoldAwaitEcho;
    p.started = now + 20s;
    p.urgent = p.ping_seen = p.opening = p.sparse = false;
    ++n;
  }
  return n;
}

void publish_validated(RelayState& st, const std::vector<DirectPath>& paths) {
  std::size_t slot = 0;
  for (const auto& p : paths) {
    if (slot == kValidatedSlots) break;
    const bool accepted = p.state == PathState::Validated || p.state == PathState::Active ||
                          (p.state == PathState::Probing && p.ping_seen);
    if (!accepted) continue;
    if (const auto packed = pack_address(p.addr)) st.validated[slot++].store(*packed);
  }
  for (; slot < kValidatedSlots; ++slot) st.validated[slot].store(0);
}

void remember_validated_public(PathTable& t, const sockaddr_storage& addr) {
  if (is_public_addr(addr)) t.note_validated_public(addr);
}

bool note_peer_via_relay(PathTable& t, Instant now) {
  if (t.left && !t.left->peer_heard) t.left->peer_heard = now;
  if (t.send || t.peer_relay) return false;
  if (t.relay_wait && t.relay_dark > 2) t.relay_next = now;
  t.peer_relay = now;
  t.relay_dark = 0;
  return true;
}

std::uint64_t note_direct_heard(RelayState& st, std::optional<PackedAddr> source) {
  const auto now_ms = st.now_ms();
  st.last_received_ms.store(now_ms);
  if (!source || *source != st.send_slot.load()) return 0;
  st.direct_auth_ms.store(now_ms + 1);
  return st.direct_tx_since.exchange(0);
}

std::optional<Instant> line_relay_time(const RelayState& st) {
  const auto v = st.line_relay_ms.load();
  if (v == 0 || v == kArmed) return std::nullopt;
  return st.clock_start + std::chrono::milliseconds(v - 1);
}

}  // namespace zv::transport::path
