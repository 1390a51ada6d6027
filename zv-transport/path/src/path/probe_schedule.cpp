#include "zv/transport/path/probe_schedule.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/random.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/path/probe_rules.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using probing::addr_text;
using probing::kProbeWindow;

constexpr Duration kSpacing = 10ms;
constexpr std::array<Duration, 3> kBurstOffsets{0ms, 50ms, 150ms};
constexpr std::array<Duration, 5> kFirstPings{0ms, 100ms, 300ms, 700ms, 1500ms};
constexpr Duration kWaitPeerHold = 2s;
constexpr Duration kCandidateWindowMargin = 32s;
constexpr Duration kFlapWindow = 30s;

void earliest(std::optional<Instant>& wake, Instant t) {
  if (!wake || t < *wake) wake = t;
}

// The relay counts as dark on a Client that waits for it after three unheard relay PINGs.
bool relay_dark(const PathTable& t) {
  return t.relay_dark >= 3 && !t.peer_relay && !t.send && t.relay_wait;
}

// The offset of the n-th PING of the probe window (0-based), none after the eighth.
std::optional<Duration> probe_offset(std::uint32_t n) {
  if (n < kFirstPings.size()) return kFirstPings[n];
  const Duration d = 1500ms + 2500ms * (n - 4);
  if (d >= kProbeWindow) return std::nullopt;
  return d;
}

std::optional<Instant> failed_due(const DirectPath& p, Instant now) {
  const bool fast =
      p.fast_return && ((p.failed_at && now >= *p.failed_at && now - *p.failed_at < 3s) ||
                        (p.woke_at && now >= *p.woke_at && now - *p.woke_at < 3s));
  const bool series = (p.streak == 1 || p.streak == 2) && p.series_left > 0 &&
                      (!p.blocked_until || *p.blocked_until <= now);
  const bool hint = fast || series;
  const bool young =
      now < p.started + kProbeWindow || (p.failed_at && now < *p.failed_at + kProbeWindow);
  std::optional<Instant> due;
  if (is_public_addr(p.addr) && last_sign_of_life(p) + kProbeWindow <= now) {
    // The silent zone: only a flap keep goes on pinging, once a second.
    if (!p.keep_until) return std::nullopt;
    const Instant t = p.last_sent ? *p.last_sent + 1s : now;
    if (t >= *p.keep_until) return std::nullopt;
    due = t;
  } else {
    Duration every = 2500ms;
    if (hint)
      every = 300ms;
    else if (young || (p.keep_until && now < *p.keep_until))
      every = 1s;
    due = p.last_sent ? *p.last_sent + every : now;
  }
  if (p.blocked_until && *due < *p.blocked_until) due = *p.blocked_until;
  return due;
}

}  // namespace

bool system_tx_id(TxId& out) {
  return platform::system_random(out).has_value();
}

std::optional<Instant> direct_ping_due(const PathTable& table, const DirectPath& p, Instant now) {
  (void)table;
  if (p.urgent) return now;
  switch (p.state) {
    case PathState::Probing: {
      if (p.wait_peer) {
        if (p.pings == 0 && !p.peer_back) return p.started;
        return std::nullopt;
      }
      if (auto off = probe_offset(p.pings)) return p.started + *off;
      if (p.sparse) {
        const Instant t = p.last_sent ? *p.last_sent + 1s : now;
        if (t < p.sparse_until) return t;
      }
      return std::nullopt;
    }
    case PathState::Validated: {
      Instant t = now;
      if (p.last_sent) t = *p.last_sent + (now < p.started + kProbeWindow ? 1s : 15s);
      if (p.blocked_until && t < *p.blocked_until) t = *p.blocked_until;
      return t;
    }
    case PathState::Active:
      return p.last_sent ? *p.last_sent + 2500ms : now;
    case PathState::Failed: {
      if (p.wait_peer) {
        const Instant base = p.failed_at.value_or(p.started);
        if (p.peer_back || (p.last_sent && *p.last_sent >= base)) return std::nullopt;
        return base + kProbeWindow;
      }
      return failed_due(p, now);
    }
  }
  return std::nullopt;
}

