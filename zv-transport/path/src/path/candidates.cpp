#include "zv/transport/path/candidates.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/address_class.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/probe_schedule.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/session_io.hpp"

namespace zv::transport::path {

using namespace std::chrono_literals;
using probing::addr_text;

namespace {

constexpr const char* kCandTarget = "zv_transport::path::candidates";
constexpr Duration kGenSpacing = 1s;
constexpr Duration kRetryAfter = 45s;
constexpr Duration kMaxPeerLag = 2s;

std::int64_t gen_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Not 0.0.0.0, not 255.255.255.255 and not multicast; loopback as asked.
bool plausible_ipv4(std::uint32_t ip, bool refuse_loopback) {
  if (ip == 0 || ip == 0xFFFFFFFFu || (ip >> 28) == 0xE) return false;
  return !(refuse_loopback && (ip >> 24) == 127);
}

bool same_opt(const std::optional<sockaddr_storage>& a, const std::optional<sockaddr_storage>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_address(*a, *b);
}

sockaddr_storage v4(std::uint32_t ip, std::uint16_t port) {
  return ipv4_address(static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                      static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip), port);
}

std::uint16_t cand_port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

bool list_differs(const std::vector<LocalCandidate>& a, const std::vector<LocalCandidate>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_address(a[i].addr, b[i].addr) || a[i].prio != b[i].prio || a[i].kind != b[i].kind)
      return true;
  return false;
}

std::optional<sockaddr_storage> first_public(const std::vector<sockaddr_storage>& addrs) {
  for (const auto& a : addrs)
    if (is_public_addr(a)) return a;
  return std::nullopt;
}

}  // namespace

std::optional<MappedCandidate> mapped_candidate(const sockaddr_storage& external,
                                                const std::optional<sockaddr_storage>& observed) {
  if (external.ss_family != AF_INET) return std::nullopt;
  const auto ext = ipv4_of(external);
  if (!ext) return std::nullopt;
  std::uint32_t ip = *ext;
  const bool priv = is_private_ipv4(ip);
  if (priv) {
    if (!observed || observed->ss_family != AF_INET) return std::nullopt;
    const auto obs = ipv4_of(*observed);
    if (!obs || is_private_ipv4(*obs)) return std::nullopt;
    ip = *obs;
  }
  const auto port = cand_port(external);
  if (port == 0 || !is_usable_ipv4(ip)) return std::nullopt;
  return MappedCandidate{v4(ip, port), priv ? kPrioMappedPrivate : kPrioSrflx};
}

CandidateExchange::CandidateExchange(std::shared_ptr<RelayState> state, ExchangeSources sources,
                                     std::uint16_t local_port)
    : st_(std::move(state)), src_(std::move(sources)), local_port_(local_port) {
  if (src_.gather) {
    if (auto g = src_.gather(local_port_)) host_cands_ = std::move(*g);
  }
  swaps_seen_ = st_->swaps.load();
}

void CandidateExchange::set_port_mapping(std::function<std::optional<PortMappingView>()> latest) {
  port_mapping_ = std::move(latest);
}

Duration CandidateExchange::lag_rtt() const {
  const Duration quic = src_.connection_rtt ? src_.connection_rtt() : Duration{0};
  const Duration relay = std::chrono::microseconds(st_->relay_rtt_us.load());
  return std::max(quic, relay);
}

