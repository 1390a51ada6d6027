#include "zv/transport/path/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_rules.hpp"

namespace zv::transport::path {

using namespace std::chrono_literals;
using probing::addr_text;

namespace {

constexpr Duration kReofferAfterOwnSent = 55s;
constexpr Duration kReofferAfterRelay = 10s;
constexpr Duration kReofferGrace = 32s;
constexpr Duration kReofferFirstSpacing = 90s;
constexpr Duration kReofferSpacing = 180s;
constexpr Duration kReofferEcho = 1s;
constexpr Duration kOwnGenerationWait = 3150ms;
constexpr Duration kReofferGenerationCap = 4150ms;
constexpr Duration kCountersEvery = 10s;
constexpr Duration kLeadWatch = 3s;
constexpr std::uint32_t kDeadPings = 8;
constexpr Duration kRelayProofAfter = 1s;
constexpr Duration kSwapEchoEvery = 2s;
constexpr std::uint8_t kSwapEchoTries = 3;
constexpr Duration kSwapBackoffCap = 300s;
constexpr Duration kTunRebindWait = 2s;
constexpr Duration kQuickEcho = 300ms;
constexpr Duration kPeerPingWait = 25s;
constexpr Duration kLagCap = 2s;
constexpr Duration kStartAfterLag = 150ms;
constexpr Duration kStartAfterLagTun = 50ms;
constexpr Duration kQuietWake = 10s;

constexpr std::uint8_t kMappingHolds =
    kHoldAwaitOwnMapping | kHoldAwaitEcho | kHoldAfterOwnGeneration;

std::int64_t since_ms_of(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool working(const DirectPath& p) {
  return p.state == PathState::Validated || p.state == PathState::Active;
}

bool any_public_working(const PathTable& t) {
  return std::any_of(t.paths.begin(), t.paths.end(),
                     [](const DirectPath& p) { return is_public_addr(p.addr) && working(p); });
}

void lead_start(DirectPath& p, Instant now) {
  p.lead_since = now;
  p.lead_pings = 0;
  p.lead_first.reset();
}

// Every candidate without a path gets a plain new one while the table has room.
void add_missing_candidates(PathTable& t, Instant now) {
  for (const auto& a : t.cands) {
    if (t.paths.size() >= PathTable::kMaxPaths) break;
    if (t.find(a)) continue;
    t.add_path(DirectPath::make(a, PathOrigin::Candidate, now));
  }
}

// A path without holds, still unpinged, may start at once (not before `not_before`).
void start_if_free(DirectPath& p, Instant now) {
  if (p.holds == 0 && p.state == PathState::Probing && p.pings == 0)
    p.started = std::min(p.started, std::max(now, p.not_before));
}

// The paths held for the ECHO answer probe again, each from a lead start.
std::size_t release_await_echo(PathTable& t, Instant now) {
  std::size_t n = 0;
  for (auto& p : t.paths) {
    if (!(p.holds & kHoldAwaitEcho)) continue;
    p.holds &= static_cast<std::uint8_t>(~kHoldAwaitEcho);
    start_if_free(p, now);
    lead_start(p, now);
    ++n;
  }
  return n;
}

void raise_regather(RelayState& st, std::uint8_t level) {
  auto cur = st.regather.load(std::memory_order_acquire);
  while (cur < level && !st.regather.compare_exchange_weak(cur, level)) {
  }
}

void clear_echo_rebind(RelayState& st) {
  std::lock_guard lk(st.echo_rebind_mu);
  st.echo_rebind.reset();
}

const char* state_text(PathState s) {
  switch (s) {
    case PathState::Probing:
      return "Probing";
    case PathState::Validated:
      return "Validated";
    case PathState::Active:
      return "Active";
    case PathState::Failed:
      return "Failed";
  }
  return "Probing";
}

}  // namespace

std::optional<Instant> reoffer_deadline(const PathTable& t) {
  if (t.role != PathRole::Client || !t.key || !t.own_public || t.send || t.echo_hold ||
      t.echo_rearm || t.reoffer_echo)
    return std::nullopt;
  if (std::none_of(t.cands.begin(), t.cands.end(), is_public_addr) || any_public_working(t))
    return std::nullopt;
  std::optional<Instant> base;
  if (t.own_sent_at) {
    base = *t.own_sent_at + kReofferAfterOwnSent;
    if (t.relay_since) base = std::max(*base, *t.relay_since + kReofferAfterRelay);
    if (t.last_public_ping) base = std::max(*base, *t.last_public_ping);
  } else if (t.relay_since) {
    base = *t.relay_since + kReofferAfterRelay;
    if (t.last_public_ping) base = std::max(*base, *t.last_public_ping);
  } else {
    base = t.last_public_ping;
  }
  if (!base) return std::nullopt;
  Instant deadline = *base + kReofferGrace;
  if (t.last_reoffer && t.reoffers > 0)
    deadline = std::max(
        deadline, *t.last_reoffer + (t.reoffers == 1 ? kReofferFirstSpacing : kReofferSpacing));
  return deadline;
}

std::optional<Instant> run_relay_maintenance(RelayState& st, Instant now) {
  auto& t = st.paths;
  if (const auto due = reoffer_deadline(t); due && *due <= now) {
    if (t.reoffers != std::numeric_limits<std::uint32_t>::max()) ++t.reoffers;
    t.last_reoffer = now;
    t.reoffer_echo = now + kReofferEcho;
    add_missing_candidates(t, now);
    t.gen_started = now;
    t.renominated = false;
    std::size_t reset = 0;
    if (t.own_public) {
      t.own_public = false;
      for (auto& p : t.paths) {
        if (!is_public_addr(p.addr)) continue;
        p.state = PathState::Probing;
        p.not_before = now;
        p.pings = 0;
        p.urgent = p.ping_seen = p.opening = false;
        if (p.wait_peer) p.holds &= static_cast<std::uint8_t>(~kHoldAfterOwnGeneration);
        p.wait_peer = false;
        p.holds = static_cast<std::uint8_t>((p.holds | kHoldAwaitOwnMapping) & ~kHoldAwaitEcho);
        p.started = now + kOwnGenerationWait;
        ++reset;
      }
      for (auto& p : t.paths) {
        if (!(p.holds & kHoldAwaitOwnMapping)) continue;
        p.holds |= kHoldAfterOwnGeneration;
        p.started = std::min(p.started, now + kReofferGenerationCap);
      }
    }
    if (t.relay_since)
      ZV_INFO(probing::kLogTarget, "path: повторное предложение пробоя",
              app::log::field("n", t.reoffers), app::log::field("paths", reset),
              app::log::field("relay_ms", since_ms_of(now - *t.relay_since)));
    else
      ZV_INFO(probing::kLogTarget, "path: повторное предложение пробоя",
              app::log::field("n", t.reoffers), app::log::field("paths", reset));
    st.echo_wanted.store(true, std::memory_order_release);
  }
  if (t.reoffer_echo && *t.reoffer_echo <= now) {
    t.reoffer_echo.reset();
    raise_regather(st, 2);
  }
  std::optional<Instant> counters;
  if (t.send) {
    t.counters_next.reset();
  } else if (!t.paths.empty()) {
    if (!t.counters_next || *t.counters_next <= now) {
      t.counters_next = now + kCountersEvery;
      std::uint64_t sum = t.paths.size();
      for (const auto& p : t.paths)
        sum += std::uint64_t{p.tx_pings} + p.rx_pings + std::uint64_t{p.rx_pongs};
      if (sum != t.counters_sum) {
        t.counters_sum = sum;
        ZV_INFO(probing::kLogTarget, "path: счётчики путей",
                app::log::text("paths", format_path_counters(t.paths)));
      }
    }
    counters = t.counters_next;
  }
  std::optional<Instant> wake = reoffer_deadline(t);
  if (!wake) wake = t.reoffer_echo;
  if (counters && (!wake || *counters < *wake)) wake = counters;
  return wake;
}

std::string format_path_counters(const std::vector<DirectPath>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += "; ";
    out += addr_text(p.addr);
    out += ' ';
    out += state_text(p.state);
    out += " ping_tx=" + std::to_string(p.tx_pings);
    out += " ping_rx=" + std::to_string(p.rx_pings);
    out += " pong_rx=" + std::to_string(p.rx_pongs);
  }
  return out;
}

DeadTupleCheck check_dead_tuple(PathTable& t, Instant now, std::optional<Instant> peer_via_relay) {
  DeadTupleCheck out;
  if (t.send || t.swap_done || t.swap_echo || !t.key || t.echo_hold ||
      (t.swap_next && *t.swap_next > now))
    return out;
  const auto earlier = [&](Instant at) {
    if (!out.next || at < *out.next) out.next = at;
  };
  for (auto& p : t.paths) {
    if (!p.lead_since || !p.lead_first || !is_public_addr(p.addr)) continue;
    if (p.state != PathState::Probing && p.state != PathState::Failed) continue;
    if (std::none_of(t.validated_public.begin(), t.validated_public.end(),
                     [&](const sockaddr_storage& a) { return same_address(a, p.addr); }))
      continue;
    if (p.holds & (kHoldAwaitOwnMapping | kHoldAwaitEcho)) continue;
    if (p.blocked_until && *p.blocked_until > now) continue;
    if ((p.last_answered && *p.last_answered >= *p.lead_since) ||
        (p.peer_ping_at && *p.peer_ping_at >= *p.lead_since))
      continue;
    if (now < *p.lead_since + kLeadWatch) {
      earlier(*p.lead_since + kLeadWatch);
      continue;
    }
    if (p.lead_pings < kDeadPings) continue;
    if (peer_via_relay && *peer_via_relay >= *p.lead_first + kRelayProofAfter) {
      SocketRenewal r;
      r.addr = p.addr;
      r.pings = p.lead_pings;
      r.since_ms =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, since_ms_of(now - *p.lead_since)));
      t.swap_done = true;
      t.swap_echo = now + kSwapEchoEvery;
      t.swap_echo_tries = 1;
      t.swap_probe = false;
      t.swap_next = now + t.swap_backoff;
      t.swap_backoff = std::min<Duration>(t.swap_backoff * 2, kSwapBackoffCap);
      t.validated_public.clear();
      for (auto& q : t.paths) q.lead_since.reset();
      out.renew = r;
      out.next.reset();
      return out;
    }
    if (!t.swap_probe) {
      // No proof yet that the relay carries the peer: one relay PING first.
      t.swap_probe = true;
      t.relay_next = now;
      earlier(now);
    }
  }
  return out;
}

