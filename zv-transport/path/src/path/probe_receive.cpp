#include "zv/transport/path/probe_receive.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_rules.hpp"
#include "zv/transport/path/probe_schedule.hpp"

namespace zv::transport::path {

using namespace std::chrono_literals;
using probing::addr_text;
using probing::micros;

namespace {

constexpr Duration kPongLate = 5s;

TxId tx_of(const proto::VerifiedProbe& v) {
  TxId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(v.nonce_lo >> (8 * i));
  for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<std::uint8_t>(v.nonce_hi >> (8 * i));
  return id;
}

void raise_epoch(RelayState& st, std::uint32_t e) {
  auto cur = st.epoch.load();
  while (e > cur && !st.epoch.compare_exchange_weak(cur, e)) {
  }
}

void bump(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

proto::SocketAddress to_probe_address(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &x.sin_addr, 4);
    return proto::SocketAddress::v4(ip, ntohs(x.sin_port));
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), &x.sin6_addr, 16);
  auto s = proto::SocketAddress::v6(ip, ntohs(x.sin6_port));
  s.flowinfo = x.sin6_flowinfo;
  s.scope_id = x.sin6_scope_id;
  return s;
}

bool rtt_acceptable(std::optional<Duration> m, std::optional<Duration> r) {
  if (!m || !r) return true;
  return *m <= 500ms && (*m < 2 * *r || *m < *r + 50ms);
}

