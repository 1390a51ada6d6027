// Bulk admission: ramp, halving and cuts, delay-target evaluation, relay loss, the 30 s
// slowdown, ineligibility and saturation of long round trips.

#include <gtest/gtest.h>

#include <limits>

#include "zv/transport/scavenger/bulk_allowance.hpp"

using namespace zv::transport::scavenger;

namespace {
// Drives allowance_step with hand-written times and inputs and checks both the rate it returns and
// the state it leaves in BulkAllowance. That state is carried from call to call, so the order of
// the calls and the time between them are part of each case. Times are in nanoseconds and no real
// clock is read, which lets the tests cover 30 s at once and hit limits to the nanosecond.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1000 * kMs;

// Baseline of an eligible flow with a floor of 192'000. It leaves sample_key alone, so a test that
// expects increases has to supply a fresh key for each step.
BulkInputs inputs(std::uint64_t delay, DelayReason reason = DelayReason::None,
                  std::uint64_t rtt = 10 * kMs) {
  BulkInputs in;
  in.delay = delay;
  in.rtt = rtt;
  in.eligible = true;
  in.floor = 192'000;
  in.delay_reason = reason;
  return in;
}

BulkAllowance steady(std::uint32_t rate) {
  BulkAllowance a;
  a.rate = rate;
  a.phase.kind = BulkPhaseKind::Steady;
  return a;
}
}  // namespace