SwapEchoPoll poll_swap_echo(PathTable& t, Instant now) {
  if (!t.swap_echo) return {};
  if (now < *t.swap_echo) return {false, t.swap_echo};
  if (t.swap_echo_tries < kSwapEchoTries) {
    ++t.swap_echo_tries;
    t.swap_echo = now + kSwapEchoEvery;
    return {true, t.swap_echo};
  }
  t.swap_echo.reset();
  ZV_WARN(probing::kLogTarget, "path: ECHO с нового сокета не ответил — ожидание снято");
  return {};
}

void log_tun_route(const std::optional<std::string>& adapter, bool was_tun) {
  if (adapter)
    ZV_INFO(probing::kLogTarget,
            "path: маршрут к пиру через TUN — без открывающих пакетов, первый PING сразу после "
            "открытия пира",
            app::log::text("adapter", *adapter));
  else if (was_tun)
    ZV_INFO(probing::kLogTarget,
            "path: маршрут к пиру больше не через TUN — открывающие пакеты снова");
}

bool note_tun_mapping(RelayState& st, const sockaddr_storage& observed, Instant now) {
  bool tun = false;
  bool fresh = false;
  bool holding = false;
  {
    std::lock_guard lk(st.paths_mu);
    const auto& t = st.paths;
    tun = t.tun;
    fresh = !t.send && t.key && t.own_public.has_value();
    holding = t.echo_hold.has_value() || t.echo_rearm;
  }
  const auto recorded = st.observed.get();
  fresh = fresh && recorded.has_value();
  if (!tun || (!fresh && !holding) || !is_public_addr(observed) ||
      (recorded && same_address(*recorded, observed))) {
    clear_echo_rebind(st);
    return false;
  }
  const auto ack = st.rebind_ack.load(std::memory_order_acquire);
  {
    std::lock_guard lk(st.echo_rebind_mu);
    if (st.echo_rebind && same_address(st.echo_rebind->mapping, observed)) {
      // The REBIND for this mapping is under way until its BIND_ACK or for 2 s.
      if (st.echo_rebind->rebind_ack == ack && now - st.echo_rebind->at < kTunRebindWait)
        return true;
      st.echo_rebind.reset();
      return false;
    }
    st.echo_rebind = EchoRebind{observed, ack, now};
  }
  ZV_INFO(probing::kLogTarget,
          "path: новое отображение за TUN — сначала REBIND, поколение после "
          "BIND_ACK",
          app::log::text("addr", addr_text(observed)));
  st.rebind_now.store(true, std::memory_order_release);
  st.rebind_wake.notify_waiters();
  return true;
}