PingDecision schedule_next_ping(PathTable& t, Instant now, std::uint32_t epoch,
                                bool confirm_pending, const TxIdSource& random) {
  std::optional<Instant> wake;
  const bool on_relay = !t.send.has_value();

  // 1. The candidate window and 2. the flap window.
  std::optional<AddressWindow> window;
  if (t.retry_at && on_relay && now < *t.retry_at - kCandidateWindowMargin) {
    for (const auto& c : t.cands) {
      if (!is_public_addr(c)) continue;
      const auto* p = t.find(c);
      if (p && p->state == PathState::Probing) {
        window = AddressWindow{c, *t.retry_at - kCandidateWindowMargin};
        break;
      }
    }
  }
  std::optional<AddressWindow> flap;
  if (on_relay && t.left && t.left->peer_heard && *t.left->peer_heard <= t.left->at + 2s &&
      now < t.left->at + kFlapWindow)
    flap = AddressWindow{t.left->addr, t.left->at + kFlapWindow};

  // 3. Paths that wait for the peer's PING while the peer is heard through the relay.
  std::optional<Instant> hold;
  if (t.peer_relay) {
    const Instant deadline = *t.peer_relay + kWaitPeerHold;
    for (auto& p : t.paths) {
      if (p.state != PathState::Probing || !p.wait_peer) continue;
      if (now < deadline) {
        hold = deadline;
        earliest(wake, deadline);
        continue;
      }
      p.wait_peer = false;
      p.holds = 0;
      p.opening = false;
      p.started = now;
      p.pings = 0;
      ZV_INFO(probing::kLogTarget, "path: пир слышен через relay, его PING не пришёл — пробы сами",
              app::log::text("addr", addr_text(p.addr)));
    }
  }

  // 4. The probe windows, then the PINGs in flight.
  {
    const ProbeWindowContext cx{now, hold, window, flap};
    std::erase_if(t.paths, [&](DirectPath& p) { return !check_probe_window(cx, p); });
    PendingExpiryContext ex{now, &t.paths, 0};
    std::erase_if(t.pending, [&](const PendingPing& e) { return !expire_pending_ping(ex, e); });
    const std::uint64_t sum = std::uint64_t{t.relay_unanswered} + ex.relay_expired;
    t.relay_unanswered = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    t.relay_expired = ex.relay_expired != 0;
  }

  // 5. The repeated round of the current candidates.
  if (t.retry_at && *t.retry_at <= now) {
    t.retry_at.reset();
    std::erase_if(t.paths,
                  [](const DirectPath& p) { return p.state == PathState::Probing && p.sparse; });
    const bool all_probing = std::all_of(t.paths.begin(), t.paths.end(), [](const DirectPath& p) {
      return p.state == PathState::Probing;
    });
    if (on_relay && all_probing) {
      std::uint32_t added = 0;
      for (const auto& c : t.cands) {
        if (t.paths.size() >= PathTable::kMaxPaths) break;
        if (t.find(c)) continue;
        auto [path, opening] = new_direct_path(t, c, now);
        path.opening = opening;
        t.paths.push_back(std::move(path));
        ++added;
      }
      if (added != 0) {
        t.gen_started = now;
        t.renominated = false;
        ZV_INFO(probing::kLogTarget, "path: повторный раунд проб, порядок обратный",
                app::log::field("gen", t.gen), app::log::field("paths", added));
      }
    }
  }

  // 6. Per path: relay presence, opening packets of a waiting client, flap keeps, silence.
  {
    bool opened = false;
    for (auto& p : t.paths) {
      p.peer_back = t.peer_relay.has_value();
      if (p.state == PathState::Probing && p.wait_peer && p.pings == 0 && p.started <= now &&
          !t.peer_relay && !t.tun && is_public_addr(p.addr)) {
        p.pings = 1;
        p.opening = true;
        opened = true;
        ZV_INFO(probing::kLogTarget, "path: ждущий клиент держит запись NAT открывающими пакетами",
                app::log::text("addr", addr_text(p.addr)));
      }
      if (flap && same_address(flap->addr, p.addr) && p.state == PathState::Failed &&
          !p.wait_peer) {
        if (!p.keep_until)
          ZV_INFO(probing::kLogTarget,
                  "path: флап прямого пути при живом relay — путь Failed держит редкий PING",
                  app::log::text("addr", addr_text(p.addr)));
        p.keep_until = flap->until;
      } else {
        p.keep_until.reset();
      }
      if (p.state == PathState::Failed && !p.keep_until && is_public_addr(p.addr) &&
          last_sign_of_life(p) + kProbeWindow <= now && !p.quiet_logged) {
        p.quiet_logged = true;
        ZV_INFO(probing::kLogTarget, "path: путь Failed без ответа 10 с — молчит",
                app::log::text("addr", addr_text(p.addr)));
      }
    }
    if (opened) t.last_public_ping = now;
  }

  enum class Pick { None, Burst, Relay, Direct };
  Pick pick = Pick::None;
  PathKind to;
  std::uint8_t flags = 0;
  std::size_t path_index = 0;
  const bool dark = relay_dark(t);

  // 7. The burst.
  if (t.burst) {
    if (t.burst->to.is_relay() && dark) {
      t.burst.reset();
    } else {
      const Instant due = t.burst->start + kBurstOffsets[std::min<unsigned>(t.burst->step, 2)];
      if (due <= now) {
        pick = Pick::Burst;
        to = t.burst->to;
        flags = t.burst->flags;
      } else {
        earliest(wake, due);
      }
    }
  }

  // 8. The relay PING.
  if (!dark && t.relay_next) {
    if (*t.relay_next <= now) {
      if (pick == Pick::None) {
        pick = Pick::Relay;
        to = PathKind::relay();
        if (t.role == PathRole::Host && on_relay)
          flags = kPingActiveFlag;
        else if (t.role == PathRole::Client && t.fallback_epoch)
          flags = kPingFallbackFlag;
      }
    } else {
      earliest(wake, *t.relay_next);
    }
  }

  // 9. The direct paths.
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    const auto& p = t.paths[i];
    if (p.state == PathState::Probing && !p.sparse && p.started + kProbeWindow > now)
      earliest(wake, p.started + kProbeWindow);
    const auto due = direct_ping_due(t, p, now);
    if (!due) continue;
    if (*due > now) {
      earliest(wake, *due);
      continue;
    }
    if (pick != Pick::None) continue;
    pick = Pick::Direct;
    path_index = i;
    to = PathKind::to(p.addr);
    if (t.role == PathRole::Host && t.send && same_address(*t.send, p.addr))
      flags = kPingActiveFlag;
    else if (t.role == PathRole::Client && t.fallback_epoch)
      flags = kPingFallbackFlag;
  }

  // 10. Nothing due.
  if (pick == Pick::None) return PingDecision{std::nullopt, wake};

  // 11. Spacing of any two PINGs.
  if (t.last_ping && now < *t.last_ping + kSpacing)
    return PingDecision{std::nullopt, *t.last_ping + kSpacing};

  // 12. The token bucket of PINGs to unproven paths.
  if (pick == Pick::Direct && t.paths[path_index].state == PathState::Probing) {
    t.ping_bucket.refill(now);
    t.ping_bucket.last = std::max(t.ping_bucket.last, now);
    if (t.ping_bucket.tokens < 1.0) {
      const double secs = (1.0 - t.ping_bucket.tokens) / t.ping_bucket.rate;
      Duration d(static_cast<Duration::rep>(std::ceil(secs * 1e9)));
      if (d < 1ms) d = 1ms;
      return PingDecision{std::nullopt, now + d};
    }
    t.ping_bucket.tokens -= 1.0;
  }

  // 13. The transaction id.
  PingPlan plan;
  if (!random(plan.tx_id)) {
    ZV_WARN(probing::kLogTarget, "path: CSPRNG недоступен, PING отложен");
    return PingDecision{std::nullopt, now + kSpacing};
  }

  // 14. Bookkeeping.
  if (pick == Pick::Direct) {
    auto& p = t.paths[path_index];
    if (p.urgent) {
      p.urgent = false;
    } else if (p.state == PathState::Probing) {
      if (p.pings == 0)
        ZV_INFO(probing::kLogTarget, "path: первый PING", app::log::text("addr", addr_text(p.addr)),
                app::log::field("t_rel_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                now - t.gen_started)
                                                .count()));
      ++p.pings;
    }
  }
  if (pick == Pick::Relay) {
    if (t.role == PathRole::Client && t.relay_since && !t.peer_relay && t.relay_dark < 255)
      ++t.relay_dark;
    Duration interval = 15s;
    if (!(t.role == PathRole::Host || t.relay_rtt || t.relay_retries > 2)) {
      interval = 1s;
      if (t.relay_retries == 0) t.relay_retry_from = now;
      ++t.relay_retries;
    }
    t.relay_next = now + (confirm_pending ? Duration(1s) : interval);
  }
  if (pick == Pick::Burst) {
    if (++t.burst->step >= kBurstOffsets.size()) t.burst.reset();
  }
  t.push_pending(PendingPing{plan.tx_id, to, now});
  if (to.direct) {
    if (auto* p = t.find(*to.direct)) {
      p->last_sent = now;
      if (p->tx_pings != std::numeric_limits<std::uint32_t>::max()) ++p->tx_pings;
      if (p->series_left > 0) --p->series_left;
      if (p->lead_since) {
        if (p->lead_pings != std::numeric_limits<std::uint32_t>::max()) ++p->lead_pings;
        if (!p->lead_first) p->lead_first = now;
      }
    }
    if (is_public_addr(*to.direct)) t.last_public_ping = now;
  }
  t.last_ping = now;

  // 15. The epoch.
  plan.to = to;
  plan.flags = flags;
  plan.epoch = epoch;
  if (flags & kPingFallbackFlag) plan.epoch = t.fallback_epoch.value_or(t.executed_active_epoch);
  return PingDecision{std::move(plan), wake};
}

