#include "zv/metrics/latency_histogram.hpp"

#include <algorithm>

namespace zv::metrics {

void LatencyHistogram::record(std::uint64_t value_ns) noexcept {
  const std::uint64_t index = std::min<std::uint64_t>(value_ns / 1000, kBuckets - 1);
  std::lock_guard lock(mu_);
  buckets_[index] += 1;
  count_ += 1;
  max_ = std::max(max_, value_ns);
}

LatencySummary LatencyHistogram::percentiles() const {
  std::lock_guard lock(mu_);
  LatencySummary s;
  s.max = max_;
  s.count = count_;
  if (count_ == 0) return s;
  auto at = [&](std::uint64_t p) -> std::uint64_t {
    // ceil(count * p / 100) in integers; count * 99 cannot overflow for any realistic count,
    // but split the product anyway so it never can.
    const std::uint64_t target = (count_ / 100) * p + ((count_ % 100) * p + 99) / 100;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      sum += buckets_[i];
      if (sum >= target) {
        if (i == kBuckets - 1) return max_;
        return std::min<std::uint64_t>((i + 1) * 1000, max_);
      }
    }
    return max_;
  };
  s.p50 = at(50);
  s.p95 = at(95);
  s.p99 = at(99);
  return s;
}

}  // namespace zv::metrics
