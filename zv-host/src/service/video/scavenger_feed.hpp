#pragma once
// The scavenger feed: once per turn of the pacing loop it gathers the signals that say
// whether the path has room beside the video (the connection limiter's RTT queue and delivery
// estimate, the controller's one-way queue and noise, its halvings, the pace-headroom trips,
// the relay policer detector), keeps its state consistent across path changes and a replaced
// RTT signal, lets the bulk allowance pick the rate of the less-than-best-effort lane, and
// turns that rate into the pacer lane's rate and floor. It reads no clock: the loop hands it
// the time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/scavenger/bulk_allowance.hpp"
#include "zv/transport/scavenger/delivery.hpp"
#include "zv/transport/scavenger/limiter.hpp"
#include "zv/transport/scavenger/policer_detector.hpp"
#include "zv/transport/scavenger/samplers.hpp"

namespace zv::host::service {

// The test switches of the scavenger, read once per pacing loop.
struct ScavengerOptions {
  bool relay_policer_detector = false;
  std::uint8_t noisy_owd = 1;  // 1: the noisy-path rule on relay paths; 0: off
};
// Reads ZV_TEST_RELAY_POLICER_DETECTOR and ZV_TEST_SCAVENGER_NOISY_OWD (trimmed, any letter
// case); a value other than "on"/"off" is the default, silently.
ScavengerOptions load_scavenger_options();
// The same from the two values as given (absent: not set).
ScavengerOptions scavenger_options_from(std::optional<std::string_view> detector,
                                        std::optional<std::string_view> noisy_owd);

// What the loop hands the feed each turn.
struct ScavengerInputs {
  std::uint32_t estimate_bps = 0;
  std::uint64_t path_epoch_changes = 0;
  std::uint64_t link_rtt_ns = 0;  // 0: unknown
  std::optional<transport::cc::EstimatorSnapshot> snapshot;
  bool stream_pending = false;       // clipboard or file traffic waits (in the pacer or backlog)
  bool bulk_queued = false;          // the pacer's clipboard and file classes hold bytes
  bool p7_flight_above_cap = false;  // the file transfer has too much in flight
  bool feedback_lost = false;
  bool on_relay = false;  // the session sends through a relay (no direct send address)
  std::optional<std::uint64_t> file_backlog_bytes;  // what the file backlog holds, when open
  std::uint64_t headroom_trips = 0;                 // trips of the pace-headroom rule
  std::uint64_t headroom_deferrals = 0;             // queue spikes it left to the bulk traffic
  bool headroom_trip_queue = false;                 // the last trip was for the queue
  bool headroom_boosted = false;                    // the pacer runs at twice the estimate
  std::uint64_t released_total = 0;                 // bytes the pacer released, all classes
  std::uint64_t released_bulk = 0;                  // of those, clipboard and files
  std::uint64_t queued_media = 0;                   // bytes queued outside clipboard and files
  // The connection's RTT signal, when the loop asked the link for it this turn (see
  // `rtt_signal_due`); a null handle: the connection has none.
  std::optional<std::shared_ptr<transport::scavenger::LimiterState>> rtt_signal;
  // This turn on the RTT signal's own clock (the connection's steady clock), which need not
  // count from where the loop's does; none: the loop's time.
  std::optional<std::uint64_t> signal_now_ns;
};

// The scavenger's two-second record: tick counters and feedback ages.
struct ScavengerWindow {
  static constexpr std::size_t kAges = 256;
  std::array<std::uint64_t, 3> q_src_ticks{};  // "max", "owd", "rtt"
  std::uint64_t p7_flight_ticks = 0, p7_deep_ticks = 0, p7_active_ticks = 0, p7_room_ticks = 0;
  std::optional<std::uint64_t> median_feedback_age_ns, max_feedback_age_ns, max_feedback_gap_ns;
  std::array<std::uint32_t, kAges> ages_us{};
  std::size_t age_count = 0;
};

// The values of the last turn the two-second record shows.
struct ScavengerTurn {
  std::uint64_t queue_ns = 0;  // the queue delay the allowance saw
  std::uint64_t owd_term_ns = 0;
  std::uint64_t rtt_queue_ns = 0;            // the RTT above its floor, before the jitter allowance
  std::uint64_t jitter_ns = 0;               // the RTT jitter allowance
  std::uint8_t q_src = 2;                    // 0 "max", 1 "owd", 2 "rtt"
  std::optional<std::uint64_t> rtt_long_ns;  // the least RTT of the last 80 ms
  std::optional<std::uint64_t> rtt_base_ns;  // the RTT floor of the last 48 s
  std::optional<std::uint32_t> relay_cap_bps;
  std::uint64_t p7_flight_bytes = 0;
  std::optional<std::uint64_t> p7_flight_cap_bytes;
  transport::scavenger::DelayReason cause = transport::scavenger::DelayReason::None;
};

// The pacer lane the feed asks for.
struct ScavengerLane {
  std::uint32_t rate_bps = 0;
  std::uint32_t floor_bps = 0;  // at most rate_bps
};

// A ring of 64 delay samples (µs) taken at most every 32 ms; its median once 16 are held.
class DelayWindow {
 public:
  static constexpr std::size_t kSlots = 64, kMinSamples = 16;
  static constexpr std::uint64_t kEveryNs = 32'000'000;
  void add(std::uint64_t now_ns, std::uint64_t value_us);
  std::optional<std::uint32_t> median_us() const { return median_; }
  std::size_t count() const { return count_; }
  void clear() { *this = DelayWindow{}; }