bool is_quick_echo(const PathTable& t, bool same_mapping, Instant now) {
  return t.echo_hold && t.role == PathRole::Client && same_mapping &&
         now <= *t.echo_hold + kQuickEcho;
}

std::size_t release_echo_holds(PathTable& t, bool same_mapping, bool quick, Instant now) {
  if (!t.echo_hold) return 0;
  const Instant hold = *t.echo_hold;
  t.echo_hold.reset();
  if (same_mapping && !quick) return release_await_echo(t, now);
  std::size_t n = 0;
  if (same_mapping) {
    // The own network was alive: the peer's side failed, its PING comes first.
    t.relay_wait = true;
    for (auto& p : t.paths) {
      if (!(p.holds & kHoldAwaitEcho)) continue;
      p.holds = static_cast<std::uint8_t>((p.holds & ~(kHoldAwaitEcho | kHoldAfterOwnGeneration)) |
                                          kHoldAfterOwnGeneration);
      p.wait_peer = true;
      p.started = hold + kPeerPingWait;
      ++n;
    }
    return n;
  }
  // A new own mapping: the peer must learn our new generation first.
  t.own_public = false;
  for (auto& p : t.paths) {
    if (!(p.holds & kHoldAwaitEcho)) continue;
    p.holds = static_cast<std::uint8_t>((p.holds & ~kMappingHolds) | kHoldAwaitOwnMapping |
                                        kHoldAfterOwnGeneration);
    p.started = now + kOwnGenerationWait;
    ++n;
  }
  return n;
}

