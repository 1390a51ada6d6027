#include "zv/transport/path/relay_state.hpp"

namespace zv::transport::path {

RelayState::RelayState(const sockaddr_storage& relay_addr, RelaySlot s, std::uint32_t tag,
                       std::uint32_t kbps, bool bound, std::weak_ptr<SessionIo> session_io,
                       std::function<Instant()> clock_fn)
    : relay(relay_addr),
      slot(s),
      session_tag(tag),
      max_kbps(kbps),
      peer_bound(bound),
      io(std::move(session_io)),
      paths(s == RelaySlot::Host ? PathRole::Host : PathRole::Client,
            clock_fn ? clock_fn() : Clock::now()) {
  if (clock_fn) clock = std::move(clock_fn);
  clock_start = clock();
  paths.gen_started = clock_start;
  paths.ping_bucket.last = clock_start;
  paths.pong_bucket.last = clock_start;
}

std::uint64_t RelayState::ms_at(Instant t) const {
  if (t <= clock_start) return 0;
  const auto d = t - clock_start;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count();
  const auto secs = static_cast<std::uint64_t>(s.count());
  const std::uint64_t cap = kUnset - 1;
  if (secs > (cap - 999) / 1000) return cap;
  return secs * 1000 + static_cast<std::uint64_t>(ns) / 1'000'000u;
}

std::uint64_t RelayState::now_ms() const {
  return ms_at(now());
}

bool RelayState::gate_enter() {
  const auto prev = io_gate.fetch_add(1, std::memory_order_acq_rel);
  if (prev & kGateHeld) {
    io_gate.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void RelayState::gate_leave() {
  io_gate.fetch_sub(1, std::memory_order_acq_rel);
}

bool RelayState::accepts_direct(PackedAddr a) const {
  if (a == 0) return false;
  for (const auto& v : validated)
    if (v.load(std::memory_order_acquire) == a) return true;
  return failed_open.load(std::memory_order_acquire) == a;
}

std::shared_ptr<RelayState> new_relay_state(const sockaddr_storage& relay, RelaySlot slot,
                                            std::uint32_t session_tag, std::uint32_t max_kbps,
                                            bool peer_bound, std::weak_ptr<SessionIo> io,
                                            std::function<Instant()> clock) {
  return std::make_shared<RelayState>(relay, slot, session_tag, max_kbps, peer_bound, std::move(io),
                                      std::move(clock));
}

}  // namespace zv::transport::path
