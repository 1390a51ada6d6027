#pragma once
// The congestion-controller hooks of a QUIC connection and the factory that builds one
// controller per connection (installed in `TransportSettings::congestion_controller`).
//
// The QUIC library here runs a fixed built-in controller (BBR) and cannot take ours in
// its place. The endpoint therefore feeds a connection's controller from what the
// library reports: every packet sent, every acknowledgement batch, every lost packet and
// the library's own window. A controller observes and reports; the library's window is
// the one that actually limits sending.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zv::transport {

using CcClock = std::chrono::steady_clock;

// The connection's round-trip estimator at the time of an acknowledgement. Before the
// first sample `smoothed` is absent and `latest` and `min` hold the initial estimate.
struct RttEstimate {
  CcClock::duration latest{}, min{};
  std::optional<CcClock::duration> smoothed;
};

struct WindowMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  std::optional<std::uint64_t> pacing_rate;  // bytes per second
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;
  // A packet that counts towards bytes in flight left; `last_packet_number` is its number.
  virtual void packet_sent(CcClock::time_point now, std::uint64_t bytes,
                           std::uint64_t last_packet_number) = 0;
  // One packet of an acknowledgement batch, sent at `sent`.
  virtual void packet_acked(CcClock::time_point now, CcClock::time_point sent, std::uint64_t bytes,
                            bool app_limited, const RttEstimate& rtt) = 0;
  virtual void ack_batch_end(CcClock::time_point now, std::uint64_t in_flight, bool app_limited,
                             std::uint64_t largest_acked) = 0;
  // Packets declared lost, the latest of them sent at `sent`.
  virtual void congestion_event(CcClock::time_point now, CcClock::time_point sent, bool persistent,
                                std::uint64_t lost_bytes) = 0;
  virtual void mtu_changed(std::uint16_t mtu) = 0;
  virtual std::uint64_t current_window() const = 0;
  virtual WindowMetrics window_metrics() const = 0;
  virtual std::unique_ptr<CongestionController> duplicate() const = 0;
  virtual std::uint64_t start_window() const = 0;

  // The window the library's own controller chose, reported after each batch of events.
  virtual void library_window(const WindowMetrics&) {}
  // Whether the per-packet hooks are wanted; a connection whose controller declines
  // them is not watched packet by packet at all.
  virtual bool observes_packets() const { return true; }
};

class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  // One new controller for a connection created at `now` on a path with this MTU.
  virtual std::unique_ptr<CongestionController> build(CcClock::time_point now,
                                                      std::uint16_t mtu) const = 0;
};

// The library's BBR as configured for session connections.
struct BbrConfig {
  std::uint64_t initial_window = 240'000;
};

// The library's own controller as seen from outside: its window is what the library last
// reported, its start window the configured one. The per-packet hooks change nothing.
// The window may be read from any thread.
class LibraryController final : public CongestionController {
 public:
  explicit LibraryController(std::shared_ptr<const BbrConfig> config);

  void packet_sent(CcClock::time_point, std::uint64_t, std::uint64_t) override {}
  void packet_acked(CcClock::time_point, CcClock::time_point, std::uint64_t, bool,
                    const RttEstimate&) override {}
  void ack_batch_end(CcClock::time_point, std::uint64_t, bool, std::uint64_t) override {}
  void congestion_event(CcClock::time_point, CcClock::time_point, bool, std::uint64_t) override {}
  void mtu_changed(std::uint16_t) override {}
  std::uint64_t current_window() const override;
  WindowMetrics window_metrics() const override;
  std::unique_ptr<CongestionController> duplicate() const override;
  std::uint64_t start_window() const override { return config_->initial_window; }
  void library_window(const WindowMetrics& m) override;

  const std::shared_ptr<const BbrConfig>& config() const { return config_; }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::shared_ptr<const BbrConfig> config_;
  std::atomic<std::uint64_t> window_, ssthresh_{kNone}, pacing_{kNone};
};

class LibraryControllerFactory final : public CongestionControllerFactory {
 public:
  explicit LibraryControllerFactory(std::shared_ptr<const BbrConfig> config);
  std::unique_ptr<CongestionController> build(CcClock::time_point now,
                                              std::uint16_t mtu) const override;
  const std::shared_ptr<const BbrConfig>& config() const { return config_; }

 private:
  std::shared_ptr<const BbrConfig> config_;
};

}  // namespace zv::transport
