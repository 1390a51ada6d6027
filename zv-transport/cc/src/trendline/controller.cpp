/*
 * Holds the parts shared by the rate controllers: enum names for output, rate and byte
 * conversions, the counters of the fixed-rate controller, and the factory that builds a controller
 * from a numeric kind. cc_mode_for turns settings into such a kind, and new_cc_estimator takes it
 * from there.
 */
#include <cmath>
#include <limits>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"
#include "zv/transport/cc/rate_controller.hpp"

namespace zv::transport::cc {

using detail::u128;

std::string_view to_string(BandwidthUsage u) {
  switch (u) {
    case BandwidthUsage::Normal:
      return "Normal";
    case BandwidthUsage::Overuse:
      return "Overuse";
    case BandwidthUsage::Underuse:
      return "Underuse";
  }
  return "Normal";
}

std::string_view to_string(RateControlState a) {
  switch (a) {
    case RateControlState::Increase:
      return "Increase";
    case RateControlState::Hold:
      return "Hold";
    case RateControlState::Decrease:
      return "Decrease";
  }
  return "Hold";
}

std::string_view to_string(DecreaseReason r) {
  switch (r) {
    case DecreaseReason::Edge:
      return "Edge";
    case DecreaseReason::OverQueue:
      return "OverQueue";
    case DecreaseReason::Loss:
      return "Loss";
    case DecreaseReason::Ecn:
      return "Ecn";
  }
  return "Edge";
}

// Infinity gives 0 like NaN and negatives, not the maximum; finite values too large for 32 bits
// are clamped, and the rest lose their fraction.
std::uint32_t rate_to_u32(double bps) {
  if (!std::isfinite(bps) || bps <= 0) return 0;
  if (bps >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(bps);
}

// Bits per second times nanoseconds, divided by 8,000,000,000: 1,000,000 bit/s over 20 ms is 2,500
// bytes. A negative duration counts as 0, and the product is 128 bits wide because it can exceed
// 64.
std::uint64_t bytes_for(std::uint32_t rate_bps, Duration elapsed) {
  const auto ns = elapsed.count() < 0 ? 0 : static_cast<u128>(elapsed.count());
  const u128 prod = static_cast<u128>(rate_bps) * ns;
  return static_cast<std::uint64_t>(prod / 8'000'000'000u);
}

void FixedRateController::on_packet_sent(std::uint32_t, std::uint64_t size, MonoNs) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (packets_sent_ != kMax) ++packets_sent_;
  // Compares the room left before adding, so the counter stops at its maximum instead of wrapping.
  bytes_sent_ = (kMax - bytes_sent_ < size) ? kMax : bytes_sent_ + size;
}

void FixedRateController::on_feedback(const FeedbackReport& report) {
  last_rtt_ = report.rtt;
  last_jitter_ = report.jitter;
}

// A fixed controller is returned with 0 beside it, the estimator with the start rate. Any kind
// other than Fixed builds an estimator, with the noise probe on for GccMinNoiseProbe alone.
std::pair<std::unique_ptr<RateController>, std::uint32_t> new_cc_estimator(std::uint8_t kind,
                                                                           std::uint32_t rate_bps,
                                                                           LogSink log) {
  if (kind == static_cast<std::uint8_t>(RateControllerKind::Fixed)) {
    return {std::make_unique<FixedRateController>(rate_bps), 0};
  }
  auto est = std::make_unique<GccEstimator>(GccParams::for_rate(rate_bps), std::move(log));
  est->set_noise_probe(kind == static_cast<std::uint8_t>(RateControllerKind::GccMinNoiseProbe));
  return {std::move(est), rate_bps};
}

std::uint8_t cc_mode_for(const CcSettings& s) {
  if (s.cc == "fixed") return static_cast<std::uint8_t>(RateControllerKind::Fixed);
  return s.noise_probe ? 1 : 0;
}

}  // namespace zv::transport::cc