std::size_t release_echo_hold(RelayState& st, bool timed_out, Instant now) {
  clear_echo_rebind(st);
  auto& t = st.paths;
  if (timed_out) {
    if (!t.echo_hold) return 0;
    t.echo_rearm = true;
  } else {
    st.echo_hold_ms.store(0, std::memory_order_release);
    t.echo_rearm = false;
  }
  t.echo_hold.reset();
  const auto n = release_await_echo(t, now);
  if (n > 0)
    ZV_INFO(probing::kLogTarget, "path: ECHO после возврата не ответил — пробы без него",
            app::log::field("paths", n));
  return n;
}

void release_echo_hold_locked(RelayState& st, bool timed_out) {
  std::size_t n = 0;
  {
    std::lock_guard lk(st.paths_mu);
    n = release_echo_hold(st, timed_out, st.now());
  }
  if (n > 0) st.path_wake.notify_waiters();
}

std::size_t rearm_after_echo(PathTable& t, bool same_mapping, Instant now) {
  if (!t.echo_rearm) return 0;
  t.echo_rearm = false;
  if (t.send || any_public_working(t)) return 0;
  add_missing_candidates(t, now);
  if (hold_public_paths_for_echo(t, now) == 0) return 0;
  return release_echo_holds(t, same_mapping, false, now);
}

std::size_t set_own_public(PathTable& t, bool is_public, Duration lag, Instant now) {
  t.own_public = is_public;
  t.own_sent_at = now;
  if (!is_public) return 0;
  const Instant base =
      now + std::min<Duration>(lag, kLagCap) + (t.tun ? kStartAfterLagTun : kStartAfterLag);
  const Instant cap = now + kOwnGenerationWait;
  std::size_t n = 0;
  for (auto& p : t.paths) {
    if (!(p.holds & kHoldAwaitOwnMapping)) continue;
    p.not_before = std::max(p.not_before, base);
    p.opening = !t.tun;
    p.holds &= static_cast<std::uint8_t>(~kHoldAwaitOwnMapping);
    if (t.tun) p.holds &= static_cast<std::uint8_t>(~kHoldAfterOwnGeneration);
    if (p.holds & kHoldAfterOwnGeneration)
      p.started = std::max(cap, base);
    else
      start_if_free(p, now);
    ++n;
  }
  return n;
}

void release_reoffer_holds(PathTable& t, Instant until) {
  if (t.own_public != false) return;
  for (auto& p : t.paths)
    if (p.state == PathState::Probing && (p.holds & kHoldAwaitOwnMapping) && p.pings == 0)
      p.started = std::min(p.started, until);
}

std::size_t reprobe_after_new_mapping(PathTable& t, Instant now) {
  if (!t.key || !t.own_public || t.send) return 0;
  add_missing_candidates(t, now);
  t.relay_wait = false;
  t.own_public = false;
  t.relay_dark = 0;
  std::size_t n = 0;
  for (auto& p : t.paths) {
    if (!is_public_addr(p.addr)) continue;
    p.state = PathState::Probing;
    p.not_before = now;
    p.pings = 0;
    p.wait_peer = false;
    p.holds = static_cast<std::uint8_t>((p.holds & ~kMappingHolds) | kHoldAwaitOwnMapping |
                                        kHoldAfterOwnGeneration);
    p.started = now + kOwnGenerationWait;
    p.urgent = p.ping_seen = p.opening = p.sparse = false;
    ++n;
  }
  return n;
}

