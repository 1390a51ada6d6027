// The simulator's scenarios with the assertions that the estimator must meet, and its
// feedback codec.

#include <gtest/gtest.h>

#include <cstdio>

#include "zv/ccsim/ccsim.hpp"

using namespace zv::ccsim;

namespace {
constexpr MonoNs kSec = 1'000'000'000;

const Result& result_of(const std::string& name) {
  static const std::vector<Result> results = [] {
    std::vector<Result> v;
    for (const auto& sc : standard_scenarios()) {
      v.push_back(run(sc));
      std::printf("%s\n", format(v.back()).c_str());
    }
    return v;
  }();
  for (const auto& r : results)
    if (r.name == name) return r;
  throw std::runtime_error("no scenario " + name);
}
}  // namespace

TEST(CcSim, EveryScenarioKeepsTheEstimateInBounds) {
  for (const auto& sc : standard_scenarios()) {
    const auto& r = result_of(sc.name);
    EXPECT_TRUE(r.estimate_in_bounds) << r.name;
    EXPECT_GE(r.min_target_bps, 2'000'000u) << r.name;
    EXPECT_LE(r.max_target_bps, 20'000'000u) << r.name;
    EXPECT_GT(r.reports, 0u) << r.name;
  }
}

TEST(CcSim, ConstantLinkIsFullyUsedWithoutQueue) {
  const auto& r = result_of("constant 20 Mbit/s");
  EXPECT_GT(r.utilisation, 0.95);
  EXPECT_LT(r.queue_p95_ms, 10.0);
  EXPECT_EQ(r.dropped, 0u);
}

TEST(CcSim, StepDownDrainsWithinTwoSeconds) {
  const auto& r = result_of("steps 20 -> 5 -> 20 Mbit/s");
  ASSERT_EQ(r.steps.size(), 2u);
  const auto& down = r.steps[0];
  EXPECT_GE(down.queue_under_50ms_s, 0.0);
  EXPECT_LE(down.queue_under_50ms_s, 2.0);
  EXPECT_GE(down.settle_s, 0.0);
  EXPECT_LE(down.settle_s, 2.0);
  // growth is 8 % per second of feedback: 5 → 16 Mbit/s takes about 15 s
  const auto& up = r.steps[1];
  EXPECT_GE(up.settle_s, 10.0);
  EXPECT_LE(up.settle_s, 20.0);
  EXPECT_LT(r.queue_p95_ms, 50.0);
}

TEST(CcSim, RandomLossBelowTheLossThresholdKeepsTheRate) {
  const auto& r = result_of("2 % random loss");
  EXPECT_GT(r.utilisation, 0.9);
  EXPECT_NEAR(r.loss, 0.02, 0.005);
  EXPECT_LT(r.queue_p95_ms, 10.0);
}

TEST(CcSim, DelaySpikeIsNotTakenForCongestion) {
  const auto& r = result_of("200 ms delay spike");
  EXPECT_GT(r.utilisation, 0.9);
  EXPECT_LE(r.decreases, 2u);
  EXPECT_EQ(r.dropped, 0u);
}

TEST(CcFeedbackCodec, BlockLayoutAndOffsets) {
  // three entries: received at the reference time, received without an offset, received
  // one second after the reference
  const std::vector<std::uint8_t> value = {
      0x00, 1,    0,    0,    0,    0,    0, 0, 0x10, 0x27, 0,    0,
      0xE8, 0x03, 0,    0,  // rtt 10 000 us, jitter 1000 us
      0,    0,    3,    0,    7,    0,    0, 0, 0x40, 0x42, 0x0F, 0x00,  // base 7, ref 1 000 000 us
      0x00, 0x80, 0xFF, 0x9F, 0x00, 0x84, 0, 0};
  ASSERT_EQ(value.size(), 16u + 12 + 8);
  const auto r = decode_feedback_value(value, 0, 1'000'000);
  ASSERT_EQ(r.received.size(), 3u);
  EXPECT_EQ(r.received[0].seq, 7u);
  EXPECT_EQ(r.received[0].arrival, kSec);
  EXPECT_EQ(r.received[1].arrival, kSec);
  EXPECT_EQ(r.received[2].arrival, 2 * kSec);
  EXPECT_EQ(r.rtt, std::chrono::microseconds(10'000));
  // a truncated block list yields a shorter report
  const auto cut = decode_feedback_value(std::span(value).first(value.size() - 2), 0, 1'000'000);
  EXPECT_TRUE(cut.received.empty());
}

TEST(CcFeedbackCodec, ReferenceUnwrapsNearA32BitWrap) {
  const std::uint64_t now_us = (1ull << 32) + 5;  // just after the low 32 bits wrapped
  const std::vector<MonoNs> arr = {((1ull << 32) - 10) * 1000};
  const std::vector<std::uint8_t> ecn = {0};
  const auto value = encode_cc_feedback(1, arr, ecn, 0, 0, 0, false);
  const auto r = decode_feedback_value(value, 0, now_us);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].arrival, arr[0]);
}

TEST(CcFeedbackCodec, RoundTripWithLossAndEcn) {
  const std::vector<MonoNs> arr = {kSec, 0, kSec + 3'000'000,
                                   kSec + 9 * kSec};  // the last needs a new block
  const std::vector<std::uint8_t> ecn = {2, 0, 3, 1};
  const auto r = decode_feedback_value(encode_cc_feedback(100, arr, ecn, 40'000, 1000, 0, true), 0,
                                       11'000'000);
  ASSERT_EQ(r.received.size(), 3u);
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_EQ(r.lost[0], 101u);
  EXPECT_EQ(r.received[2].seq, 103u);
  EXPECT_EQ(r.received[2].arrival, 10 * kSec);
  EXPECT_NEAR(static_cast<double>(r.received[1].arrival), static_cast<double>(kSec + 3'000'000),
              1e6);
  EXPECT_EQ(r.ect0, 1u);
  EXPECT_EQ(r.ce, 1u);
  EXPECT_EQ(r.ect1, 1u);
}
