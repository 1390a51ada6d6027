#pragma once
// Samplers and filters the pacing loop reads each iteration: windowed minima of the
// connection's delay samples, its noise level, the 2-second peak of 100 ms increments, and
// the table of log-factorials for binomial loss probabilities.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zv::transport::scavenger {

/// Ten bucket minima keyed by time / unit; a bucket holding another key is restarted.
class MinRing {
 public:
  explicit MinRing(std::uint64_t unit_ns) : unit_(unit_ns) {}
  void add(std::uint64_t t, std::uint32_t v);
  /// The minimum over the buckets whose key lies in the last `count` units up to `now`.
  std::optional<std::uint32_t> min_over(std::uint64_t now, std::uint64_t count) const;
  void clear() { slots_ = {}; }

 private:
  struct Slot {
    std::uint64_t key_plus_one = 0;
    std::uint32_t min = 0;
  };
  std::uint64_t unit_;
  std::array<Slot, 10> slots_{};
};

/// Delay samples (µs) of the connection, one per acknowledgement batch.
class DelayFilters {
 public:
  void add(std::uint64_t t, std::uint64_t delay_us);
  std::optional<std::uint32_t> recent(std::uint64_t now) const;      // last eight 1 ms buckets
  std::optional<std::uint32_t> min_10ms_2(std::uint64_t now) const;  // last two 10 ms buckets
  std::optional<std::uint32_t> min_10ms_8(std::uint64_t now) const;  // last eight 10 ms buckets
  std::optional<std::uint32_t> rtt_floor(std::uint64_t now) const;   // last eight 6 s buckets
  std::optional<std::uint32_t> base_delay(
      std::uint64_t now) const;  // 50 ms buckets while fresh, with the floor
  /// recent − floor, 0 when either is missing or recent is the lower.
  std::uint32_t queueing_delay(std::uint64_t now) const;
  std::uint64_t samples() const { return samples_; }
  std::optional<std::uint64_t> last_sample_at() const { return last_at_; }
  void clear();

 private:
  MinRing ms1_{1'000'000}, ms10_{10'000'000}, ms50_{50'000'000}, s6_{6'000'000'000};
  std::optional<std::uint64_t> last_at_;
  std::uint32_t last_value_ = 0;
  std::uint64_t samples_ = 0;
};

/// The noise level of delay samples: after a warm-up, one sample every 32 ms or more into
/// a ring of 64; with 16 samples the level is their median.
class NoiseSampler {
 public:
  /// `warmup` is the configured delay (ns) before sampling starts (plus 10 ms); `packets`
  /// a cumulative packet count; `delay_us` the current delay.
  void sample(std::uint64_t now, bool reset, std::uint64_t warmup, std::uint64_t packets,
              std::uint32_t delay_us);
  std::optional<std::uint32_t> level_us() const { return level_; }
  /// min(level, 4 ms) − 1 ms, at least 0; 0 without a level.
  std::uint32_t tolerance_us() const;
  std::size_t count() const { return count_; }

 private:
  std::optional<std::uint64_t> first_call_, warm_packets_, last_sample_at_;
  std::array<std::uint32_t, 64> ring_{};
  std::size_t count_ = 0, next_ = 0;
  std::optional<std::uint32_t> level_;
};

/// The 2-second peak of 100 ms increments of a cumulative byte count.
class IncrementPeak {
 public:
  /// Adds the growth since the previous call to the current bucket; returns the peak.
  std::uint64_t record(std::uint64_t now, std::uint64_t cumulative);
  std::uint64_t current_bucket() const { return current_; }
  std::uint64_t peak() const { return peak_; }

 private:
  std::optional<std::uint64_t> last_, bucket_no_;
  std::uint64_t current_ = 0, peak_ = 0;
  std::array<std::uint64_t, 20> ring_{};
  std::size_t idx_ = 0;
};

/// ln(k!) for k = 0 … 6144.
std::span<const double> log_factorials();

}  // namespace zv::transport::scavenger
