#pragma once
// A small fixed-bucket latency histogram: 8192 buckets of 1 µs, the last one open-ended.
// Recording is constant time and never allocates, so it is safe on the pacing hot path.
#include <array>
#include <cstdint>
#include <mutex>

namespace zv::metrics {

// p50/p95/p99/max are nanoseconds when taken from a LatencyHistogram; in a caller's summary
// row they are in whatever unit the caller chose.
struct LatencySummary {
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t max = 0;
  std::uint64_t count = 0;
  bool operator==(const LatencySummary&) const = default;
};

class LatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 8192;

  LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void record(std::uint64_t value_ns) noexcept;
  LatencySummary percentiles() const;

 private:
  mutable std::mutex mu_;
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

inline void latency_hist_record(LatencyHistogram& h, std::uint64_t value_ns) noexcept {
  h.record(value_ns);
}
inline LatencySummary latency_hist_percentiles(const LatencyHistogram& h) {
  return h.percentiles();
}

}  // namespace zv::metrics