std::pair<DirectPath, bool> new_direct_path(const PathTable& t, const sockaddr_storage& addr,
                                            Instant now) {
  if (!is_public_addr(addr)) return {DirectPath::make(addr, PathOrigin::Candidate, now), false};
  Duration lag = t.peer_lag;
  if (t.role == PathRole::Client && t.tun && t.await_apply) lag /= 2;
  const bool opening = !t.tun;
  const Instant base = now + lag + (t.tun ? Duration(50ms) : Duration(150ms));
  Instant started = base;
  std::uint8_t holds = 0;
  if (t.await_apply && (!t.tun || t.role == PathRole::Client)) {
    started = std::max(started, now + 2150ms);
    holds |= kHoldAwaitGeneration;
  }
  if (t.own_public == false) {
    started = std::max(started, now + 3150ms);
    holds |= kHoldAwaitOwnMapping;
  }
  if (t.echo_hold) {
    started = std::max(started, *t.echo_hold + 20s);
    holds |= kHoldAwaitEcho;
  }
  DirectPath p = DirectPath::make(addr, PathOrigin::Candidate, base, holds);
  p.started = started;
  p.opening = opening;
  return {std::move(p), opening};
}

bool restart_waiting_path(std::vector<DirectPath>& paths, std::size_t index, Instant now) {
  if (index >= paths.size()) return false;
  auto& p = paths[index];
  if (p.state != PathState::Probing) return false;
  if (p.wait_peer) {
    p.wait_peer = false;
    p.holds = 0;
    p.opening = false;
    p.started = now;
    p.pings = 0;
    return true;
  }
  if (p.pings == 0 && p.started > now) {
    p.started = now;
    p.opening = false;
    p.holds = 0;
    return true;
  }
  return false;
}

std::optional<std::size_t> admit_prflx_path(PathTable& t, const sockaddr_storage& addr,
                                            Instant now) {
  if (!ipv4_of(addr)) return std::nullopt;
  if (!t.add_path(DirectPath::make(addr, PathOrigin::Prflx, now))) return std::nullopt;
  return t.paths.size() - 1;
}

std::vector<sockaddr_storage> take_opening_targets(PathTable& t) {
  std::vector<sockaddr_storage> out;
  for (auto& p : t.paths) {
    if (!p.opening) continue;
    p.opening = false;
    out.push_back(p.addr);
  }
  return out;
}

}  // namespace zv::transport::path