std::optional<PongReply> accept_probe(RelayState& st, std::span<const std::uint8_t> bytes,
                                      const std::optional<sockaddr_storage>& from, Instant now) {
  auto& c = st.path_counters;
  std::unique_lock lk(st.paths_mu);
  auto& t = st.paths;
  if (!t.key) return std::nullopt;
  const auto refuse = [&]() -> std::optional<PongReply> {
    lk.unlock();
    c.probes_rejected.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  };
  const auto wake = [&] { st.path_wake.notify_waiters(); };
  const auto v = proto::verify_probe_packet(bytes, *t.key, static_cast<std::uint8_t>(st.slot));
  if (!v) return refuse();
  const TxId id = tx_of(*v);
  const std::uint8_t flags = v->probe_type;
  const std::uint32_t epoch = v->generation;

  if (v->kind == proto::probe_kind_long) {
    if (v->role > 1 || (flags >> v->role) & 1) return refuse();
    if (!t.admit_ping(id, now)) return refuse();
    if (st.slot == RelaySlot::Initiator) raise_epoch(st, epoch);
    DirectPath* p = nullptr;
    if (!from) {
      c.relay_pings_received.fetch_add(1, std::memory_order_relaxed);
      if (note_peer_via_relay(t, now)) wake();
    } else {
      auto idx = find_path(t.paths, *from);
      if (!idx) {
        idx = admit_prflx_path(t, *from, now);
        if (!idx) return std::nullopt;
        ZV_INFO(probing::kLogTarget, "path: prflx-кандидат",
                app::log::text("addr", addr_text(*from)));
        wake();
      }
      p = &t.paths[*idx];
      if (!p->ping_seen) {
        p->ping_seen = true;
        const auto rel = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.gen_started);
        ZV_INFO(probing::kLogTarget, "path: первый PING пира",
                app::log::text("addr", addr_text(*from)),
                app::log::field("t_rel_ms", std::max<std::int64_t>(0, rel.count())));
        if (p->state == PathState::Probing) publish_validated(st, t.paths);
      }
      if (restart_waiting_path(t.paths, *idx, now)) wake();
      settle_failure(*p, now, line_relay_time(st));
      bump(p->rx_pings);
      if (wake_failed_path(*p, now)) wake();
      if (p->sparse && now < p->sparse_until && p->state == PathState::Probing && !p->urgent) {
        p->urgent = true;
        wake();
      }
      note_direct_heard(st, pack_address(*from));
    }

    const auto our_epoch = st.epoch.load();
    if (t.role == PathRole::Host && (flags & kPingFallbackFlag)) {
      if (epoch < our_epoch && !t.send) {
        t.relay_next = now;
        wake();
      } else if (epoch == our_epoch && t.send) {
        fall_back_to_relay(st, now, kReasonPeerFallback);
      }
    } else if (t.role == PathRole::Client && (flags & kPingActiveFlag)) {
      if (t.fallback_epoch && epoch > *t.fallback_epoch) {
        t.fallback_epoch.reset();
        if (t.burst && (t.burst->flags & kPingFallbackFlag)) t.burst.reset();
        st.confirm_pending.store(false);
        st.failed_open.store(0);
      }
      if (epoch > t.active_epoch) {
        t.active_epoch = epoch;
        if (!from) {
          t.pending_active.reset();
          t.executed_active_epoch = epoch;
          t.burst.reset();
          if (switch_send_path(st, std::nullopt, now, kReasonPeerActive))
            settle_relay_return(st, now, kReasonPeerActive);
        } else if (auto* q = t.find(*from); !q) {
          t.pending_active.reset();
        } else if (q->state == PathState::Validated || q->state == PathState::Active) {
          t.pending_active.reset();
          t.executed_active_epoch = epoch;
          t.burst.reset();
          switch_send_path(st, *from, now, kReasonPeerActive);
        } else {
          t.pending_active = *from;
          q->urgent = true;
          wake();
        }
      }
    }

    if (!t.pong_bucket.take(now)) return std::nullopt;
    PongReply r;
    r.fields.kind = proto::probe_kind_short;
    r.fields.role = static_cast<std::uint8_t>(st.slot);
    r.fields.probe_type = 0;
    r.fields.generation = st.epoch.load();
    r.fields.nonce = id;
    if (from) r.fields.address = to_probe_address(*from);
    r.key = *t.key;
    r.to = from;
    return r;
  }

  // PONG.
  const auto it = std::find_if(t.pending.begin(), t.pending.end(),
                               [&](const PendingPing& e) { return e.tx_id == id; });
  if (it == t.pending.end()) return refuse();
  const bool way_ok =
      from ? (it->to.direct && same_address(*it->to.direct, *from)) : it->to.is_relay();
  if (!way_ok) return refuse();
  const Duration sample = std::max<Duration>(now - it->sent, Duration{0});
  if (sample > kPongLate) return refuse();
  const PendingPing answered = *it;
  *it = t.pending.back();
  t.pending.pop_back();
  if (st.slot == RelaySlot::Initiator) raise_epoch(st, epoch);

  if (!from) {
    if (t.left && !t.left->peer_heard) t.left->peer_heard = now;
    if (!t.send && !t.peer_relay) {
      if (t.relay_wait && t.relay_dark >= 3) t.relay_next = now;
      t.peer_relay = now;
      t.relay_dark = 0;
      wake();
    }
    if (!t.relay_rtt && t.relay_retries != 0) {
      t.relay_retries = 3;
      const Instant base = t.relay_retry_from.value_or(answered.sent);
      if (t.relay_next) t.relay_next = std::max(*t.relay_next, base + 15s);
    }
    t.relay_rtt = sample;
    st.relay_rtt_us.store(micros(sample));
    const auto missed = t.relay_unanswered;
    t.relay_unanswered = 0;
    c.relay_pongs_accepted.fetch_add(1, std::memory_order_relaxed);
    ZV_INFO(probing::kLogTarget, "path: резерв relay ответил",
            app::log::field("rtt_us", micros(sample)), app::log::field("missed_before", missed),
            app::log::field("pings_sent", c.relay_pings_sent.load()),
            app::log::field("pongs_accepted", c.relay_pongs_accepted.load()),
            app::log::field("peer_pings", c.relay_pings_received.load()),
            app::log::field("pongs_sent", c.relay_pongs_sent.load()));
    lk.unlock();
    c.pongs_accepted.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  note_direct_heard(st, pack_address(*from));
  if (auto* p = t.find(*from)) {
    settle_failure(*p, now, line_relay_time(st));
    bump(p->rx_pongs);
    const bool loss = std::any_of(t.pending.begin(), t.pending.end(), [&](const PendingPing& e) {
      return e.to.direct && same_address(*e.to.direct, p->addr) && e.sent < answered.sent &&
             (!p->last_answered || e.sent > *p->last_answered);
    });
    if (p->blocked_until && now >= *p->blocked_until && p->block_open) {
      p->block_open = false;
      const auto blocked =
          p->last_block
              ? std::chrono::duration_cast<std::chrono::seconds>(*p->blocked_until - *p->last_block)
                    .count()
              : 0;
      ZV_INFO(probing::kLogTarget, "path: блок антифлапа истёк — путь снова номинируется",
              app::log::text("addr", addr_text(p->addr)), app::log::field("blocked_s", blocked));
    }
    p->add_rtt(sample);
    p->streak = loss ? 1 : p->streak + 1;
    p->last_answered =
        p->last_answered ? std::max(*p->last_answered, answered.sent) : answered.sent;
    if (p->state == PathState::Failed && p->streak == 1) p->series_left = 2;

    const auto m = p->median_rtt();
    const auto r = t.relay_unanswered < 2 ? t.relay_rtt : std::nullopt;
    bool validate = p->state == PathState::Probing ||
                    (p->state == PathState::Failed && t.role == PathRole::Client);
    if (p->state == PathState::Failed && t.role == PathRole::Host) {
      const bool unblocked = !p->blocked_until || now >= *p->blocked_until;
      const bool rested = !p->failed_at || now >= *p->failed_at + (p->fast_return ? 1s : 5s);
      if (unblocked && p->streak >= 3 && rested) {
        validate = rtt_acceptable(m, r);
        if (!validate)
          ZV_DEBUG(probing::kLogTarget,
                   "path: возврат на прямой путь отложен — RTT при живом резерве relay",
                   app::log::text("addr", addr_text(p->addr)),
                   app::log::field("median_us", micros(m)),
                   app::log::field("relay_rtt_us", micros(t.relay_rtt)));
      }
    }
    if (validate) {
      p->state = PathState::Validated;
      p->sparse = false;
      const auto addr = p->addr;
      remember_validated_public(t, addr);
      ZV_INFO(probing::kLogTarget, "path: прямой путь подтверждён",
              app::log::text("addr", addr_text(addr)), app::log::field("rtt_us", micros(sample)));
      publish_validated(st, t.paths);
      p = t.find(addr);
    }
    if (t.send && same_address(*t.send, *from)) st.send_rtt_us.store(micros(m));
    if (st.slot == RelaySlot::Initiator && t.pending_active &&
        same_address(*t.pending_active, *from) && p->state == PathState::Validated) {
      t.pending_active.reset();
      t.executed_active_epoch = t.active_epoch;
      t.burst.reset();
      switch_send_path(st, *from, now, kReasonPeerActive);
    }
  }
  nominate_path(st, now);
  lk.unlock();
  c.pongs_accepted.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace zv::transport::path
