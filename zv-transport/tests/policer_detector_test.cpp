// The relay policer detector: the loss signal's thresholds, episodes and their verdicts,
// pauses, and the relay budget estimate.

#include <gtest/gtest.h>

#include <map>

#include "zv/transport/scavenger/policer_detector.hpp"

using namespace zv::transport::scavenger;

namespace {
// Feeds detector_step a made-up nanosecond clock and running totals of acked and lost bytes, then
// checks the loss signal it returns and the state it leaves in PolicerDetector. A fresh detector
// needs a first call as the baseline for those totals before loss can show. The verdict tests add
// fake time buckets and a second clock for slot numbers, which starts elsewhere but advances with
// the step time. The budget, bucket and reset helpers are called directly.
constexpr std::uint64_t kPolicerDetectorMs = 1'000'000;
constexpr std::uint64_t kPolicerDetectorT0 = 50'000 * kPolicerDetectorMs;

// A slot that a test did not fill comes back as a default LimiterBucket. Entries meant to be
// current carry their slot number plus one in the first field, as in b1[100] = {101, ...}.
struct FakeBuckets : LimiterBuckets {
  std::map<std::uint64_t, LimiterBucket> b1, b20;
  LimiterBucket bucket_1ms(std::uint64_t n) const override {
    auto it = b1.find(n);
    return it == b1.end() ? LimiterBucket{} : it->second;
  }
  LimiterBucket bucket_20ms(std::uint64_t n) const override {
    auto it = b20.find(n);
    return it == b20.end() ? LimiterBucket{} : it->second;
  }
};
}  // namespace

TEST(PolicerDetector, HeavyLossThreshold) {
  // 4800 lost against 91 200 acked is exactly 5 % of 96 000 bytes and must signal; one byte less
  // must not.
  for (std::uint64_t lost : {4800ull, 4799ull}) {
    PolicerDetector d;
    EXPECT_FALSE(detector_step(d, kPolicerDetectorT0, 0, 0, std::nullopt, nullptr, 0));
    const bool s = detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs, 91'200, lost,
                                 std::nullopt, nullptr, 0);
    EXPECT_EQ(s, lost == 4800) << lost;
    EXPECT_EQ(d.episodes, lost == 4800 ? 1u : 0u);
  }
}

TEST(PolicerDetector, OneSecondTestNeedsAFullWindow) {
  PolicerDetector d;
  std::uint64_t acked = 0, lost = 0, t = kPolicerDetectorT0;
  bool before = false, after = false;
  for (int i = 0; i <= 60; ++i, t += 20 * kPolicerDetectorMs) {
    const bool s = detector_step(d, t, acked, lost, std::nullopt, nullptr, 0);
    // Step 50 is the first at a full 1000 ms. The loss ratio, 100 of 4900 bytes, is the same from
    // the start, so only the length of the history separates before from after.
    if (t - kPolicerDetectorT0 < 1000 * kPolicerDetectorMs)
      before = before || s;
    else
      after = after || s;
    acked += 4800;
    lost += 100;  // 2 % loss, never heavy over 120 ms
  }
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

TEST(PolicerDetector, EpisodeEndsHalfASecondAfterTheLastSignal) {
  for (std::uint64_t gap : {499 * kPolicerDetectorMs, 500 * kPolicerDetectorMs}) {
    PolicerDetector d;
    detector_step(d, kPolicerDetectorT0, 0, 0, std::nullopt, nullptr, 0);
    ASSERT_TRUE(detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs, 91'200, 4800,
                              std::nullopt, nullptr, 0));
    // The totals repeat, so this step brings no new loss and only the age of the last signal
    // counts.
    detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs + gap, 91'200, 4800, std::nullopt,
                  nullptr, 0);
    EXPECT_EQ(d.episode.has_value(), gap < 500 * kPolicerDetectorMs) << gap;
  }
}

