#pragma once
// The congestion controller of a session connection. The QUIC library runs its own BBR;
// the session controller watches it from the write loop (packets and bytes sent), from
// the connection statistics after each read (RTT, window, bytes in flight, congestion
// events) and from lost datagrams, and the media pacer decides the media rate from that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "zv/transport/limiter_trace.hpp"
#include "zv/transport/quic.hpp"

namespace zv::transport {

struct BbrConfig {
  std::uint64_t initial_window = 240'000;
};

class SessionController final : public quic::ConnectionObserver {
 public:
  SessionController(std::shared_ptr<const BbrConfig> bbr, std::uint16_t mtu, TracedLimiterState limiter,
                    std::chrono::steady_clock::time_point created, std::chrono::steady_clock::duration duration,
                    std::uint64_t seed);

  void on_packets_sent(std::size_t packets, std::size_t bytes, quic::Clock::time_point now) override;
  void on_path_stats(const quic::PathStats& stats, quic::Clock::time_point now) override;
  void on_congestion_event(quic::Clock::time_point recovery_start) override;
  void on_datagram_lost(std::uint64_t datagram_id) override;

  struct Snapshot {
    std::uint64_t packets_sent = 0, bytes_sent = 0, congestion_events = 0, datagrams_lost = 0;
    std::uint64_t cwnd = 0, bytes_in_flight = 0;
    quic::Clock::duration smoothed_rtt{}, min_rtt{};
  };
  Snapshot snapshot() const;

  const TracedLimiterState& limiter() const { return limiter_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  std::chrono::steady_clock::duration duration() const { return duration_; }
  const std::shared_ptr<const BbrConfig>& bbr() const { return bbr_; }
  std::uint16_t mtu() const { return mtu_; }

 private:
  std::shared_ptr<const BbrConfig> bbr_;
  std::uint16_t mtu_;
  TracedLimiterState limiter_;
  std::chrono::steady_clock::time_point created_;
  std::chrono::steady_clock::duration duration_;
  std::mt19937_64 rng_;
  std::atomic<std::uint64_t> packets_{0}, bytes_{0}, congestion_events_{0}, lost_{0};
  mutable std::mutex mu_;
  quic::PathStats last_{};
};

class SessionControllerFactory {
 public:
  explicit SessionControllerFactory(std::shared_ptr<const BbrConfig> bbr,
                                    std::chrono::steady_clock::duration duration = std::chrono::seconds(1));
  std::shared_ptr<SessionController> build(std::chrono::steady_clock::time_point now, std::uint16_t mtu) const;
  const std::shared_ptr<const BbrConfig>& bbr_config() const { return bbr_; }
  std::chrono::steady_clock::duration duration() const { return duration_; }

 private:
  std::shared_ptr<const BbrConfig> bbr_;
  std::chrono::steady_clock::duration duration_;
};

}  // namespace zv::transport