// Each evaluation 10 ms apart multiplies the rate by 1.5: 192'000, 288'000, 432'000, 648'000,
// 972'000, 1'458'000.
TEST(BulkAllowance, RampsByHalfPerEvaluation) {
  BulkAllowance a;
  std::uint64_t t = kT0;
  std::uint64_t key = 0;
  auto in = inputs(1 * kMs);
  in.sample_key = key;
  EXPECT_EQ(allowance_step(a, t, in), 192'000u);  // the first call only arms the evaluation
  std::uint32_t expect = 192'000;
  for (int i = 0; i < 5; ++i) {
    t += 10 * kMs;
    in.sample_key = ++key;
    expect = static_cast<std::uint32_t>(expect * 1.5);
    EXPECT_EQ(allowance_step(a, t, in), expect) << i;
    EXPECT_EQ(a.phase.kind, BulkPhaseKind::Ramp);
  }
  // a stale sample key allows no increase
  t += 10 * kMs;
  // Another 10 ms have passed, but the key is still 5 from the last round, so time alone is not
  // enough to raise the rate.
  EXPECT_EQ(allowance_step(a, t, in), expect);
}

TEST(BulkAllowance, HalveAtFiveMillisecondsCutAbove) {
  {
    BulkAllowance a = steady(1'000'000);
    EXPECT_EQ(allowance_step(a, kT0, inputs(5 * kMs)), 500'000u);
    EXPECT_EQ(a.halvings, 1u);
    EXPECT_EQ(a.last_halve, DelayReason::Queue);
    EXPECT_FALSE(a.holding);
  }
  {
    BulkAllowance a = steady(1'000'000);
    // One nanosecond above 5 ms moves from halving to a cut straight to the floor, together with a
    // hold of 20 ms.
    EXPECT_EQ(allowance_step(a, kT0, inputs(5 * kMs + 1)), 192'000u);
    EXPECT_TRUE(a.holding);
    EXPECT_EQ(a.hold_until, kT0 + 20 * kMs);
  }
}

TEST(BulkAllowance, DelayTargetEvaluation) {
  const std::pair<std::uint64_t, double> cases[] = {
      {2'500'000, 0.75}, {3 * kMs, 0.5}, {3'900'000, 0.5}};
  for (auto [delay, factor] : cases) {
    BulkAllowance a = steady(1'000'000);
    allowance_step(a, kT0, inputs(delay));  // arms the evaluation
    // Only this second call, one interval after arming, applies the factor: 2.5 ms of delay gives
    // 750'000, while 3 ms and 3.9 ms give 500'000.
    const auto r = allowance_step(a, kT0 + 10 * kMs, inputs(delay));
    EXPECT_EQ(r, static_cast<std::uint32_t>(1'000'000 * factor)) << delay;
  }
}

TEST(BulkAllowance, ReasonHalvesOncePerRoundTripDownToTheFloor) {
  BulkAllowance a = steady(1'536'000);
  std::uint64_t t = kT0;
  std::vector<std::uint32_t> seen;
  // The reason is present in 100 calls 1 ms apart, about ten round trips of 10 ms. Halving once
  // per round trip reaches the floor after three, as 1'536'000 / 8 = 192'000.
  for (int i = 0; i < 100; ++i, t += kMs) {
    const auto r = allowance_step(a, t, inputs(kMs, DelayReason::LongRtt));
    if (seen.empty() || seen.back() != r) seen.push_back(r);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{768'000, 384'000, 192'000}));
  EXPECT_EQ(a.halvings, 3u);  // at the floor nothing more counts
  EXPECT_EQ(a.last_halve, DelayReason::LongRtt);
}

TEST(BulkAllowance, RelayLossCutsWithoutHoldingAndBlocksIncreases) {
  BulkAllowance a = steady(2'000'000);
  auto in = inputs(kMs);
  in.relay_cap = 10'000'000;
  in.loss = true;
  EXPECT_EQ(allowance_step(a, kT0, in), 192'000u);
  EXPECT_FALSE(a.holding);
  EXPECT_EQ(a.last_halve, DelayReason::Loss);
  EXPECT_EQ(a.loss_hold_until, kT0 + 500 * kMs);
  in.loss = false;
  std::uint64_t key = 0;
  std::uint32_t r = 0;
  // Every step brings a new sample key and low delay, so the loss hold is what keeps the rate at
  // the floor.
  for (std::uint64_t t = kT0 + 20 * kMs; t < kT0 + 490 * kMs; t += 10 * kMs) {
    in.sample_key = ++key;
    r = allowance_step(a, t, in);
  }
  EXPECT_EQ(r, 192'000u);
  // The hold ends at 500 ms exactly, so these steps may ramp again.
  for (std::uint64_t t = kT0 + 500 * kMs; t < kT0 + 560 * kMs; t += 10 * kMs) {
    in.sample_key = ++key;
    r = allowance_step(a, t, in);
  }
  EXPECT_GT(r, 192'000u);
}

TEST(BulkAllowance, SlowdownAfterThirtySecondsOfDemand) {
  BulkAllowance a = steady(1'000'000);
  auto in = inputs(kMs, DelayReason::None, 15 * kMs);
  std::uint64_t t = kT0;
  allowance_step(a, t, in);
  // The product is 30'000'000'000 ns.
  const std::uint64_t thirty = 29'296'875ull * 1024;  // just over 29.99 s
  t = kT0 + thirty;
  EXPECT_EQ(allowance_step(a, t, in), 192'000u);
  ASSERT_EQ(a.phase.kind, BulkPhaseKind::Slowdown);
  EXPECT_EQ(a.slowdowns, 1u);
  EXPECT_EQ(a.phase.end, t + 30 * kMs);  // 2 × RTT, more than 20 ms
  // The rate to return to is kept in the phase while the slowdown runs, and becomes the resume
  // rate of the ramp that follows.
  const std::uint32_t back = a.phase.return_rate;
  EXPECT_GE(back, 1'000'000u);
  EXPECT_EQ(allowance_step(a, t + 29 * kMs, in), 192'000u);
  EXPECT_EQ(allowance_step(a, t + 30 * kMs, in), 192'000u);
  EXPECT_EQ(a.phase.kind, BulkPhaseKind::Ramp);
  EXPECT_EQ(a.phase.resume, back);
}

TEST(BulkAllowance, IneligibilityResetsAfterOneSecond) {
  // The two gaps sit on either side of the limit: at 999 ms the rate is kept, at 1000 ms it drops
  // to the floor.
  for (std::uint64_t gap : {999 * kMs, 1000 * kMs}) {
    BulkAllowance a = steady(1'000'000);
    auto off = inputs(kMs);
    off.eligible = false;
    EXPECT_EQ(allowance_step(a, kT0, off), 1'000'000u);
    const auto r = allowance_step(a, kT0 + gap, off);
    EXPECT_EQ(r, gap < 1000 * kMs ? 1'000'000u : 192'000u) << gap;
    EXPECT_FALSE(a.on);
  }
}

TEST(BulkAllowance, PausedGivesZeroAndResumesAtTheFloor) {
  BulkAllowance a = steady(1'000'000);
  auto in = inputs(kMs);
  in.paused = true;
  EXPECT_EQ(allowance_step(a, kT0, in), 0u);
  EXPECT_EQ(allowance_step(a, kT0 + 5 * kMs, in), 0u);
  // The first paused call only starts the count, and the second adds the 5 ms between them.
  EXPECT_EQ(a.paused_ns, 5 * kMs);
  in.paused = false;
  EXPECT_EQ(allowance_step(a, kT0 + 6 * kMs, in), 192'000u);
  EXPECT_EQ(a.phase.kind, BulkPhaseKind::Ramp);
}

TEST(BulkAllowance, HugeRoundTripSaturatesInsteadOfAborting) {
  BulkAllowance a = steady(1'000'000);
  auto in = inputs(6 * kMs, DelayReason::None, std::numeric_limits<std::uint64_t>::max());
  // A delay of 6 ms takes the cut, whose hold is computed from the round trip. The sum has to stop
  // at the largest value, since a wrapped one would end the hold early.
  EXPECT_EQ(allowance_step(a, kT0, in), 192'000u);
  EXPECT_EQ(a.hold_until, std::numeric_limits<std::uint64_t>::max());
  // This delay alone would not cause a cut, so what keeps the floor here is the hold.
  in.delay = kMs;
  EXPECT_EQ(allowance_step(a, kT0 + kMs, in), 192'000u);  // held for ever, never crashes
  EXPECT_EQ(a.rtt10, std::numeric_limits<std::uint64_t>::max());
}