namespace {
// Heavy loss at kT0 + 10 ms, then an RTT sample of 12 500 bytes in 10 ms (10 Mbit/s);
// the buckets hold `paced` bytes in each 20 ms slot after the start slot.
PolicerDetector run_to_verdict(std::uint64_t paced, bool enabled,
                               std::uint64_t* verdict_age = nullptr) {
  FakeBuckets b;
  const std::uint64_t clock = 1000 * kPolicerDetectorMs;  // start slot 50
  for (std::uint64_t k = 51; k <= 55; ++k) b.b20[k] = {k + 1, 0, 0, paced};
  PolicerDetector d;
  d.enabled = enabled;
  detector_step(d, kPolicerDetectorT0, 0, 0, 5 * kPolicerDetectorMs, &b,
                clock - 10 * kPolicerDetectorMs);
  detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs, 91'200, 4800,
                5 * kPolicerDetectorMs, &b, clock);
  // Steps of 1 ms make the recorded age exact to the millisecond. The first brings the 12 500
  // bytes, the later ones repeat the totals. Without a verdict by 300 ms, verdict_age stays
  // untouched.
  for (std::uint64_t age = 10 * kPolicerDetectorMs; age <= 300 * kPolicerDetectorMs;
       age += kPolicerDetectorMs) {
    detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs + age, 91'200 + 12'500, 4800,
                  5 * kPolicerDetectorMs, &b, clock + age);
    if (d.verdicts[0] + d.verdicts[1] + d.verdicts[2] > 0) {
      if (verdict_age) *verdict_age = age;
      break;
    }
  }
  return d;
}
}  // namespace

