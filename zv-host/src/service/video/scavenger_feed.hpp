#pragma once
// The scavenger feed: once per turn of the pacing loop it gathers the signals that say
// whether the path has room beside the video (the controller's queue and noise, its halvings,
// the pace-headroom trips, the link's RTT), keeps its state consistent across path changes,
// lets the bulk allowance pick the rate of the less-than-best-effort lane, and turns that
// rate into the pacer lane's rate and floor. It reads no clock: the loop hands it the time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/scavenger/bulk_allowance.hpp"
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
  bool stream_pending = false;       // clipboard or file traffic waits
  bool p7_flight_above_cap = false;  // the file transfer has too much in flight
  bool feedback_lost = false;
  std::uint64_t headroom_trips = 0;      // trips of the pace-headroom rule
  std::uint64_t headroom_deferrals = 0;  // queue spikes it left to the bulk traffic
  bool headroom_trip_queue = false;      // the last trip was for the queue
  std::uint64_t released_total = 0;      // bytes the pacer released, all classes
  std::uint64_t released_bulk = 0;       // of those, clipboard and files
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
  std::uint8_t q_src = 2;          // 0 "max", 1 "owd", 2 "rtt"
  std::uint32_t rate_cap_bps = 0;  // 85 % of the estimate less the video's peak rate
  transport::scavenger::DelayReason cause = transport::scavenger::DelayReason::None;
};

// The pacer lane the feed asks for.
struct ScavengerLane {
  std::uint32_t rate_bps = 0;
  std::uint32_t floor_bps = 0;  // at most rate_bps
};

class ScavengerFeed {
 public:
  static constexpr std::uint32_t kMinRate = 192'000;
  static constexpr std::uint64_t kDeepQueueNs = 40'000'000;

  explicit ScavengerFeed(ScavengerOptions options = {}) : options_(options) {}

  ScavengerLane step(std::uint64_t now_ns, const ScavengerInputs& in);
  // The two-second record, with the median of the stored feedback ages; the record restarts.
  ScavengerWindow take_window();

  std::uint32_t rate_bps() const { return rate_; }
  std::uint64_t srtt_ns() const { return srtt_ns_; }
  std::uint64_t settle_until_ns() const { return settle_until_; }
  std::uint64_t resets() const { return resets_; }
  const ScavengerTurn& last_turn() const { return turn_; }
  // The video's largest 100 ms of the last two seconds, bytes.
  std::uint64_t video_peak_bytes() const {
    return std::max(video_peak_.peak(), video_peak_.current_bucket());
  }
  const transport::scavenger::BulkAllowance& allowance() const { return allowance_; }
  const ScavengerOptions& options() const { return options_; }

  // max(estimate / 20, 192 000): the lane's floor, and its rate after a reset.
  static std::uint32_t reset_rate(std::uint32_t estimate_bps) noexcept;
  // The most the lane may take beside the video: 85 % of the estimate less the video's peak
  // rate (its largest 100 ms of the last two seconds), not below 0.
  static std::uint32_t rate_cap(std::uint32_t estimate_bps,
                                std::uint64_t video_peak_bytes) noexcept;

 private:
  void reset(std::uint64_t now_ns, std::uint32_t estimate_bps);
  transport::scavenger::DelayReason halving_cause(const ScavengerInputs& in);
  void note_feedback(std::uint64_t now_ns, const transport::cc::EstimatorSnapshot& s);

  ScavengerOptions options_;
  transport::scavenger::BulkAllowance allowance_;
  std::uint32_t rate_ = kMinRate;
  std::uint64_t srtt_ns_ = 0;
  std::optional<std::uint64_t> rtt_refreshed_;
  std::optional<std::uint64_t> epoch_seen_;
  std::uint64_t settle_until_ = 0;
  std::uint64_t resets_ = 0;
  std::optional<std::uint64_t> last_now_;
  std::optional<std::uint64_t> prev_released_;
  transport::scavenger::IncrementPeak video_peak_;
  // Feedback tracking.
  std::optional<std::uint64_t> feedback_seen_;
  std::optional<std::uint64_t> newer_feedback_at_;
  // Halving-cause tracking.
  std::optional<std::uint64_t> prev_decreases_;
  bool loss_high_ = false;
  std::uint64_t prev_trips_ = 0, prev_deferrals_ = 0;
  ScavengerTurn turn_;
  ScavengerWindow window_;
};

}  // namespace zv::host::service
