#pragma once
// Per-session congestion controller interface and the constant-rate controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::transport::cc {

/// Host monotonic time in nanoseconds.
using MonoNs = std::uint64_t;
using Duration = std::chrono::nanoseconds;

/// One decoded CcFeedback report as the controller consumes it.
struct FeedbackReport {
  struct Received {
    std::uint32_t seq = 0;
    MonoNs arrival = 0;
  };
  std::vector<Received> received;   // block and entry order
  std::vector<std::uint32_t> lost;  // reported missing
  Duration rtt{0};
  Duration jitter{0};
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
  bool path_reset = false;
};

enum class BandwidthUsage : std::uint8_t { Normal = 0, Overuse = 1, Underuse = 2 };
enum class RateControlState : std::uint8_t { Increase = 0, Hold = 1, Decrease = 2 };
enum class DecreaseReason : std::uint8_t { Edge, OverQueue, Loss, Ecn };

std::string_view to_string(BandwidthUsage u);
std::string_view to_string(RateControlState a);
std::string_view to_string(DecreaseReason r);

/// The estimator's state for logs and quality hints.
struct EstimatorSnapshot {
  std::optional<MonoNs> stall_test_sent_at;
  Duration rtt{0}, jitter{0}, queue{0}, standing_queue{0}, rtt_noise{0}, owd_noise{0};
  Duration confirmed_queue{0}, confirmed_rtt_term{0}, confirmed_owd_term{0}, guard_queue{0};
  std::optional<Duration> jitter_stall_age;
  double trend_ms = 0, threshold_ms = 0, loss = 0, threshold_eff_ms = 0;
  std::uint64_t feedback = 0, decreases = 0, ecn_ce = 0, silence_guarded = 0, jitter_guarded = 0;
  std::uint64_t arrival_gaps = 0, gap_excused = 0, gaps_withdrawn = 0, drain_refuted = 0,
                drain_verified = 0;
  std::uint64_t ignored_self_dropped = 0, ignored_in_flight = 0, young_counted = 0;
  double loss_window = 0, loss_window_pre_repair = 0, loss_pre_repair = 0;
  std::uint32_t estimate_bps = 0, noise_samples = 0, recv_rate_bps = 0;
  BandwidthUsage usage = BandwidthUsage::Normal;
  RateControlState action = RateControlState::Hold;
};

/// Rate conversion used at every interface: NaN, infinite, zero or negative gives 0,
/// 4294967295 and above saturate, anything else is truncated toward zero.
std::uint32_t rate_to_u32(double bps);

/// floor(rate × elapsed / 8e9) with a 128-bit product, cut to 64 bits.
std::uint64_t bytes_for(std::uint32_t rate_bps, Duration elapsed);

// ---- structured log records (the transport has no logger of its own) ----

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string_view name;
  std::string value;
};

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message,
                                   std::span<const LogField> fields)>;

/// The session's rate controller; every call runs under the owner's mutex.
class RateController {
 public:
  virtual ~RateController() = default;
  virtual void on_packet_sent(std::uint32_t seq, std::uint64_t size, MonoNs sent_at) = 0;
  virtual void on_feedback(const FeedbackReport& report) = 0;
  virtual std::optional<EstimatorSnapshot> snapshot() const = 0;
  virtual void note_sequence(std::uint32_t seq) = 0;
  virtual std::uint32_t target_rate_bps() const = 0;
  virtual std::uint64_t budget_bytes(Duration elapsed) const = 0;
  virtual std::uint32_t spare_rate_bps() const = 0;
  virtual Duration delay_threshold() const = 0;
  virtual void on_path_changed() = 0;
  virtual void on_path_epoch_changed(MonoNs now) = 0;
  virtual void on_feedback_gap(MonoNs now) = 0;
  virtual bool feedback_lost() const = 0;
  virtual std::optional<MonoNs> feedback_lost_since() const = 0;
  virtual std::uint64_t pre_epoch_losses() const = 0;
};

/// Sends at a constant rate and ignores feedback.
class FixedRateController final : public RateController {
 public:
  explicit FixedRateController(std::uint32_t rate_bps) : rate_bps_(rate_bps) {}

  void on_packet_sent(std::uint32_t seq, std::uint64_t size, MonoNs sent_at) override;
  void on_feedback(const FeedbackReport& report) override;
  std::optional<EstimatorSnapshot> snapshot() const override { return std::nullopt; }
  void note_sequence(std::uint32_t) override {}
  std::uint32_t target_rate_bps() const override { return rate_bps_; }
  std::uint64_t budget_bytes(Duration elapsed) const override {
    return bytes_for(rate_bps_, elapsed);
  }
  std::uint32_t spare_rate_bps() const override { return 0; }
  Duration delay_threshold() const override { return delay_threshold_; }
  void on_path_changed() override {}
  void on_path_epoch_changed(MonoNs) override {}
  void on_feedback_gap(MonoNs) override {}
  bool feedback_lost() const override { return false; }
  std::optional<MonoNs> feedback_lost_since() const override { return std::nullopt; }
  std::uint64_t pre_epoch_losses() const override { return 0; }

  Duration last_rtt() const { return last_rtt_; }
  Duration last_jitter() const { return last_jitter_; }
  std::uint64_t packets_sent() const { return packets_sent_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  Duration delay_threshold_{std::chrono::milliseconds(10)};
  Duration last_rtt_{0};
  Duration last_jitter_{0};
  std::uint64_t packets_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint32_t rate_bps_;
};

/// Which controller a session runs: the delay-based "gcc-min" estimator with its noise probe
/// off or on, or the fixed-rate controller. The number is the kind byte sessions keep.
enum class RateControllerKind : std::uint8_t { GccMin = 0, GccMinNoiseProbe = 1, Fixed = 2 };

/// Builds a session's controller: kind 2 the fixed controller at `rate_bps`, any other kind
/// the delay-based estimator starting at (and capped by) `rate_bps`, with its noise probe
/// switched on for kind 1. The second value is the start rate: `rate_bps` for the
/// estimator, 0 for the fixed controller.
std::pair<std::unique_ptr<RateController>, std::uint32_t> new_cc_estimator(std::uint8_t kind,
                                                                           std::uint32_t rate_bps,
                                                                           LogSink log = {});

/// The `[transport]` settings that choose and size the controller.
struct CcSettings {
  std::string cc = "gcc-min";
  std::uint32_t fixed_bitrate_bps = 20'000'000;
  bool noise_probe = false;
};

/// Kind byte for the settings: "fixed" → 2, otherwise 0 or 1 after `noise_probe`.
std::uint8_t cc_mode_for(const CcSettings& s);

}  // namespace zv::transport::cc
