#include "zv/transport/path/path_table.hpp"

#include <algorithm>
#include <cstring>

#include "zv/transport/path/addr.hpp"

namespace zv::transport::path {

bool PathKind::operator==(const PathKind& o) const {
  if (direct.has_value() != o.direct.has_value()) return false;
  return !direct || same_address(*direct, *o.direct);
}

DirectPath DirectPath::make(const sockaddr_storage& addr, PathOrigin origin, Instant start,
                            std::uint8_t holds) {
  DirectPath p;
  p.addr = addr;
  p.origin = origin;
  p.state = PathState::Probing;
  p.started = start;
  p.not_before = start;
  p.sparse_until = start;
  p.holds = holds;
  return p;
}

void DirectPath::add_rtt(Duration sample) {
  rtt = sample;
  rtts[rtt_next] = sample;
  rtt_next = (rtt_next + 1) % rtts.size();
  if (rtt_n < rtts.size()) ++rtt_n;
  hist[hist_next] = sample;
  hist_next = (hist_next + 1) % hist.size();
  if (hist_n < hist.size()) ++hist_n;
}

std::optional<Duration> DirectPath::median_rtt() const {
  if (rtt_n == 0) return std::nullopt;
  std::array<Duration, 3> v{};
  std::copy_n(rtts.begin(), rtt_n, v.begin());
  std::sort(v.begin(), v.begin() + rtt_n);
  // Two samples have no middle one: their mean, rounded down to the nanosecond.
  if (rtt_n == 2) return Duration((v[0].count() + v[1].count()) / 2);
  return v[rtt_n / 2];
}

void Bucket::refill(Instant now) {
  if (now > last) {
    const double secs = std::chrono::duration<double>(now - last).count();
    tokens = std::min(rate, tokens + secs * rate);
    last = now;
  }
  tokens = std::min(tokens, rate);
}

bool Bucket::take(Instant now) {
  refill(now);
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

PathTable::PathTable(PathRole r, Instant now)
    : ping_bucket(Bucket::full(20, now)),
      pong_bucket(Bucket::full(50, now)),
      role(r),
      gen_started(now) {}

DirectPath* PathTable::find(const sockaddr_storage& addr) {
  for (auto& p : paths)
    if (same_address(p.addr, addr)) return &p;
  return nullptr;
}

const DirectPath* PathTable::find(const sockaddr_storage& addr) const {
  return const_cast<PathTable*>(this)->find(addr);
}

DirectPath* PathTable::add_path(DirectPath p, AddRefusal* why) {
  auto refuse = [&](AddRefusal r) -> DirectPath* {
    if (why) *why = r;
    return nullptr;
  };
  if (find(p.addr)) return refuse(AddRefusal::Duplicate);
  if (paths.size() >= kMaxPaths) return refuse(AddRefusal::TableFull);
  if (p.origin == PathOrigin::Prflx) {
    if (prflx >= kMaxPrflx) return refuse(AddRefusal::PrflxLimit);
    ++prflx;
  }
  paths.push_back(std::move(p));
  return &paths.back();
}

bool PathTable::remove_path(const sockaddr_storage& addr) {
  auto it = std::find_if(paths.begin(), paths.end(),
                         [&](const DirectPath& p) { return same_address(p.addr, addr); });
  if (it == paths.end()) return false;
  paths.erase(it);
  return true;
}

void PathTable::push_pending(PendingPing p) {
  if (pending.size() >= kMaxPending)
    pending.erase(pending.begin(), pending.begin() + (pending.size() - kMaxPending + 1));
  pending.push_back(std::move(p));
}

std::optional<PendingPing> PathTable::take_pending(const TxId& id) {
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const PendingPing& p) { return p.tx_id == id; });
  if (it == pending.end()) return std::nullopt;
  PendingPing out = std::move(*it);
  pending.erase(it);
  return out;
}

std::vector<PendingPing> PathTable::expire_pending(Instant now) {
  std::vector<PendingPing> gone;
  auto keep = std::stable_partition(pending.begin(), pending.end(), [&](const PendingPing& p) {
    return !(now - p.sent > kPendingLife);
  });
  gone.assign(std::make_move_iterator(keep), std::make_move_iterator(pending.end()));
  pending.erase(keep, pending.end());
  return gone;
}

bool PathTable::admit_ping(const TxId& id, Instant now, ReplayRefusal* why) {
  while (!replay.empty() && now - replay.front().second >= kReplayLife) replay.pop_front();
  auto refuse = [&](ReplayRefusal r) {
    if (why) *why = r;
    return false;
  };
  if (replay.contains(id)) return refuse(ReplayRefusal::Replayed);
  if (!replay.push_back(id, now)) return refuse(ReplayRefusal::WindowFull);
  return true;
}

void PathTable::note_validated_public(const sockaddr_storage& addr) {
  for (const auto& a : validated_public)
    if (same_address(a, addr)) return;
  if (validated_public.size() >= kMaxValidatedPublic)
    validated_public.erase(validated_public.begin());
  validated_public.push_back(addr);
}

}  // namespace zv::transport::path