std::optional<proto::PathCandidates> CandidateExchange::build_path_candidates(
    std::uint64_t features, Instant now) {
  if (!(features & kFeaturePathCandidates)) return std::nullopt;
  apply_pending_generation(now);
  if (const auto swaps = st_->swaps.load(); swaps != swaps_seen_) {
    swaps_seen_ = swaps;
    if (const auto io = st_->io.lock()) {
      if (const auto sock = io->current()) {
        if (const auto local = sock->local_address(); local && cand_port(*local) != 0)
          local_port_ = cand_port(*local);
      }
    }
  }
  const auto observed = st_->observed.get();
  std::optional<MappedCandidate> mapped;
  if (port_mapping_) {
    if (const auto m = port_mapping_(); m && m->internal_port == local_port_)
      mapped = mapped_candidate(m->external, observed);
  }
  const std::optional<sockaddr_storage> mapped_addr =
      mapped ? std::optional(mapped->addr) : std::nullopt;

  if (!last_sent_at_) {
    const auto key = src_.export_key ? src_.export_key() : std::nullopt;
    if (!key) return std::nullopt;
    key_ = *key;
    install_path_key(key_, now);
  } else {
    const std::uint8_t taken = st_->regather.exchange(0);
    const std::uint8_t level = std::max(regather_held_, taken);
    regather_held_ = level;
    if (now < *last_sent_at_ || now - *last_sent_at_ < kGenSpacing) return std::nullopt;
    const bool changed =
        !same_opt(observed, last_observed_) || !same_opt(mapped_addr, last_mapped_);
    if (level == 0) {
      if (!changed) return std::nullopt;
    } else {
      regather_held_ = 0;
      auto g = src_.gather ? src_.gather(local_port_)
                           : std::expected<std::vector<LocalCandidate>, std::error_code>{};
      bool different;
      if (!g) {
        different = level >= 2 || !host_cands_.empty();
        host_cands_.clear();
      } else {
        different = level >= 2 || list_differs(host_cands_, *g);
        host_cands_ = std::move(*g);
      }
      if (!changed && !different) return std::nullopt;
    }
  }

  std::vector<LocalCandidate> list = host_cands_;
  if (mapped) list.push_back({mapped->addr, mapped->prio, CandidateKind::Srflx});
  if (observed && observed->ss_family == AF_INET) {
    const auto ip = ipv4_of(*observed);
    if (ip && cand_port(*observed) != 0 && plausible_ipv4(*ip, true))
      list.push_back({*observed, kPrioSrflx, CandidateKind::Srflx});
  }
  std::stable_sort(list.begin(), list.end(), [](const LocalCandidate& a, const LocalCandidate& b) {
    return a.prio > b.prio;
  });
  std::vector<LocalCandidate> unique;
  for (const auto& c : list) {
    auto it = std::find_if(unique.begin(), unique.end(),
                           [&](const LocalCandidate& u) { return same_address(u.addr, c.addr); });
    if (it == unique.end()) {
      unique.push_back(c);
    } else if (c.kind == CandidateKind::Host) {
      it->kind = CandidateKind::Host;
    }
  }
  if (unique.size() > kMaxCandidates) unique.resize(kMaxCandidates);

  if (gen_ == 0) {
    std::lock_guard lk(st_->paths_mu);
    st_->paths.await_apply =
        st_->slot == RelaySlot::Initiator || (features & kFeatureHostAwaitsApply) != 0;
  }
  if (gen_ == 0xFFFFFFFFu) return std::nullopt;
  ++gen_;
  last_sent_at_ = now;
  last_observed_ = observed;
  last_mapped_ = mapped_addr;

  std::vector<sockaddr_storage> addrs;
  for (const auto& c : unique) addrs.push_back(c.addr);
  announce_own_generation(addrs, lag_rtt());

  proto::PathCandidates msg;
  msg.gen = gen_;
  msg.port_mapped = mapped.has_value();
  for (const auto& c : unique) {
    const auto ip = ipv4_of(c.addr).value_or(0);
    proto::PathCandidate pc;
    pc.kind = static_cast<std::int32_t>(c.kind);
    pc.ip = {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
             static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
    pc.port = cand_port(c.addr);
    pc.prio = c.prio;
    msg.cands.push_back(std::move(pc));
  }
  return msg;
}

void CandidateExchange::send_path_candidates(std::uint64_t features, Instant now) {
  const auto msg = build_path_candidates(features, now);
  if (msg && src_.control) src_.control(*msg);
}

void CandidateExchange::install_path_key(const PathKey& key, Instant now) {
  bool start = false;
  {
    std::lock_guard lk(st_->paths_mu);
    auto& t = st_->paths;
    t.key = key;
    if (!t.relay_next) {
      t.relay_next = now;
      if (t.gen == 0) t.gen_started = now;
    }
    start = !t.prober && st_->close_reason.load() == kRelayOpen;
  }
  // The starter keeps the task's handle in the table under the table's own lock, so it runs
  // after this one is released; it starts none when a task already runs.
  if (start) {
    const bool started = src_.start_path_task && src_.start_path_task(st_);
    if (!started)
      ZV_WARN(probing::kLogTarget,
              "path: нет асинхронной среды выполнения — PING по прямым путям не отправляются");
  }
  // From now on the socket takes probes and the QUIC datagrams of validated direct sources;
  // before, every datagram from outside the relay is dropped.
  st_->direct_enabled.store(true, std::memory_order_release);
}

void CandidateExchange::announce_own_generation(const std::vector<sockaddr_storage>& addrs,
                                                Duration lag) {
  std::vector<sockaddr_storage> cands;
  {
    std::lock_guard lk(st_->paths_mu);
    cands = st_->paths.cands;
  }
  const auto pub = first_public(cands);
  const auto route = pub && src_.tun_route ? src_.tun_route(*pub) : std::nullopt;
  const Instant now = st_->now();
  std::size_t count = 0;
  Duration start{0};
  bool tun = false;
  {
    std::lock_guard lk(st_->paths_mu);
    auto& t = st_->paths;
    if (route.has_value() != t.tun) {
      log_tun_route(route, t.tun);
      t.tun = route.has_value();
    }
    tun = t.tun;
    // Our public mapping times the paths that waited for it after the peer's lag.
    count = set_own_public(t, std::any_of(addrs.begin(), addrs.end(), is_public_addr), lag, now);
    start = std::min<Duration>(lag, std::chrono::seconds(2)) +
            (tun ? std::chrono::milliseconds(50) : std::chrono::milliseconds(150));
  }
  if (count > 0)
    ZV_INFO(probing::kLogTarget,
            "path: наше поколение с публичным кандидатом отправлено — пробы после открытия пира",
            app::log::field("paths", count), app::log::field("peer_lag_ms", gen_ms(lag)),
            app::log::field("start_ms", gen_ms(start)), app::log::field("tun", tun));
}

void CandidateExchange::handle_path_candidates(std::uint64_t features,
                                               const proto::PathCandidates& msg, Instant now) {
  if (!(features & kFeaturePathCandidates) || !last_sent_at_ || msg.gen <= applied_gen_ ||
      (pending_ && pending_->gen >= msg.gen)) {
    ZV_WARN(kCandTarget, "path: поколение кандидатов проигнорировано",
            app::log::field("gen", msg.gen));
    return;
  }
  PeerGeneration g;
  g.gen = msg.gen;
  g.port_mapped = msg.port_mapped;
  std::vector<std::pair<std::uint32_t, std::pair<sockaddr_storage, CandidateKind>>> kept;
  const std::size_t n = std::min(msg.cands.size(), kMaxCandidates);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = msg.cands[i];
    if ((c.kind != 1 && c.kind != 2) || c.ip.size() != 4 || c.port == 0 || c.port > 65535) continue;
    const std::uint32_t ip = (std::uint32_t{c.ip[0]} << 24) | (std::uint32_t{c.ip[1]} << 16) |
                             (std::uint32_t{c.ip[2]} << 8) | c.ip[3];
    if (!plausible_ipv4(ip, true)) continue;
    kept.push_back(
        {c.prio, {v4(ip, static_cast<std::uint16_t>(c.port)), static_cast<CandidateKind>(c.kind)}});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& k : kept) g.cands.push_back(k.second);
  pending_ = std::move(g);
  if (!queued_at_) queued_at_ = now;
  apply_pending_generation(now);
}

