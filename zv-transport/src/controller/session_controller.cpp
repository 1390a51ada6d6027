#include "zv/transport/session_controller.hpp"

namespace zv::transport {

SessionController::SessionController(std::shared_ptr<const BbrConfig> bbr, std::uint16_t mtu, TracedLimiterState limiter,
                                     std::chrono::steady_clock::time_point created,
                                     std::chrono::steady_clock::duration duration, std::uint64_t seed)
    : bbr_(std::move(bbr)), mtu_(mtu), limiter_(std::move(limiter)), created_(created), duration_(duration), rng_(seed) {}

void SessionController::on_packets_sent(std::size_t packets, std::size_t bytes, quic::Clock::time_point) {
  packets_.fetch_add(packets, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void SessionController::on_path_stats(const quic::PathStats& stats, quic::Clock::time_point) {
  std::lock_guard lk(mu_);
  last_ = stats;
}

void SessionController::on_congestion_event(quic::Clock::time_point) {
  congestion_events_.fetch_add(1, std::memory_order_relaxed);
}

void SessionController::on_datagram_lost(std::uint64_t) { lost_.fetch_add(1, std::memory_order_relaxed); }

SessionController::Snapshot SessionController::snapshot() const {
  Snapshot s;
  s.packets_sent = packets_.load(std::memory_order_relaxed);
  s.bytes_sent = bytes_.load(std::memory_order_relaxed);
  s.congestion_events = congestion_events_.load(std::memory_order_relaxed);
  s.datagrams_lost = lost_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  s.cwnd = last_.cwnd;
  s.bytes_in_flight = last_.bytes_in_flight;
  s.smoothed_rtt = last_.smoothed_rtt;
  s.min_rtt = last_.min_rtt;
  return s;
}

SessionControllerFactory::SessionControllerFactory(std::shared_ptr<const BbrConfig> bbr,
                                                   std::chrono::steady_clock::duration duration)
    : bbr_(std::move(bbr)), duration_(duration) {}

std::shared_ptr<SessionController> SessionControllerFactory::build(std::chrono::steady_clock::time_point now,
                                                                   std::uint16_t mtu) const {
  // Each controller gets its own random generator, seeded from the building thread's.
  thread_local std::mt19937_64 seeder{std::random_device{}()};
  return std::make_shared<SessionController>(bbr_, mtu, new_traced_limiter_state(now), now, duration_, seeder());
}

}  // namespace zv::transport