TEST(PolicerDetector, VerdictTimingAndBelowNew) {
  std::uint64_t age = 0;
  // Slot 55 ends at 56 * 20 = 1120 ms on the slot clock; 40 ms more is 1160, or 160 ms after the
  // signal at 1000.
  auto d = run_to_verdict(24'000, false, &age);
  // rtt10 10 ms, N 5: the end of the fifth slot after the start slot, plus 40 ms
  EXPECT_EQ(age, 160 * kPolicerDetectorMs);
  // 24 000 bytes per 20 ms slot are 9.6 Mbit/s, close enough to the 10 Mbit/s sample for Line; the
  // 23 000 below make 9.2 Mbit/s and are not.
  EXPECT_EQ(d.report.verdict, EpisodeVerdict::Line);
  EXPECT_EQ(d.report.below_new, true);
  EXPECT_EQ(d.report.sample_bps, 10'000'000u);
  EXPECT_EQ(d.report.slots, 5u);
  EXPECT_EQ(d.pauses, 0u);  // shadow mode: counted, nothing paused

  auto n = run_to_verdict(23'000, false);
  EXPECT_EQ(n.report.verdict, EpisodeVerdict::NoEvidence);
  EXPECT_EQ(n.report.below_new, false);
}

TEST(PolicerDetector, LineVerdictPausesWhenEnabled) {
  auto d = run_to_verdict(24'000, true);
  EXPECT_EQ(d.pauses, 1u);
  EXPECT_TRUE(d.paused_now);
  ASSERT_TRUE(d.paused_since);
  const std::uint64_t p = *d.paused_since;
  auto totals = d.prev_totals->acked;
  auto lost = d.prev_totals->lost;
  // heavy loss goes on: silent for a full second
  EXPECT_FALSE(detector_step(d, p + 500 * kPolicerDetectorMs, totals += 1000, lost += 4800,
                             std::nullopt, nullptr, 0));
  EXPECT_TRUE(d.paused_since);
  EXPECT_FALSE(
      detector_step(d, p + 1000 * kPolicerDetectorMs, totals, lost, std::nullopt, nullptr, 0));
  EXPECT_FALSE(d.paused_since);
}

TEST(PolicerDetector, PauseWithoutHeavyLossLastsOverHundredMs) {
  PolicerDetector d;
  d.paused_since = kPolicerDetectorT0;
  d.prev_totals = PolicerDetector::Totals{0, 0};
  EXPECT_FALSE(detector_step(d, kPolicerDetectorT0 + 100 * kPolicerDetectorMs, 0, 0, std::nullopt,
                             nullptr, 0));
  EXPECT_TRUE(d.paused_since);
  EXPECT_FALSE(detector_step(d, kPolicerDetectorT0 + 101 * kPolicerDetectorMs, 0, 0, std::nullopt,
                             nullptr, 0));
  EXPECT_FALSE(d.paused_since);
}

TEST(PolicerDetector, RelayBudgetAcceptance) {
  PolicerDetector d;
  EXPECT_TRUE(accept_relay_budget(d, 10'000'000));
  EXPECT_FALSE(accept_relay_budget(d, 8'000'000));  // 80 %: waits for a second estimate
  EXPECT_EQ(d.budget_candidate, 8'000'000u);
  // 6 900 000 is 13.75 % below the candidate and replaces it; 7 700 000 is then 11.6 % above the
  // new candidate and confirms it. The budget becomes the confirming estimate, not the candidate.
  EXPECT_FALSE(accept_relay_budget(d, 6'900'000));  // more than 12.5 % off the candidate: a new one
  EXPECT_EQ(d.budget_candidate, 6'900'000u);
  EXPECT_TRUE(accept_relay_budget(d, 7'700'000));  // within 12.5 % of 6 900 000
  EXPECT_EQ(d.relay_budget, 7'700'000u);
  EXPECT_FALSE(d.budget_candidate);
  EXPECT_TRUE(accept_relay_budget(d, 6'930'000));  // 90 %: at once
  EXPECT_EQ(d.relay_budget, 6'930'000u);
}

TEST(PolicerDetector, BucketHelpers) {
  FakeBuckets b;
  b.b1[100] = {101, 5000, 0, 0};
  b.b1[98] = {99, 5000, 1200, 0};
  b.b1[97] = {98, 5000, 2400, 0};
  EXPECT_EQ(newest_lossy_bucket(b, 100, 10), 98u);
  b.b1[99] = {1100, 0, 0, 0};  // overwritten by a newer bucket: the walk ends
  EXPECT_FALSE(newest_lossy_bucket(b, 100, 10));
  b.b1.erase(99);

  FakeBuckets w;
  for (std::uint64_t n = 11; n <= 20; ++n) w.b1[n] = {n + 1, 1000, n == 14 ? 300u : 0u, 0};
  // Slots 11 to 20 hold 1000 bytes each, but the sum stops at slot 14, the last with loss: 4 ms
  // and 4000 bytes, 300 of them lost. The second field thus includes the lost bytes.
  const auto s = bucket_window_sum(w, 10, 20, 10 * kPolicerDetectorMs);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->span, 4 * kPolicerDetectorMs);  // trimmed back to the last lossy bucket
  EXPECT_EQ(s->lost, 300u);
  EXPECT_EQ(s->acked, 4000u - 300u);
  EXPECT_FALSE(s->valid);  // shorter than half of rtt10
  w.b1[10] = {500, 0, 0, 0};
  EXPECT_FALSE(bucket_window_sum(w, 10, 20, 10 * kPolicerDetectorMs));
}

TEST(PolicerDetector, ResetsKeepWhatTheyShould) {
  PolicerDetector d;
  d.enabled = true;
  d.relay_budget = 5;
  d.episodes = 3;
  d.slot_clock = 1;
  d.hold_until = 9;
  // The idle reset clears slot_clock but keeps the budget, the episode count and the hold. The
  // reset with a hold also drops the budget, and turns its 100 ms argument into a hold of 500 ms.
  detector_idle_reset(d);
  EXPECT_EQ(d.relay_budget, 5u);
  EXPECT_EQ(d.episodes, 3u);
  EXPECT_EQ(d.hold_until, 9u);
  EXPECT_FALSE(d.slot_clock);
  detector_reset_with_hold(d, kPolicerDetectorT0, 100 * kPolicerDetectorMs);
  EXPECT_TRUE(d.enabled);
  EXPECT_FALSE(d.relay_budget);
  EXPECT_EQ(d.hold_until, kPolicerDetectorT0 + 500 * kPolicerDetectorMs);
  EXPECT_FALSE(detector_step(d, kPolicerDetectorT0 + 10 * kPolicerDetectorMs, 91'200, 4800,
                             std::nullopt, nullptr, 0));  // held
}
