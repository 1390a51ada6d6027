// Samplers of the pacing loop: delay minima, noise level, increment peak, log-factorials.

#include <gtest/gtest.h>

#include <cmath>

#include "zv/transport/scavenger/samplers.hpp"

using namespace zv::transport::scavenger;

namespace {
constexpr std::uint64_t kSamplersMs = 1'000'000;
constexpr std::uint64_t kSamplersT0 = 600'000 * kSamplersMs;
}  // namespace

TEST(DelayFilters, RecentFloorAndQueue) {
  DelayFilters f;
  EXPECT_FALSE(f.recent(kSamplersT0));
  EXPECT_EQ(f.queueing_delay(kSamplersT0), 0u);
  f.add(kSamplersT0, 20'000);  // the floor
  f.add(kSamplersT0 + 100 * kSamplersMs,
        35'000);  // 100 ms later: the recent window only sees this one
  EXPECT_EQ(f.recent(kSamplersT0 + 100 * kSamplersMs), 35'000u);
  EXPECT_EQ(f.rtt_floor(kSamplersT0 + 100 * kSamplersMs), 20'000u);
  EXPECT_EQ(f.queueing_delay(kSamplersT0 + 100 * kSamplersMs), 15'000u);
  EXPECT_EQ(f.min_10ms_8(kSamplersT0 + 100 * kSamplersMs), 35'000u);
  EXPECT_FALSE(f.recent(kSamplersT0 + 200 * kSamplersMs));  // older than eight 1 ms buckets
  EXPECT_EQ(f.base_delay(kSamplersT0 + 100 * kSamplersMs), 20'000u);
  EXPECT_EQ(f.samples(), 2u);
  // a slot reused by a later key restarts instead of keeping the old minimum
  f.add(kSamplersT0 + 110 * kSamplersMs, 50'000);
  EXPECT_EQ(f.recent(kSamplersT0 + 110 * kSamplersMs), 50'000u);
  f.clear();
  EXPECT_FALSE(f.rtt_floor(kSamplersT0));
}

TEST(NoiseSampler, WarmupSpacingAndMedian) {
  NoiseSampler n;
  std::uint64_t t = kSamplersT0, packets = 0;
  n.sample(t, false, 20 * kSamplersMs, packets, 500);
  t += 29 * kSamplersMs;  // still warming up (20 ms + 10 ms)
  n.sample(t, false, 20 * kSamplersMs, packets += 10, 500);
  EXPECT_EQ(n.count(), 0u);
  t += kSamplersMs;
  n.sample(t, false, 20 * kSamplersMs, packets, 500);  // warm-up over: counts packets from here
  n.sample(t + 1, false, 20 * kSamplersMs, packets + 3, 500);
  EXPECT_EQ(n.count(), 0u);
  for (int i = 0; i < 16; ++i) {
    t += 32 * kSamplersMs;
    n.sample(t, false, 20 * kSamplersMs, packets += 4, static_cast<std::uint32_t>(1000 + 100 * i));
    n.sample(t + kSamplersMs, false, 20 * kSamplersMs, packets, 99'999);  // too soon: not taken
  }
  EXPECT_EQ(n.count(), 16u);
  ASSERT_TRUE(n.level_us());
  EXPECT_EQ(*n.level_us(), 1800u);
  EXPECT_EQ(n.tolerance_us(), 800u);
}

TEST(NoiseSampler, ToleranceBounds) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {500, 0}, {1000, 0}, {2500, 1500}, {4000, 3000}, {20'000, 3000}};
  for (auto [level, tol] : cases) {
    NoiseSampler n;
    std::uint64_t t = kSamplersT0, packets = 0;
    n.sample(t, false, 0, packets, level);
    for (int i = 0; i < 20; ++i) n.sample(t += 40 * kSamplersMs, false, 0, packets += 10, level);
    EXPECT_EQ(n.tolerance_us(), tol) << level;
  }
}

TEST(IncrementPeak, TwoSecondPeakOfHundredMsBuckets) {
  IncrementPeak p;
  std::uint64_t total = 0;
  p.record(kSamplersT0, total);
  p.record(kSamplersT0 + 50 * kSamplersMs, total += 30'000);
  EXPECT_EQ(p.current_bucket(), 30'000u);
  EXPECT_EQ(p.record(kSamplersT0 + 100 * kSamplersMs, total += 1000),
            30'000u);  // closes the first bucket
  EXPECT_EQ(p.current_bucket(), 1000u);
  EXPECT_EQ(p.record(kSamplersT0 + 1500 * kSamplersMs, total += 500), 30'000u);  // still within 2 s
  // 19 newer buckets after the 500-byte one push the older two out of the ring
  EXPECT_EQ(p.record(kSamplersT0 + 3500 * kSamplersMs, total), 500u);
  EXPECT_EQ(p.record(kSamplersT0 + 9000 * kSamplersMs, total), 0u);  // long gaps zero every bucket
}

TEST(LogFactorials, Table) {
  const auto t = log_factorials();
  ASSERT_EQ(t.size(), 6145u);
  EXPECT_EQ(t[0], 0.0);
  EXPECT_EQ(t[1], 0.0);
  EXPECT_NEAR(t[5], std::log(120.0), 1e-12);
  EXPECT_NEAR(t[6144], std::lgamma(6145.0), 1e-6);
}
