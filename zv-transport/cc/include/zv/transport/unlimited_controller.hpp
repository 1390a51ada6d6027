#pragma once
// The congestion controller of relay legs: it never limits sending. Every hook returns at
// once and the window is a constant 2^40 bytes, so the engine does not even watch a leg's
// packets for it.

#include "zv/transport/congestion_controller.hpp"

namespace zv::transport {

class UnlimitedController final : public CongestionController {
 public:
  static constexpr std::uint64_t kWindow = 1ull << 40;

  void packet_sent(CcClock::time_point, std::uint64_t, std::uint64_t) override {}
  void packet_acked(CcClock::time_point, CcClock::time_point, std::uint64_t, bool,
                    const RttEstimate&) override {}
  void ack_batch_end(CcClock::time_point, std::uint64_t, bool, std::uint64_t) override {}
  void congestion_event(CcClock::time_point, CcClock::time_point, bool, std::uint64_t) override {}
  void mtu_changed(std::uint16_t) override {}
  std::uint64_t current_window() const override { return kWindow; }
  WindowMetrics window_metrics() const override {
    return WindowMetrics{kWindow, std::nullopt, std::nullopt};
  }
  std::unique_ptr<CongestionController> duplicate() const override {
    return std::make_unique<UnlimitedController>();
  }
  std::uint64_t start_window() const override { return kWindow; }
  bool observes_packets() const override { return false; }
};

class UnlimitedControllerFactory final : public CongestionControllerFactory {
 public:
  std::unique_ptr<CongestionController> build(CcClock::time_point, std::uint16_t) const override {
    return std::make_unique<UnlimitedController>();
  }
};

}  // namespace zv::transport