void CandidateExchange::apply_pending_generation(Instant now) {
  if (last_applied_at_ && (now < *last_applied_at_ || now - *last_applied_at_ < kGenSpacing))
    return;
  if (!pending_) return;
  const PeerGeneration g = std::move(*pending_);
  pending_.reset();
  const Duration rtt = lag_rtt();
  Duration lag{0};
  if (last_sent_at_ && *last_sent_at_ + rtt > now) lag = *last_sent_at_ + rtt - now;
  ZV_INFO(kCandTarget, "path: задержка применения поколения пира", app::log::field("gen", g.gen),
          app::log::field("own_sent_ago_ms", last_sent_at_ ? gen_ms(now - *last_sent_at_) : -1),
          app::log::field("queued_ms", queued_at_ ? gen_ms(now - *queued_at_) : -1),
          app::log::field("rtt_ms", gen_ms(rtt)), app::log::field("peer_lag_ms", gen_ms(lag)));
  queued_at_.reset();
  apply_peer_generation(g, lag, now);
  applied_gen_ = g.gen;
  last_applied_at_ = now;
}

bool CandidateExchange::apply_peer_generation(const PeerGeneration& g, Duration lag, Instant now) {
  std::vector<sockaddr_storage> listed;
  for (const auto& c : g.cands) listed.push_back(c.first);
  const auto pub = first_public(listed);
  const auto route = pub && src_.tun_route ? src_.tun_route(*pub) : std::nullopt;

  std::unique_lock lk(st_->paths_mu);
  auto& t = st_->paths;
  const bool old_tun = t.tun;
  t.tun = route.has_value();
  if (g.gen <= t.gen || !t.key) {
    t.tun = old_tun;
    return false;
  }
  const bool first = t.gen == 0;
  t.peer_lag = std::min(lag, kMaxPeerLag);
  t.retry_at = now + kRetryAfter;
  t.left.reset();
  t.gen = g.gen;
  t.gen_started = now;
  t.renominated = false;
  if (!first) t.prflx = 0;

  t.cands.clear();
  for (const auto& [addr, kind] : g.cands) {
    const auto ip = ipv4_of(addr);
    if (!ip || cand_port(addr) == 0 || !plausible_ipv4(*ip, false)) continue;
    if (std::any_of(t.cands.begin(), t.cands.end(),
                    [&](const sockaddr_storage& c) { return same_address(c, addr); }))
      continue;
    t.cands.push_back(addr);
    if (t.cands.size() == kMaxCandidates) break;
  }

  std::vector<DirectPath> old = std::move(t.paths);
  t.paths.clear();
  for (const auto& addr : t.cands) {
    auto it = std::find_if(old.begin(), old.end(),
                           [&](const DirectPath& p) { return same_address(p.addr, addr); });
    const bool reusable = it != old.end() && !(it->state == PathState::Probing && it->sparse) &&
                          !(it->state == PathState::Failed && is_public_addr(it->addr));
    if (reusable) {
      DirectPath p = std::move(*it);
      old.erase(it);
      p.origin = PathOrigin::Candidate;
      p.block_open = false;
      p.blocked_until.reset();
      p.fail_times = {};
      p.unsettled.reset();
      if (!first) p.ping_seen = false;
      t.paths.push_back(std::move(p));
      continue;
    }
    auto [p, opening] = new_direct_path(t, addr, now);
    p.opening = opening;
    if (it != old.end()) {
      p.blocks = it->blocks;
      p.last_block = it->last_block;
    }
    p.blocked_until.reset();
    p.block_open = false;
    p.fail_times = {};
    p.unsettled.reset();
    t.paths.push_back(std::move(p));
  }
  if (first) {
    for (auto& p : old)
      if (p.origin == PathOrigin::Prflx && t.paths.size() < PathTable::kMaxPaths && !t.find(p.addr))
        t.paths.push_back(std::move(p));
  }
  if (t.pending_active && !t.find(*t.pending_active)) t.pending_active.reset();
  log_tun_route(route, old_tun);

  Duration hold{0};
  for (const auto& p : t.paths)
    if (p.started > now) hold = std::max<Duration>(hold, p.started - now);
  std::string listed_text;
  for (const auto& [addr, kind] : g.cands) {
    if (!listed_text.empty()) listed_text += ", ";
    listed_text += addr_text(addr) + (kind == CandidateKind::Host ? " host" : " srflx");
  }
  ZV_INFO(probing::kLogTarget, "path: поколение пира применено", app::log::field("gen", g.gen),
          app::log::field("port_mapped", g.port_mapped), app::log::text("cands", listed_text),
          app::log::field("hold_ms", gen_ms(hold)));

  publish_validated(*st_, t.paths);
  if (t.send && !t.find(*t.send)) fall_back_to_relay(*st_, now, kReasonGeneration);
  nominate_path(*st_, now);
  if (t.role == PathRole::Host) t.await_apply = false;
  lk.unlock();
  st_->path_wake.notify_waiters();
  return true;
}

}  // namespace zv::transport::path