std::pair<std::size_t, std::size_t> release_failed_after_echo(PathTable& t, bool same_mapping,
                                                              Instant now) {
  if (!t.peer_first_until) return {0, 0};
  const Instant until = *t.peer_first_until;
  t.peer_first_until.reset();
  if (t.paths.empty()) return {0, 0};
  const auto failed_public = [](const DirectPath& p) {
    return p.state == PathState::Failed && is_public_addr(p.addr);
  };
  if (same_mapping && !t.send) {
    if (now <= until)
      return {static_cast<std::size_t>(std::count_if(
                  t.paths.begin(), t.paths.end(),
                  [&](const DirectPath& p) { return failed_public(p) && p.wait_peer; })),
              0};
    // The own network came back late: PING the peer at once.
    std::size_t woken = 0;
    for (auto& p : t.paths) {
      if (!failed_public(p) || !(p.wait_peer || last_sign_of_life(p) + kQuietWake <= now)) continue;
      p.urgent = true;
      p.quiet_logged = false;
      p.wait_peer = false;
      p.started = now;
      p.woke_at = now;
      lead_start(p, now);
      ++woken;
    }
    return {0, woken};
  }
  for (auto& p : t.paths)
    if (failed_public(p)) p.wait_peer = false;
  return {0, 0};
}

void apply_echo_answer(RelayState& st, const sockaddr_storage& a, bool changed,
                       const std::optional<sockaddr_storage>& previous) {
  const Instant now = st.now();
  std::optional<Instant> hold;
  std::size_t x = 0;
  std::size_t y = 0;
  bool rearmed = false;
  std::pair<std::size_t, std::size_t> failed{0, 0};
  bool reoffer = false;
  bool in_time = false;
  {
    std::lock_guard lk(st.paths_mu);
    auto& t = st.paths;
    hold = t.echo_hold;
    const bool rearm = t.echo_rearm;
    in_time = is_quick_echo(t, !changed, now);
    const bool swap = t.swap_echo.has_value();
    t.swap_echo.reset();
    bool to_rearm = false;
    if (hold || (!swap && !changed) || !previous) {
      if (swap) raise_regather(st, 2);
      if (hold) {
        st.echo_hold_ms.store(0, std::memory_order_release);
        x = release_echo_holds(t, !changed, in_time, now);
      } else {
        to_rearm = rearm;
      }
    } else {
      if (!rearm) {
        if (is_public_addr(a)) {
          y = reprobe_after_new_mapping(t, now);
          if (y > 0)
            ZV_INFO(probing::kLogTarget,
                    "path: новое своё отображение на relay — публичные пути заново, пробы после "
                    "нашего поколения",
                    app::log::text("addr", addr_text(a)),
                    app::log::text("previous", addr_text(*previous)), app::log::field("paths", y),
                    app::log::field("swapped", swap));
        }
      } else {
        to_rearm = true;
      }
      if (swap) raise_regather(st, 2);
    }
    if (to_rearm) {
      st.echo_hold_ms.store(0, std::memory_order_release);
      x = rearm_after_echo(t, !changed, now);
      rearmed = true;
    }
    failed = release_failed_after_echo(t, !changed, now);
    reoffer = t.reoffer_echo.has_value();
    t.reoffer_echo.reset();
  }
  if (rearmed)
    ZV_INFO(probing::kLogTarget,
            "path: ECHO после слепого снятия удержания — публичные пути заново",
            app::log::text("addr", addr_text(a)), app::log::field("same", !changed),
            app::log::field("paths", x));
  if (failed.first > 0)
    ZV_INFO(probing::kLogTarget, "path: ECHO ответил — путь Failed ждёт PING пира",
            app::log::text("addr", addr_text(a)), app::log::field("paths", failed.first));
  if (failed.second > 0)
    ZV_INFO(probing::kLogTarget,
            "path: ECHO после возврата пришёл поздно — своя сеть вернулась, PING к пиру сразу",
            app::log::text("addr", addr_text(a)), app::log::field("paths", failed.second));
  if (reoffer) raise_regather(st, 2);
  if (hold) {
    const auto wait_ms = std::max<std::int64_t>(0, since_ms_of(now - *hold));
    const char* text = changed ? "path: ECHO после возврата — новое отображение, пробы после "
                                 "нашего поколения"
                       : in_time
                           ? "path: ECHO после возврата — сеть жива, публичные пути ждут PING пира"
                           : "path: ECHO после возврата — отображение то же, пробы сразу";
    ZV_INFO(probing::kLogTarget, text, app::log::text("addr", addr_text(a)),
            app::log::field("paths", x), app::log::field("wait_ms", wait_ms));
  }
  if (failed.second > 0 || y > 0 || x > 0) st.path_wake.notify_waiters();
}

}  // namespace zv::transport::path
