/*
 * Checks both histograms against values worked out by hand. The latency histogram has fixed 1 µs
 * buckets and reports upper edges capped by the maximum; the other widens its buckets with
 * magnitude and reports the highest value sharing a bucket. Both are also queried while empty,
 * where they must give zeros.
 */
#include <gtest/gtest.h>

#include "zv/metrics/hdr_histogram.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace zv::metrics {
namespace {

TEST(LatencyHistogram, EmptyGivesZeros) {
  LatencyHistogram h;
  EXPECT_EQ(latency_hist_percentiles(h), (LatencySummary{0, 0, 0, 0, 0}));
}

TEST(LatencyHistogram, BucketUpperEdgeIsCappedByMax) {
  LatencyHistogram h;
  // 2500 ns falls in bucket 2, whose upper edge of 3000 exceeds anything recorded, so 2500 is
  // reported.
  latency_hist_record(h, 2500);
  EXPECT_EQ(latency_hist_percentiles(h), (LatencySummary{2500, 2500, 2500, 2500, 1}));
}

TEST(LatencyHistogram, OverflowBucketReturnsMax) {
  LatencyHistogram h;
  latency_hist_record(h, 9'000'000);  // 9 ms lands in the open-ended last bucket
  latency_hist_record(h, 12'345'678);
  // The last bucket has no upper edge, so even the median is the maximum here, not 9 ms.
  EXPECT_EQ(latency_hist_percentiles(h),
            (LatencySummary{12'345'678, 12'345'678, 12'345'678, 12'345'678, 2}));
}

TEST(LatencyHistogram, PercentilesUseCeilingTargets) {
  LatencyHistogram h;
  // 100 values: 1 µs .. 100 µs (each in its own bucket), plus max far above.
  for (std::uint64_t i = 1; i <= 100; ++i) latency_hist_record(h, i * 1000 + 10);
  const auto s = latency_hist_percentiles(h);
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.max, 100'010u);
  EXPECT_EQ(s.p50, 51'000u);  // 50th value is in bucket 50 -> upper edge 51 µs
  EXPECT_EQ(s.p95, 96'000u);
  // The 99th value is in bucket 99, and its edge of 100000 lies just below the maximum, so no cap
  // applies.
  EXPECT_EQ(s.p99, 100'000u);
}

TEST(HdrHistogram, ExactBelowTwoThousandAndCoarserAbove) {
  HdrHistogram h(1, 3'600'000'000ULL, 3);
  EXPECT_EQ(h.max(), 0u);
  EXPECT_EQ(h.value_at_quantile(0.5), 0u);
  struct Case {
    std::uint64_t value, highest_equivalent;
  } cases[] = {{0, 0},
               {1, 1},
               {1023, 1023},
               {2047, 2047},
               {2048, 2049},
               {4097, 4099},
               {3'600'000'000ULL, 3'600'000'000ULL + 2'097'151 - (3'600'000'000ULL % 2'097'152)}};
  for (const auto& c : cases)
    EXPECT_EQ(h.highest_equivalent(c.value), c.highest_equivalent) << c.value;
}

TEST(HdrHistogram, QuantilesAndMax) {
  HdrHistogram h(1, 3'600'000'000ULL, 3);
  for (std::uint64_t v : {1, 2, 3, 4, 1000}) h.record(v);
  EXPECT_EQ(h.total_count(), 5u);
  EXPECT_EQ(h.value_at_quantile(0.5), 3u);  // ceil(2.5) = 3rd value
  // ceil(0.95 * 5) = 5, so the largest value is picked.
  EXPECT_EQ(h.value_at_quantile(0.95), 1000u);
  EXPECT_EQ(h.value_at_quantile(0.0), 1u);  // a target of 0 counts as 1
  EXPECT_EQ(h.max(), 1000u);
  h.record(10'000'000'000ULL);  // above the range: clamped
  // The clamped value is reported as its bucket's top, which lies above the limit, hence no
  // equality check.
  EXPECT_GE(h.max(), 3'600'000'000ULL);
}

}  // namespace
}  // namespace zv::metrics
