#pragma once
// The relay policer detector: watches the connection's acknowledged and lost bytes for loss
// episodes while bulk is queued, classifies each as "policer", "line" or "no_evidence",
// estimates the rate a policing relay allows, and gives the bulk allowance a loss signal.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::transport::scavenger {

/// One limiter send bucket as stored: its number plus one (0: never written), and the
/// bytes sent, lost and (20 ms buckets only) released by the pacer in it.
struct LimiterBucket {
  std::uint64_t number_plus_one = 0;
  std::uint64_t sent = 0, lost = 0, paced = 0;
};

/// Read access to the limiter's 1 ms and 20 ms send buckets.
class LimiterBuckets {
 public:
  virtual ~LimiterBuckets() = default;
  /// The bucket slot that bucket number n maps to, as it is stored now.
  virtual LimiterBucket bucket_1ms(std::uint64_t n) const = 0;
  virtual LimiterBucket bucket_20ms(std::uint64_t n) const = 0;
};

enum class EpisodeVerdict : std::uint8_t { Policer = 0, Line = 1, NoEvidence = 2 };
std::string_view to_string(EpisodeVerdict v);

struct Delivery {
  bool valid = false;
  std::uint64_t acked = 0, lost = 0, span = 0;
};

struct PolicerEpisode {
  std::optional<std::uint64_t> lossy_bucket;
  std::optional<Delivery> rtt_sample;  // valid always true when present
  bool buckets = false;
  std::uint64_t start_clock = 0;
  bool rtt_known = false;
  std::uint64_t rtt10 = 0;
  Delivery result;
  std::uint64_t started_at = 0;
  struct Mark {
    std::uint64_t at = 0, acked = 0, lost = 0;
  } loss_mark;
  std::uint64_t last_signal_at = 0, acked_at_start = 0, lost_at_start = 0;
  bool summed = false;
  std::optional<EpisodeVerdict> verdict;
};

struct EpisodeReport {
  std::uint64_t t0 = 0, sample_bps = 0, slots = 0, sent_bytes = 0, new_bytes = 0, lost_bytes = 0,
                unexplained_bytes = 0, expected_bytes = 0, bucket_bytes = 0;
  EpisodeVerdict verdict = EpisodeVerdict::NoEvidence;
  std::optional<bool> below_new;
};

struct PolicerDetector {
  std::optional<std::uint64_t> slot_clock;
  struct Totals {
    std::uint64_t acked = 0, lost = 0;
  };
  std::optional<Totals> prev_totals;
  std::optional<PolicerEpisode::Mark> last_loss;
  std::optional<std::uint64_t> relay_budget, budget_candidate;
  std::optional<std::uint64_t> window_since, hold_until, paused_since;
  std::optional<PolicerEpisode> episode;
  EpisodeReport report;
  std::array<Totals, 50> slots{};
  std::size_t slot_index = 0;
  Totals current;
  std::uint64_t episodes = 0, pauses = 0, budgets_withdrawn = 0;
  std::array<std::uint64_t, 3> verdicts{};
  bool loss_signal = false, paused_now = false, budget_tentative = false, budget_withdrawn = false,
       enabled = false;
};

/// One step; returns the loss signal. `buckets` is null without a limiter state.
bool detector_step(PolicerDetector& d, std::uint64_t now, std::uint64_t acked_total,
                   std::uint64_t lost_total, std::optional<std::uint64_t> rtt_floor,
                   const LimiterBuckets* buckets, std::uint64_t bucket_clock);

std::optional<std::uint64_t> newest_lossy_bucket(const LimiterBuckets& b, std::uint64_t from,
                                                 std::uint64_t span);
/// None when a bucket of the window has been overwritten (the sum is unavailable).
std::optional<Delivery> bucket_window_sum(const LimiterBuckets& b, std::uint64_t after,
                                          std::uint64_t to, std::uint64_t rtt10);
bool accept_relay_budget(PolicerDetector& d, std::uint64_t rate);

/// While no bulk is queued or feedback is lost: forget the running measurement, keep the
/// budget, the hold, the report, the counters and the switch.
void detector_idle_reset(PolicerDetector& d);
/// Without a limiter state: everything but the switch.
void detector_full_reset(PolicerDetector& d);
/// On a path-epoch change, a new limiter state or stale delay samples: everything but the
/// switch, then a hold of max(3 × rtt, 500 ms).
void detector_reset_with_hold(PolicerDetector& d, std::uint64_t now, std::uint64_t rtt);

}  // namespace zv::transport::scavenger