 private:
  std::array<std::uint32_t, kSlots> ring_{};
  std::size_t next_ = 0, count_ = 0;
  std::optional<std::uint64_t> last_at_;
  std::optional<std::uint32_t> median_;
};

class ScavengerFeed {
 public:
  static constexpr std::uint32_t kMinRate = 192'000;
  static constexpr std::uint64_t kDeepQueueNs = 40'000'000;
  static constexpr std::uint64_t kSignalQueryNs = 1'000'000'000;

  explicit ScavengerFeed(ScavengerOptions options = {});

  // Whether the loop should ask the link for its RTT signal this turn (at most once a second).
  bool rtt_signal_due(std::uint64_t now_ns) const;
  ScavengerLane step(std::uint64_t now_ns, const ScavengerInputs& in);
  // The two-second record, with the median of the stored feedback ages; the record restarts.
  ScavengerWindow take_window();

  // The rate the record shows: 0 while the allowance is paused.
  std::uint32_t rate_bps() const;
  std::uint64_t srtt_ns() const { return srtt_ns_; }
  std::uint64_t settle_until_ns() const { return settle_until_; }
  std::uint64_t resets() const { return resets_; }
  const ScavengerTurn& last_turn() const { return turn_; }
  // The video's largest 100 ms of the last two seconds, with what is queued, bytes.
  std::uint64_t video_peak_bytes() const { return video_peak_; }
  const transport::scavenger::BulkAllowance& allowance() const { return allowance_; }
  const transport::scavenger::PolicerDetector& detector() const { return detector_; }
  const ScavengerOptions& options() const { return options_; }
  const std::shared_ptr<transport::scavenger::LimiterState>& rtt_signal() const { return signal_; }
  std::optional<std::uint32_t> rtt_quiet_us() const { return quiet_.median_us(); }
  std::optional<std::uint32_t> rtt_idle_us() const { return idle_.level_us(); }
  std::uint32_t owd_noise_us() const { return owd_floor_us_; }

  // max(estimate / 20, 192 000): the lane's floor, and its rate after a reset.
  static std::uint32_t reset_rate(std::uint32_t estimate_bps) noexcept;
  // The RTT jitter allowance (µs) for an idle-RTT median (µs) at the lane's rate.
  static std::uint64_t jitter_allowance_us(std::optional<std::uint32_t> idle_median_us,
                                           std::uint32_t rate_bps) noexcept;
  // 85 % of the relay budget (30 000 kbit/s when the relay gives none) less the video's peak
  // rate (its largest 100 ms as bit/s), not below 0.
  static std::uint32_t relay_rate_cap(std::uint64_t budget_kbps,
                                      std::uint64_t video_peak_bytes) noexcept;
  // Without an RTT signal: 85 % of the estimate less the video's peak rate, not below 0.
  static std::uint32_t blind_rate_cap(std::uint32_t estimate_bps,
                                      std::uint64_t video_peak_bytes) noexcept;
  // max(rate × 30 ms / 8, 4800) bytes; three quarters of that (again at least 4800) on a
  // noisy path.
  static std::uint64_t flight_cap_bytes(std::uint64_t rate_bps, bool noisy) noexcept;
  // The noise floor of the OWD window: min(median, 4 ms) − 1 ms, not below 0.
  static std::uint32_t owd_noise_floor_us(std::optional<std::uint32_t> median_us) noexcept;

 private:
  void reset(std::uint64_t now_ns, std::uint32_t estimate_bps);
  void adopt_signal(std::uint64_t now_ns, std::shared_ptr<transport::scavenger::LimiterState> s,
                    std::uint32_t estimate_bps);
  transport::scavenger::DelayReason halving_cause(
      const ScavengerInputs& in, const std::optional<transport::scavenger::LimiterSnapshot>& ls);
  void note_feedback(std::uint64_t now_ns, const transport::cc::EstimatorSnapshot& s);
  void log_episode(std::uint64_t now_ns, std::optional<std::uint64_t> rtt_floor_ns);

  ScavengerOptions options_;
  transport::scavenger::BulkAllowance allowance_;
  transport::scavenger::PolicerDetector detector_;
  transport::scavenger::DeliveryWindow delivery_;
  transport::scavenger::NoiseSampler idle_;
  transport::scavenger::IncrementPeak peak_;
  DelayWindow quiet_, owd_;
  std::shared_ptr<transport::scavenger::LimiterState> signal_;
  std::optional<std::uint64_t> signal_asked_;
  bool had_signal_ = false;
  std::uint64_t srtt_ns_ = 0;
  std::optional<std::uint64_t> rtt_refreshed_;
  std::optional<std::uint64_t> epoch_seen_;
  std::uint64_t settle_until_ = 0;
  std::uint64_t resets_ = 0;
  std::optional<std::uint64_t> last_now_;
  std::optional<std::uint64_t> prev_released_;
  std::uint64_t video_peak_ = 0;
  std::uint32_t owd_floor_us_ = 0;
  std::uint64_t held_noise_ns_ = 0;
  bool samples_stale_ = false;
  std::uint64_t episodes_logged_ = 0;
  // Feedback tracking.
  std::optional<std::uint64_t> feedback_seen_;
  std::optional<std::uint64_t> newer_feedback_at_;
  // Halving-cause tracking.
  std::optional<std::uint64_t> prev_decreases_;
  bool loss_high_ = false;
  std::uint64_t prev_trips_ = 0, prev_deferrals_ = 0;
  std::optional<std::uint64_t> prev_congestion_events_;
  ScavengerTurn turn_;
  ScavengerWindow window_;
};

}  // namespace zv::host::service
