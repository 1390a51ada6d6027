// The delay-based estimator: state queries, feedback processing, rate decisions, the rate
// probe, path changes, the feedback watchdog, noise learning and the drain check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {
// Gives tests direct entry to two internal steps, so that one can run on prepared state without
// building feedback that would also change the estimate. It is declared in the estimator's own
// namespace and not the anonymous one, so the class can name it.
struct GccEstimatorTestAccess {
  static void noise(GccEstimator& e, MonoNs t, bool step) { e.noise_and_probe(t, step); }
  static void drain_evaluate(GccEstimator& e, MonoNs t) { e.drain_evaluate(t); }
};
}  // namespace zv::transport::cc

using namespace zv::transport::cc;
using namespace std::chrono_literals;
using Access = GccEstimatorTestAccess;

namespace {

constexpr MonoNs kGccEstimatorMs = 1'000'000;
constexpr MonoNs kSec = 1'000'000'000;
constexpr MonoNs kGccEstimatorT0 =
    1000 * kSec;  // keep clear of zero so that "before" windows exist

struct Logged {
  LogLevel level;
  std::string message;
};

// Ties an estimator to a log sink and to direct access to its state. The callback captures `this`,
// so a fixture must stay where it was built. `logs` comes before `est` so that it exists by the
// time the estimator can log, and `s` comes after because it refers into `est`. The 20 Mbit/s
// start rate is the basis of many numbers below: a quarter is 5 Mbit/s, a tenth 2 Mbit/s.
struct Fixture {
  std::vector<Logged> logs;
  GccEstimator est{
      GccParams::for_rate(20'000'000),
      [this](LogLevel l, std::string_view, std::string_view m, std::span<const LogField>) {
        logs.push_back({l, std::string(m)});
      }};
  GccState& s = est.mutable_state();
  std::uint32_t next_seq = 1;

  // Compares the whole message, so changing the wording of a log line in the estimator breaks the
  // tests that look for it.
  bool logged(std::string_view m) const {
    for (const auto& l : logs)
      if (l.message == m) return true;
    return false;
  }
  /// Sends `n` packets of `size` bytes spaced `gap` apart starting at `t`; returns the first seq.
  std::uint32_t send(MonoNs t, int n, MonoNs gap, std::uint32_t size = 1200) {
    // Sequence numbers continue across calls, so a test can refer to packet i of a burst as first
    // + i.
    const std::uint32_t first = next_seq;
    for (int i = 0; i < n; ++i)
      est.on_packet_sent(next_seq++, size, t + static_cast<MonoNs>(i) * gap);
    return first;
  }
};

// Entries in `received` pair a sequence number with its arrival time. The default round trip of 20
// ms and jitter of 1 ms matter, since reorder windows and time limits derive from them;
// `path_reset` and `ce` keep their defaults unless a test sets them.
FeedbackReport report(std::vector<FeedbackReport::Received> rx,
                      std::vector<std::uint32_t> lost = {}, Duration rtt = 20ms,
                      Duration jitter = 1ms) {
  FeedbackReport r;
  r.received = std::move(rx);
  r.lost = std::move(lost);
  r.rtt = rtt;
  r.jitter = jitter;
  return r;
}

}  // namespace

// The threshold of 12.5 ms is the starting value that an epoch change also returns to.
TEST(GccEstimator, FreshState) {
  Fixture fx;
  EXPECT_EQ(fx.est.target_rate_bps(), 20'000'000u);
  EXPECT_EQ(fx.s.action, RateControlState::Hold);
  EXPECT_EQ(fx.s.usage, BandwidthUsage::Normal);
  auto snap = fx.est.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->feedback, 0u);
  EXPECT_EQ(snap->decreases, 0u);
  EXPECT_EQ(snap->threshold_ms, 12.5);
  EXPECT_EQ(snap->estimate_bps, 20'000'000u);
  EXPECT_EQ(fx.est.delay_threshold(), 10ms);
}

// A NaN or infinite estimate becomes 0 instead of going through an undefined conversion, and 5e9
// is held at the largest 32-bit value. While feedback is lost the target is the smaller of the
// estimate and 300 kbit/s: 2 Mbit/s drops to 300,000, but 200,000 stays, since the floor must not
// raise a rate.
TEST(GccEstimator, TargetRateConversionAndFeedbackLossFloor) {
  struct Case {
    double estimate;
    bool lost;
    std::uint32_t target, spare;
  } cases[] = {
      {std::nan(""), false, 0, 0},
      {std::numeric_limits<double>::infinity(), false, 0, 0},
      {5e9, false, 4294967295u, 4294967295u},
      {2'000'000, true, 300'000, 0},
      {200'000, true, 200'000, 0},
      {2'000'000, false, 2'000'000, 2'000'000},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.s.estimate_bps = c.estimate;
    fx.s.feedback_lost = c.lost;
    EXPECT_EQ(fx.est.target_rate_bps(), c.target) << c.estimate;
    EXPECT_EQ(fx.est.spare_rate_bps(), c.spare) << c.estimate;
  }
  Fixture fx;
  fx.s.estimate_bps = 8'000'000;
  // 8 Mbit/s over 1 ms is 8000 bits, or 1000 bytes. Under the 300 kbit/s floor it is 37.5 bytes,
  // cut down to 37.
  EXPECT_EQ(fx.est.budget_bytes(1ms), 1000u);
  fx.s.feedback_lost = true;
  EXPECT_EQ(fx.est.budget_bytes(1ms), 37u);  // the floor caps the budget too
  fx.s.feedback_lost = false;
  fx.s.recv_rate_bps = 9'000'000;  // a measured rate above the estimate leaves nothing spare
  EXPECT_EQ(fx.est.spare_rate_bps(), 0u);
}

TEST(GccEstimator, SendRateWindows) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 1, 0, 1500);
  // 200 ms of history is too short for the one-second rate; a value now would stretch a brief
  // burst into a rate.
  EXPECT_FALSE(fx.est.send_rate_1s(kGccEstimatorT0 + 200 * kGccEstimatorMs));
  for (int i = 1; i < 50; ++i)
    fx.est.on_packet_sent(fx.next_seq++, 1500,
                          kGccEstimatorT0 + static_cast<MonoNs>(i) * 6 * kGccEstimatorMs);
  // Until a full second has passed, the divisor is the time since the first send. 50 packets of
  // 1500 bytes are 600,000 bits, and over 0.3 s that makes 2 Mbit/s. Dividing by a whole second
  // would give 0.6 Mbit/s.
  auto r =
      fx.est.send_rate_1s(kGccEstimatorT0 + 300 * kGccEstimatorMs);  // 75 000 bytes over 300 ms
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, 2'000'000.0);
  // At the send instant no time has elapsed to divide by; one nanosecond later the short window
  // already gives a rate.
  EXPECT_FALSE(fx.est.send_rate_250ms(kGccEstimatorT0));
  EXPECT_TRUE(fx.est.send_rate_250ms(kGccEstimatorT0 + 1));
}

TEST(GccEstimator, LossStatistics) {
  // A two-proportion test with pooled variance: the pooled loss is 0.125, the deviation sqrt(0.125
  // × 0.875 × 2 / 100) = 0.0468, and 0.15 / 0.0468 = 3.207.
  EXPECT_NEAR(GccEstimator::loss_z_score(0.2, 100, 0.05, 100), 3.207, 1e-3);
  EXPECT_EQ(GccEstimator::loss_z_score(0, 100, 0, 100), 0.0);
  // One packet on either side pools to 0.5, the deviation is sqrt(0.25 × 2) = 0.707, and 1 / 0.707
  // gives the square root of 2.
  EXPECT_NEAR(GccEstimator::loss_z_score(1, 1, 0, 1), std::sqrt(2.0), 1e-12);
  EXPECT_EQ(GccEstimator::loss_z_score(1, 1, 1, 1), 0.0);  // zero variance, first not larger
  // below twice the reference never counts as a rise, whatever the counts
  EXPECT_FALSE(GccEstimator::loss_rose(1'000'000, 190'000, 0.1, 1'000'000));
  // 20 of 100 lost is four times the reference of 5 %, and the score is the 3.207 computed above,
  // so both conditions hold. In the case before it, 190,000 of 1,190,000 is 16 %, short of twice
  // 10 %, and no sample size can make up for that.
  EXPECT_TRUE(GccEstimator::loss_rose(80, 20, 0.05, 100));
  // With no outcomes there is no loss share to compare, and the answer must be no rise rather than
  // the result of 0 / 0.
  EXPECT_FALSE(GccEstimator::loss_rose(0, 0, 0.0, 0));
}

// Walks through the conditions for an anchor one at a time on a single fixture, so the order of
// steps matters: every change to the state stays in force for the checks after it.
TEST(GccEstimator, JitterAnchor) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 1, 0);
  fx.send(kGccEstimatorT0 + 2 * kSec, 1, 0);
  fx.s.first_owd_sample_at = kGccEstimatorT0;
  // Negative and NaN slots must count as empty. If one of them entered the maximum, the anchor
  // would be negative or NaN and would reach the estimate.
  fx.s.rate_max_by_second = {-1, std::nan(""), -5, -1, -1, -1, -1, -1, -1, -1};
  const MonoNs now = kGccEstimatorT0 + 3 * kSec;
  // A stall 11 s back is too old to justify an anchor, while one from 1 s ago does.
  fx.s.jitter_stall_since = now - 11 * kSec;
  EXPECT_FALSE(fx.est.jitter_anchor(now, true));
  fx.s.jitter_stall_since = now - 1 * kSec;
  ASSERT_TRUE(fx.est.jitter_anchor(now, true));
  // An anchor of 0 differs from no anchor: the stall is recognised, but no second holds a usable
  // rate yet.
  EXPECT_EQ(*fx.est.jitter_anchor(now, true), 0.0);
  EXPECT_FALSE(fx.est.jitter_anchor(now, false));
  fx.s.rate_max_by_second[3] = 10'000'000;
  // With one measured second the anchor is 85 % of its rate: 0.85 × 10 Mbit/s = 8.5 Mbit/s.
  EXPECT_DOUBLE_EQ(*fx.est.jitter_anchor(now, true), 8'500'000.0);
  // Once the guard has been exceeded for 600 ms, the delay is no longer explained by jitter and
  // the anchor goes away, even though the stall is still recent.
  fx.s.guard_over_since = now - 600 * kGccEstimatorMs;
  EXPECT_FALSE(fx.est.jitter_anchor(now, true));
}

// The history stays sorted by sequence number whatever the order of sends, so 10, 12, 11 is stored
// as 10, 11, 12.
TEST(GccEstimator, SendHistoryResendAndUnsent) {
  Fixture fx;
  fx.est.on_packet_sent(10, 1000, kGccEstimatorT0);
  fx.est.on_packet_sent(12, 1000, kGccEstimatorT0 + 1);
  fx.est.on_packet_sent(11, 900, kGccEstimatorT0 + 2);  // inserted in place
  fx.est.on_packet_sent(10, 500,
                        kGccEstimatorT0 + 3);  // a repeat keeps its first send time and size
  ASSERT_EQ(fx.s.send_history.size(), 3u);
  EXPECT_EQ(fx.s.send_history[0].seq, 10u);
  EXPECT_EQ(fx.s.send_history[0].sent_at, kGccEstimatorT0);
  EXPECT_EQ(fx.s.send_history[0].size, 1000u);
  // The mark is needed because an arrival of this number could belong to either transmission.
  EXPECT_TRUE(fx.s.send_history[0].resent);
  EXPECT_EQ(fx.s.send_history[1].seq, 11u);
  // A number noted as not sent loses its send record, which takes the history from 3 entries to 2,
  // and joins the unsent set, as 99 does without ever having had one.
  fx.est.note_sequence(11);
  fx.est.note_sequence(99);  // no record: only noted
  EXPECT_EQ(fx.s.send_history.size(), 2u);
  EXPECT_EQ(fx.s.unsent_seqs.size(), 2u);
  for (int i = 0; i < 5000; ++i) fx.est.on_packet_sent(100 + i, 100, kGccEstimatorT0 + 10);
  // The history keeps the newest 4096 records. Numbers 100 to 5099 were added, so the oldest left
  // is 5100 − 4096 = 1004, and the two earlier records are gone as well.
  EXPECT_EQ(fx.s.send_history.size(), 4096u);
  EXPECT_EQ(fx.s.send_history.front().seq, 100u + 5000 - 4096);
}

// A missing packet counts as lost once it is old enough that reordering can't explain it. The
// window is 30 ms at the small round trip and 80 ms at the larger one, and its end is exclusive:
// 29 ms is still young, 30 ms is lost.
TEST(GccEstimator, ReorderWindowDecidesYoungOrLost) {
  struct Case {
    Duration rtt, jitter;
    MonoNs age;  // T_max − send time of the missing packet
    bool young;
  } cases[] = {
      {5ms, 1ms, 29 * kGccEstimatorMs, true},
      {5ms, 1ms, 30 * kGccEstimatorMs, false},
      {40ms, 10ms, 79 * kGccEstimatorMs, true},
      {40ms, 10ms, 80 * kGccEstimatorMs, false},
  };
  for (const auto& c : cases) {
    Fixture fx;
    const auto lost = fx.send(kGccEstimatorT0, 1, 0);
    // Sent after the missing packet and arriving 5 ms later, at T0 + age. That arrival is the
    // newest in the report, so the missing packet's age comes out exactly as the table says.
    const auto ok = fx.send(kGccEstimatorT0 + c.age - 5 * kGccEstimatorMs, 1, 0);
    fx.est.on_feedback(report({{ok, kGccEstimatorT0 + c.age}}, {lost}, c.rtt, c.jitter));
    EXPECT_EQ(fx.s.report_young, c.young ? 1u : 0u) << c.age;
    EXPECT_EQ(fx.s.report_lost, c.young ? 0u : 1u) << c.age;
  }
}

// At the first report the missing packet is 20 ms old, inside the 30 ms window, and is merely
// remembered. The second report brings the newest arrival to 80 ms, which settles the matter:
// counted as lost, or forgotten if it has arrived.
TEST(GccEstimator, YoungLossLaterLostOrForgiven) {
  for (bool arrives_late : {false, true}) {
    Fixture fx;
    const auto missing = fx.send(kGccEstimatorT0, 1, 0);
    const auto a = fx.send(kGccEstimatorT0 + 5 * kGccEstimatorMs, 1, 0);
    fx.est.on_feedback(report({{a, kGccEstimatorT0 + 20 * kGccEstimatorMs}}, {missing}, 5ms, 1ms));
    EXPECT_EQ(fx.s.young_losses.size(), 1u);
    const auto b = fx.send(kGccEstimatorT0 + 60 * kGccEstimatorMs, 1, 0);
    std::vector<FeedbackReport::Received> rx{{b, kGccEstimatorT0 + 80 * kGccEstimatorMs}};
    // The late packet is listed after a newer one with a later arrival, so the outcome must not
    // depend on the order of entries in the report.
    if (arrives_late) rx.push_back({missing, kGccEstimatorT0 + 70 * kGccEstimatorMs});
    fx.est.on_feedback(report(rx, {}, 5ms, 1ms));
    EXPECT_TRUE(fx.s.young_losses.empty());
    EXPECT_EQ(fx.s.young_counted, arrives_late ? 0u : 1u);
    // The second report names no missing packets, so this loss comes from the remembered entry
    // alone.
    EXPECT_EQ(fx.s.report_lost, arrives_late ? 0u : 1u);
  }
}

TEST(GccEstimator, SelfDroppedNeverLost) {
  Fixture fx;
  const auto a = fx.send(kGccEstimatorT0, 1, 0);
  fx.est.note_sequence(a + 1);
  const auto b = fx.send(kGccEstimatorT0 + 200 * kGccEstimatorMs, 1, 0);
  fx.est.on_feedback(report({{b, kGccEstimatorT0 + 220 * kGccEstimatorMs}}, {a + 1}));
  EXPECT_EQ(fx.s.ignored_self_dropped, 1u);
  EXPECT_EQ(fx.s.report_lost, 0u);
}

// None of these numbers was sent by this fixture. Round trip, jitter and the loss count don't need
// a send time and are still updated, but delay trend, queue and rate do, so they must stay put.
// Leaving last_feedback_at empty means such a report isn't taken as an answer to our own sending.
TEST(GccEstimator, UnmatchedReportTouchesOnlyCountersAndLoss) {
  Fixture fx;
  fx.est.on_feedback(
      report({{500, kGccEstimatorT0}, {501, kGccEstimatorT0 + kGccEstimatorMs}}, {502}, 33ms, 4ms));
  EXPECT_EQ(fx.s.feedback, 1u);
  EXPECT_EQ(fx.s.rtt_ns, 33 * kGccEstimatorMs);
  EXPECT_EQ(fx.s.jitter_ns, 4 * kGccEstimatorMs);
  EXPECT_EQ(fx.s.report_lost, 1u);
  EXPECT_GT(fx.s.loss, 0.0);
  EXPECT_EQ(fx.s.trend.deltas, 0u);
  EXPECT_FALSE(fx.s.last_feedback_at);
  EXPECT_EQ(fx.s.estimate_bps, 20'000'000.0);
  EXPECT_EQ(fx.s.queue, 0.0);
}

TEST(GccEstimator, PathResetFlagRunsOnlyEntryThenPathChange) {
  Fixture fx;
  fx.s.estimate_bps = 8'000'000;
  const auto a = fx.send(kGccEstimatorT0, 1, 0);
  auto r = report({{a, kGccEstimatorT0 + 10 * kGccEstimatorMs}}, {a + 7}, 50ms, 2ms);
  // The flag must take effect before the lists are processed: what they say concerns the old path
  // and would otherwise seed the new path's loss history.
  r.path_reset = true;
  r.ce = 3;
  fx.est.on_feedback(r);
  EXPECT_EQ(fx.s.feedback, 1u);
  EXPECT_EQ(fx.s.rtt_ns, 50 * kGccEstimatorMs);
  EXPECT_EQ(fx.s.ecn_ce, 3u);
  // A path change halves the estimate, from 8 to 4 Mbit/s, and the received packet in the same
  // report adds no increase on top.
  EXPECT_EQ(fx.s.estimate_bps, 4'000'000.0);
  EXPECT_EQ(fx.s.report_lost, 0u);  // missing list not processed
  EXPECT_TRUE(fx.s.loss_outcomes.empty());
  EXPECT_TRUE(fx.logged("путь сменился: история CC сброшена"));
}

TEST(GccEstimator, TrendlineSlope) {
  Trendline t;
  t.samples.push_back({0, 0});
  t.samples.push_back({10, 1});
  t.samples.push_back({20, 2});
  // Accumulated and smoothed delay both start at 3 ms, so a delay change of 0 leaves the smoothed
  // value at 3 and the new sample (30, 3) falls on the line of the other three. The slope of 0.1
  // is then scaled by 4 × 4.0 to 1.6 ms.
  t.accumulated_ms = 3;
  t.smoothed_ms = 3;
  t.deltas = 3;
  t.update(0, 30);  // smoothed stays 3: samples on a line of slope 0.1
  EXPECT_NEAR(t.trend_ms, 0.1 * 4 * 4.0, 1e-12);
  Trendline flat;
  // With equal x values the least-squares denominator is zero, and the trend must keep its 0
  // instead of becoming NaN.
  for (int i = 0; i < 4; ++i) flat.update(1, 5);  // all x equal: no slope
  EXPECT_EQ(flat.trend_ms, 0.0);
  Trendline few;
  few.update(1, 0);
  few.update(1, 10);
  few.update(1, 20);
  EXPECT_EQ(few.trend_ms, 0.0);  // fewer than 4 samples
}

// A trend sample is the change between two groups, so the first report yields none and the second
// yields one. The last part sets the previous group by hand to force a send-time difference of
// zero, which has to be passed over without counting a delta.
TEST(GccEstimator, SameMeanSendTimeDoesNotFeedTrend) {
  Fixture fx;
  fx.est.on_packet_sent(1, 1200, kGccEstimatorT0);
  fx.est.on_packet_sent(2, 1200, kGccEstimatorT0 + 10 * kGccEstimatorMs);
  fx.est.on_feedback(report({{1, kGccEstimatorT0 + 20 * kGccEstimatorMs}}));
  fx.est.on_feedback(report({{2, kGccEstimatorT0 + 30 * kGccEstimatorMs}}));
  EXPECT_EQ(fx.s.trend.deltas, 1u);
  // a group with the same mean send time as the previous one
  fx.s.prev_group =
      ArrivalGroup{kGccEstimatorT0 + 40 * kGccEstimatorMs, kGccEstimatorT0 + 45 * kGccEstimatorMs};
  fx.est.on_packet_sent(3, 1200, kGccEstimatorT0 + 40 * kGccEstimatorMs);
  fx.est.on_feedback(report({{3, kGccEstimatorT0 + 60 * kGccEstimatorMs}}));
  EXPECT_EQ(fx.s.trend.deltas, 1u);
}

TEST(GccEstimator, ThresholdAdaptationBounds) {
  // Drive the detector with large trends: the threshold stays within [6, 600] and does
  // not move on a trend more than 15 ms beyond it.
  Fixture fx;
  MonoNs t = kGccEstimatorT0;
  // Each report arrives 3 ms later against its send time than the one before, as with a queue that
  // keeps growing, which pushes the trend up steadily.
  for (int i = 0; i < 200; ++i) {
    const auto seq = fx.send(t, 1, 0);
    fx.est.on_feedback(
        report({{seq, t + 20 * kGccEstimatorMs + static_cast<MonoNs>(i) * 3 * kGccEstimatorMs}}));
    EXPECT_GE(fx.s.threshold_ms, 6.0);
    EXPECT_LE(fx.s.threshold_ms, 600.0);
    t += 20 * kGccEstimatorMs;
  }
  Fixture quiet;
  t = kGccEstimatorT0;
  // Constant delay keeps the trend at zero, so the threshold sinks from 12.5 until it rests on its
  // lower bound of 6. The 300 reports cover 6 s, long enough to get there.
  for (int i = 0; i < 300; ++i) {
    const auto seq = quiet.send(t, 1, 0);
    quiet.est.on_feedback(report({{seq, t + 20 * kGccEstimatorMs}}));
    t += 20 * kGccEstimatorMs;
  }
  EXPECT_DOUBLE_EQ(quiet.s.threshold_ms, 6.0);
}

TEST(GccEstimator, DetectorDtCappedAt200ms) {
  Fixture fx;
  const auto a = fx.send(kGccEstimatorT0, 1, 0);
  fx.est.on_feedback(report({{a, kGccEstimatorT0 + 20 * kGccEstimatorMs}}));
  const auto b = fx.send(kGccEstimatorT0 + 2 * kSec, 1, 0);
  // Saves and sets the estimate in one step, below the maximum, so the growth that follows isn't
  // clipped.
  const double before = fx.s.estimate_bps = 10'000'000;
  fx.est.on_feedback(report({{b, kGccEstimatorT0 + 2 * kSec + 20 * kGccEstimatorMs}}));
  // Growth is 8 % per second. Two seconds of silence would allow 16 %, but the step is capped at
  // 0.2 s and so yields 1.6 %, from 10 to 10.16 Mbit/s.
  EXPECT_DOUBLE_EQ(fx.s.estimate_bps, before * (1 + 0.08 * 0.2));
}

// ---- rate decisions ----

TEST(DecideRate, IncreaseByDt) {
  Fixture fx;
  fx.s.estimate_bps = 10'000'000;
  // 0.08 × 0.02 s = 0.0016, which adds 16,000 to 10,000,000.
  fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
  EXPECT_DOUBLE_EQ(fx.s.estimate_bps, 10'016'000.0);
  EXPECT_EQ(fx.s.action, RateControlState::Increase);
}

// A running delay-response probe owns the rate. Heavy loss and overuse arrive together here, and
// either would normally cut; a change now would alter the load whose effect on delay is being
// measured.
TEST(DecideRate, ResponseProbeHoldsEvenUnderHeavyLoss) {
  Fixture fx;
  fx.s.estimate_bps = 1'000'000;  // below the clamp floor: not clamped while the probe runs
  fx.s.response_probe =
      GccState::ResponseProbe{2'000'000, kGccEstimatorT0 + kSec, kGccEstimatorT0 + 2 * kSec, 0};
  fx.s.loss = 0.6;
  fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Overuse);
  EXPECT_EQ(fx.s.estimate_bps, 1'000'000.0);
  EXPECT_EQ(fx.s.action, RateControlState::Hold);
}

namespace {
// A fresh one-way-delay sample with the given queue terms (ns) at `now`.
void set_queue(GccState& s, MonoNs now, double owd_queue, double standing) {
  // Stamping the sample with `now` keeps it from being treated as stale, and the single window
  // entry with a minimum of 0 replaces whatever was there before. Both queue terms are given in
  // nanoseconds, so 15 ms is 15e6.
  s.last_owd_sample_at = now;
  s.owd_min_500ms.clear();
  s.owd_min_500ms.push_back({now, 0});
  s.queue = owd_queue;
  s.standing_queue = standing;
}
}  // namespace

// A delay cut is triggered by the change into overuse, not by overuse lasting. The second call is
// past the cooldown and still doesn't cut; the Normal in between re-arms the edge, so the fourth
// does.
TEST(DecideRate, EdgeOnlyOnFirstOveruse) {
  Fixture fx;
  fx.s.recv_rate_bps = 8'000'000;
  fx.s.queue = 6e6;  // owd term ≥ 5 ms
  MonoNs t = kGccEstimatorT0;
  const BandwidthUsage seq[] = {BandwidthUsage::Overuse, BandwidthUsage::Overuse,
                                BandwidthUsage::Normal, BandwidthUsage::Overuse};
  const bool decrease[] = {true, false, false, true};
  for (int i = 0; i < 4; ++i) {
    fx.est.decide_rate(t, 20 * kGccEstimatorMs, seq[i]);
    EXPECT_EQ(fx.s.action == RateControlState::Decrease, decrease[i]) << i;
    t += 100 * kGccEstimatorMs;  // past the cooldown
  }
}

// With a 10 ms round trip and 5 ms jitter the wait between cuts is 50 ms, end included: 49 ms
// holds, 50 ms cuts. Loss of 0.5 asks for a cut both times, so the cooldown alone makes the
// difference.
TEST(DecideRate, DecreaseCooldown) {
  Fixture fx;
  fx.s.recv_rate_bps = 8'000'000;
  fx.s.rtt_ns = 10 * kGccEstimatorMs;
  fx.s.jitter_ns = 5 * kGccEstimatorMs;
  fx.s.loss = 0.5;
  fx.s.last_decrease_at = kGccEstimatorT0;
  fx.s.last_loss_decrease_at = std::nullopt;
  fx.est.decide_rate(kGccEstimatorT0 + 49 * kGccEstimatorMs, 20 * kGccEstimatorMs,
                     BandwidthUsage::Normal);
  EXPECT_EQ(fx.s.action, RateControlState::Hold);
  fx.est.decide_rate(kGccEstimatorT0 + 50 * kGccEstimatorMs, 20 * kGccEstimatorMs,
                     BandwidthUsage::Normal);
  EXPECT_EQ(fx.s.action, RateControlState::Decrease);
}

// Delay cuts take the measured receive rate as the target, or 85 % of it when a confirmed queue
// above 10 ms has to drain: 0.85 × 8 = 6.8 Mbit/s. In the loss rows a receive rate at the floor
// isn't used, and the estimate shrinks by half the loss: 10 × (1 − 0.3 / 2) = 8.5 and 10 × (1 −
// 0.5 / 2) = 7.5.
TEST(DecideRate, DecreaseTargets) {
  struct Case {
    const char* name;
    double est, recv, loss, confirmed_ms;
    bool edge;
    double expected;
  } cases[] = {
      {"delay decrease goes to the receive rate", 10e6, 8e6, 0, 0, true, 8e6},
      {"confirmed queue above 10 ms: 85 % of it", 10e6, 8e6, 0, 15, true, 6.8e6},
      {"receive rate above the estimate", 10e6, 12e6, 0, 0, true, 12e6},
      {"loss 0.3 with a receive rate at the floor", 10e6, 300'000, 0.3, 0, false, 8.5e6},
      {"loss 0.5 with a receive rate at the floor", 10e6, 300'000, 0.5, 0, false, 7.5e6},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.s.estimate_bps = c.est;
    fx.s.recv_rate_bps = c.recv;
    fx.s.loss = c.loss;
    if (c.edge) fx.s.queue = 6e6;
    // Must follow the line before it, since it overwrites the 6 ms queue with the confirmed value.
    if (c.confirmed_ms > 0)
      set_queue(fx.s, kGccEstimatorT0, c.confirmed_ms * 1e6, c.confirmed_ms * 1e6);
    fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs,
                       c.edge ? BandwidthUsage::Overuse : BandwidthUsage::Normal);
    EXPECT_EQ(fx.s.action, RateControlState::Decrease) << c.name;
    EXPECT_NEAR(fx.s.estimate_bps, c.expected, 1) << c.name;
    EXPECT_TRUE(fx.logged("CC: снижение оценки")) << c.name;
  }
}

// When the application sends little, the receive rate shows its demand and not the link's
// capacity. Cutting to the received 1 Mbit/s would be far too deep, so the cut stops at a quarter
// of the start rate. The 100 packets of 1250 bytes make exactly 1 Mbit over the second.
TEST(DecideRate, AppLimitedDelayDecreaseFloor) {
  Fixture fx;
  fx.s.estimate_bps = 8'000'000;
  fx.s.recv_rate_bps = 1'000'000;
  fx.s.queue = 6e6;
  // 1 Mbit/s of sending over the last second: app-limited
  for (int i = 0; i < 100; ++i)
    fx.est.on_packet_sent(fx.next_seq++, 1250,
                          kGccEstimatorT0 + static_cast<MonoNs>(i) * 10 * kGccEstimatorMs);
  fx.est.decide_rate(kGccEstimatorT0 + kSec, 20 * kGccEstimatorMs, BandwidthUsage::Overuse);
  EXPECT_EQ(fx.s.action, RateControlState::Decrease);
  EXPECT_DOUBLE_EQ(fx.s.estimate_bps, 5'000'000.0);  // 25 % of the start rate
}

// An episode that ends within 1.5 s was a brief disturbance, and the estimate jumps straight to
// `bounce_to_bps`. At 1.6 s the jump is forfeited and what remains is ordinary growth, 6 Mbit/s ×
// 1.0016, well under the limit checked below.
TEST(DecideRate, ShortEpisodeBounce) {
  for (MonoNs age : {1200 * kGccEstimatorMs, 1600 * kGccEstimatorMs}) {
    Fixture fx;
    fx.s.estimate_bps = 6'000'000;
    LossEpisode e;
    e.started_at = kGccEstimatorT0 - age;
    e.bounce_to_bps = 10'000'000;
    e.cap_bps = 10'000'000;
    e.decreased = e.app_limited_decrease = e.settled = true;
    fx.s.episode = e;
    fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
    EXPECT_FALSE(fx.s.episode);
    if (age <= 1500 * kGccEstimatorMs) {
      EXPECT_EQ(fx.s.estimate_bps, 10'000'000.0);
      EXPECT_EQ(fx.s.rebounds, 1u);
    } else {
      EXPECT_LT(fx.s.estimate_bps, 6'100'000.0);
      EXPECT_EQ(fx.s.rebounds, 0u);
    }
  }
}

// Congestion 2 s after a bounce shows that the rate bounced to was too high. Both the last good
// rate and the new episode's bounce target fall to the received 7 Mbit/s; otherwise the estimate
// could swing between 10 and 7 again and again.
TEST(DecideRate, DevaluesLastGoodAfterBounce) {
  Fixture fx;
  fx.s.estimate_bps = 10'000'000;
  fx.s.recv_rate_bps = 7'000'000;
  fx.s.queue = 6e6;
  fx.s.last_rebound_at = kGccEstimatorT0 - 2 * kSec;
  fx.s.last_good_bps = 10'000'000;
  fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Overuse);
  ASSERT_TRUE(fx.s.episode);
  EXPECT_TRUE(fx.s.episode->after_bounce);
  EXPECT_EQ(fx.s.last_good_bps, 7'000'000.0);
  EXPECT_EQ(fx.s.episode->bounce_to_bps, 7'000'000.0);
  EXPECT_TRUE(fx.logged("CC: last_good обесценен — перегрузка в пределах 5 с после отскока"));
}

TEST(DecideRate, ClampAlwaysHolds) {
  // Whatever the branch, the estimate ends inside [floor, max]; the floor is the block's own
  // minimum rate, not a share of the start rate.
  const double estimates[] = {0, 1e3, 2.9e5, 1.9e6, 2.1e6, 1e7, 2e7, 3e7, 1e12};
  const BandwidthUsage usages[] = {BandwidthUsage::Normal, BandwidthUsage::Overuse,
                                   BandwidthUsage::Underuse};
  for (double e0 : estimates)
    for (auto u : usages)
      for (double loss : {0.0, 0.5}) {
        // Built anew for every combination, since the cooldown, the overuse edge and an open
        // episode from an earlier call would hide the branch under test.
        Fixture fx;
        fx.s.estimate_bps = e0;
        fx.s.loss = loss;
        fx.s.queue = 6e6;
        fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, u);
        EXPECT_GE(fx.s.estimate_bps, 300'000.0);
        EXPECT_LE(fx.s.estimate_bps, 20'000'000.0);
      }
}

TEST(DecideRate, TheLowerBoundStopsOnlyADecreaseThatStartsAboveIt) {
  // With the 20 Mbit/s start rate the bound is 2 Mbit/s. A decrease from above it stops
  // there; from at or below it the estimate follows the link down (a 1 Mbit/s link must not be
  // sent 2 Mbit/s for good). A delay-only decrease while app-limited keeps its 5 Mbit/s bound
  // and lowers no estimate below it: that signal is the one delay noise fakes.
  struct Case {
    const char* name;
    double est, recv, loss;
    bool app_limited;
    double expected;
  } cases[] = {
      {"loss cut from above the bound stops at it", 2.5e6, 1e6, 0.5, false, 2e6},
      {"loss cut from the bound follows the receive rate", 2e6, 1e6, 0.5, false, 1e6},
      {"loss cut from below the bound", 1.2e6, 0.6e6, 0.5, false, 0.6e6},
      {"loss cut to a receive rate under the floor", 0.4e6, 0.2e6, 0.5, false, 0.3e6},
      {"app-limited delay cut from above its bound stops at it", 8e6, 1e6, 0, true, 5e6},
      {"app-limited delay cut from below its bound leaves the estimate", 4e6, 1e6, 0, true, 4e6},
      {"delay cut from the bound, not app-limited", 2e6, 1e6, 0, false, 1e6},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.s.estimate_bps = c.est;
    fx.s.recv_rate_bps = c.recv;
    fx.s.loss = c.loss;
    fx.s.queue = 6e6;
    // Rows without this traffic have no known send rate, so the app-limited rule can't apply to
    // them.
    if (c.app_limited)
      for (int i = 0; i < 100; ++i)  // 1 Mbit/s of sending over the last second
        fx.est.on_packet_sent(fx.next_seq++, 1250,
                              kGccEstimatorT0 + static_cast<MonoNs>(i) * 10 * kGccEstimatorMs);
    // Loss rows report Normal and delay rows Overuse, which leaves a single cause for each cut.
    // The call comes a full second after T0 so that the one-second send rate is available.
    fx.est.decide_rate(kGccEstimatorT0 + kSec, 20 * kGccEstimatorMs,
                       c.loss > 0 ? BandwidthUsage::Normal : BandwidthUsage::Overuse);
    EXPECT_EQ(fx.s.action, RateControlState::Decrease) << c.name;
    EXPECT_NEAR(fx.s.estimate_bps, c.expected, 1) << c.name;
  }
}

// ---- rate probe ----

namespace {
// A loss-fade episode that has decreased, with a 1-s send rate of `send_bps` and a loss
// window of `acked`/`lost` at `now`.
void probe_setup(Fixture& fx, MonoNs now, double est, double send_bps, std::uint32_t acked,
                 std::uint32_t lost) {
  fx.s.estimate_bps = est;
  const int n = 100;
  // Splits the rate into 100 packets over one second: 4 Mbit/s is 500,000 bytes, or 5000 bytes
  // each, every 10 ms up to 10 ms before `now`.
  const auto size = static_cast<std::uint32_t>(send_bps / 8 / n);
  for (int i = 0; i < n; ++i)
    fx.est.on_packet_sent(fx.next_seq++, size,
                          now - kSec + static_cast<MonoNs>(i) * 10 * kGccEstimatorMs);
  fx.s.loss = 0.2;
  // The window entry and the running sums below describe the same outcomes and have to be set
  // together; the estimator relies on the sums matching the entries.
  fx.s.loss_outcomes.push_back({now - 10 * kGccEstimatorMs, acked, lost, 0});
  fx.s.win_acked = acked;
  fx.s.win_lost = lost;
  // Two seconds back puts the last cut well past the cooldown, so that it can't block the call
  // under test.
  fx.s.last_decrease_at = now - 2 * kSec;
  LossEpisode e;
  e.started_at = now - 3 * kSec;
  e.decreased = e.loss_fade = true;
  e.cap_bps = est;
  fx.s.episode = e;
}
}  // namespace

// The probe lowers the rate to see whether loss goes down with it. It drops to the send rate of 4
// Mbit/s in the first row, and to 5 Mbit/s in the second, where sending runs at 7. In the third
// the estimate has too little room below it to learn anything, so the losses are put down to the
// path without a trial.
TEST(RateProbe, StartLevels) {
  struct Case {
    double est, send, loss;
    bool starts;
    double level;
  } cases[] = {
      {10e6, 4e6, 0.2, true, 4e6},
      {10e6, 7e6, 0.0, true, 5e6},
      {2.4e6, 1.5e6, 0.2, false, 0},
  };
  for (const auto& c : cases) {
    Fixture fx;
    const auto lost = static_cast<std::uint32_t>(c.loss * 100);
    probe_setup(fx, kGccEstimatorT0, c.est, c.send, 100 - lost, lost);
    // Keeps the smoothed loss at 0.2 or more even in the row whose loss window is empty of losses,
    // so that the smoothed value and the window can differ.
    fx.s.loss = std::max(c.loss, 0.2);
    fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
    ASSERT_TRUE(fx.s.episode);
    if (c.starts) {
      EXPECT_EQ(fx.s.episode->phase.kind, PhaseKind::ProbeLow) << c.est;
      EXPECT_NEAR(fx.s.estimate_bps, c.level, 1) << c.est;
      EXPECT_EQ(fx.s.action, RateControlState::Hold);
      EXPECT_TRUE(fx.s.probe_window_since);
    } else {
      EXPECT_EQ(fx.s.episode->phase.kind, PhaseKind::PathLoss);
      EXPECT_TRUE(fx.logged(
          "CC: проба темпа невозможна (оценка у отправки или у пола) — потери считаются путевыми"));
    }
  }
}

// The low phase ends when both enough time and enough outcomes are there: 3 s with 19 outcomes
// isn't enough, nor is 0.9 s with 20, while 1 s with 20 is. A verdict from fewer packets would
// rest on chance.
TEST(RateProbe, LowPhaseNeedsTimeAndOutcomes) {
  struct Case {
    MonoNs age;
    std::uint64_t outcomes;
    bool ends;
  } cases[] = {{3 * kSec, 19, false}, {900 * kGccEstimatorMs, 20, false}, {kSec, 20, true}};
  for (const auto& c : cases) {
    Fixture fx;
    probe_setup(fx, kGccEstimatorT0, 10e6, 4e6, 80, 20);
    auto& ph = fx.s.episode->phase;
    ph.kind = PhaseKind::ProbeLow;
    ph.started_at = kGccEstimatorT0 - c.age;
    ph.before_bps = 10e6;
    ph.level_bps = 4e6;
    ph.loss_before = 0.2;
    ph.outcomes_before = 100;
    ph.send_before_bps = 4e6;
    // Records the number of cuts at the start of the probe. A different count later means that a
    // cut fell inside the probe, which would abort it.
    ph.generation = fx.s.decreases;
    fx.s.estimate_bps = 4e6;
    fx.s.probe_window_since = kGccEstimatorT0 - c.age;
    fx.s.probe_acked = c.outcomes - 4;  // loss stays at 20 %
    fx.s.probe_lost = 4;
    fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
    if (c.ends) {
      // loss did not follow the rate: path losses, estimate back at the old level
      EXPECT_EQ(fx.s.episode->phase.kind, PhaseKind::PathLoss);
      EXPECT_EQ(fx.s.estimate_bps, 10e6);
    } else {
      EXPECT_EQ(fx.s.episode->phase.kind, PhaseKind::ProbeLow);
    }
  }
}

// A cut during the low phase was measured against the lowered rate, so its ratio is carried over
// to the rate before the probe: 3 / 4 of 10 Mbit/s is 7.5. Keeping 3 Mbit/s would charge the
// estimate twice, once for the probe and once for the cut.
TEST(RateProbe, DecreaseDuringLowPhaseAbortsAndRescales) {
  Fixture fx;
  probe_setup(fx, kGccEstimatorT0, 3e6, 4e6, 80, 20);
  auto& ph = fx.s.episode->phase;
  ph.kind = PhaseKind::ProbeLow;
  ph.started_at = kGccEstimatorT0 - 100 * kGccEstimatorMs;
  ph.before_bps = 10e6;
  ph.level_bps = 4e6;
  ph.generation = fx.s.decreases;
  // Raised after the generation was stored; the mismatch between the two is what marks the probe
  // as disturbed.
  fx.s.decreases += 1;
  fx.s.last_loss_decrease_at = kGccEstimatorT0;  // no new loss signal in this call
  fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
  // the aborted probe leaves an open episode without loss_fade, which then ends
  EXPECT_FALSE(fx.s.episode);
  EXPECT_TRUE(fx.logged("CC: проба темпа прервана — снижение в фазе пробы"));
  // 3 000 000 × 10 000 000 / 4 000 000, then the call's own hold
  EXPECT_NEAR(fx.s.estimate_bps, 7'500'000, 1);
}

TEST(RateProbe, ReturnPhaseCongestionVerdict) {
  Fixture fx;
  probe_setup(fx, kGccEstimatorT0, 10e6, 4e6, 80, 20);
  auto& ph = fx.s.episode->phase;
  ph.kind = PhaseKind::ProbeReturn;
  ph.started_at = kGccEstimatorT0 - 400 * kGccEstimatorMs;
  ph.level_bps = 4e6;
  // Loss was 1 % at the low rate and is 20 of 100 after returning, so it follows the rate. That is
  // the sign of a full link, where path losses would have stayed the same in both phases.
  ph.loss_low = 0.01;
  ph.loss_before = 0.2;
  ph.outcomes_low = 200;
  ph.outcomes_before = 100;
  ph.send_low_bps = 4e6;
  ph.generation = fx.s.decreases;
  fx.s.probe_window_since = kGccEstimatorT0 - 400 * kGccEstimatorMs;
  fx.s.probe_acked = 80;
  fx.s.probe_lost = 20;
  fx.est.decide_rate(kGccEstimatorT0, 20 * kGccEstimatorMs, BandwidthUsage::Normal);
  ASSERT_TRUE(fx.s.episode);
  EXPECT_EQ(fx.s.episode->phase.kind, PhaseKind::Congestion);
  // The verdict puts the rate back to the low level and counts as a full decrease: both timestamps
  // and the counter move, so the cooldown starts from here and no second cut follows for the same
  // loss.
  EXPECT_EQ(fx.s.estimate_bps, 4e6);
  EXPECT_EQ(fx.s.last_loss_decrease_at, kGccEstimatorT0);
  EXPECT_EQ(fx.s.last_decrease_at, kGccEstimatorT0);
  EXPECT_EQ(fx.s.decreases, 1u);
}

// ---- path changes and feedback loss ----

TEST(PathChanges, PathChangedRates) {
  // Half the old estimate, at most a quarter of the start rate, and never under 300 kbit/s: 20
  // halves to 10 and is held to 5 Mbit/s, while 400 kbit/s would halve to 200 and is lifted to
  // 300.
  const std::pair<double, double> cases[] = {{8e6, 4e6}, {20e6, 5e6}, {400e3, 300e3}};
  for (auto [in, out] : cases) {
    Fixture fx;
    fx.s.estimate_bps = in;
    fx.est.on_path_changed();
    EXPECT_EQ(fx.s.estimate_bps, out);
  }
}

TEST(PathChanges, EpochHoldArming) {
  Fixture fx;
  fx.est.on_path_epoch_changed(kGccEstimatorT0);
  EXPECT_TRUE(fx.s.epoch_hold_pending);
  // A second change 3 s after the first clears the pending hold without arming another, and the
  // arming time stays at T0. This keeps a path that flaps quickly from holding the rate again and
  // again; 6 s after that time, a change arms it anew.
  fx.est.on_path_epoch_changed(kGccEstimatorT0 + 3 * kSec);
  EXPECT_FALSE(fx.s.epoch_hold_pending);
  EXPECT_EQ(fx.s.epoch_hold_armed_at, kGccEstimatorT0);
  fx.est.on_path_epoch_changed(kGccEstimatorT0 + 6 * kSec);
  EXPECT_TRUE(fx.s.epoch_hold_pending);
  EXPECT_EQ(fx.s.epoch_hold_armed_at, kGccEstimatorT0 + 6 * kSec);
  EXPECT_TRUE(fx.s.response_probe_armed);
  EXPECT_EQ(fx.s.threshold_ms, 12.5);
  // Packets sent before the newest change travelled the old path, so their delays must not enter
  // the new path's measurements.
  EXPECT_EQ(fx.s.ignore_sent_before, kGccEstimatorT0 + 6 * kSec);
}

// A new epoch keeps the old noise levels for a while, because with none at all ordinary jitter
// would look like a growing queue. After 10 s they give way to what was learned since then, here
// 1000 µs = 1e6 ns, or to 0 if nothing was.
TEST(PathChanges, EpochKeepsNoiseForTenSeconds) {
  for (bool relearn : {false, true}) {
    Fixture fx;
    fx.s.rtt_noise = 3e6;
    fx.s.owd_noise = 2e6;
    fx.s.trend_noise_ms = 4;
    fx.est.on_path_epoch_changed(kGccEstimatorT0);
    EXPECT_EQ(fx.s.rtt_noise, 3e6);
    Access::noise(fx.est, kGccEstimatorT0 + 9 * kSec, true);
    EXPECT_EQ(fx.s.rtt_noise, 3e6);
    if (relearn) {
      for (int i = 0; i < 100; ++i)
        fx.s.noise_samples.push_back({kGccEstimatorT0 + 9 * kSec, 1000, 1000, 0, false});
      // Clears the time of the last recompute; otherwise the 250 ms spacing between recomputes
      // would skip the call below, which comes at the same instant as the previous one.
      fx.s.noise_computed_at.reset();
      Access::noise(fx.est, kGccEstimatorT0 + 9 * kSec, true);
      EXPECT_TRUE(fx.s.noise_learned);
    }
    Access::noise(fx.est, kGccEstimatorT0 + 10 * kSec, true);
    if (relearn)
      EXPECT_EQ(fx.s.rtt_noise, 1e6);
    else
      EXPECT_EQ(fx.s.rtt_noise, 0.0);
  }
}

// The wait depends on round trip and jitter: 500 ms on the short path, 530 ms on the middle one
// and 1 s on the long one. It is checked to the nanosecond, and the end of the wait already counts
// as loss.
TEST(FeedbackWatchdog, Limits) {
  struct Case {
    Duration rtt, jitter;
    MonoNs limit;
  } cases[] = {{20ms, 5ms, 500 * kGccEstimatorMs},
               {200ms, 20ms, 530 * kGccEstimatorMs},
               {400ms, 100ms, kSec}};
  for (const auto& c : cases) {
    Fixture fx;
    const auto a = fx.send(kGccEstimatorT0, 1, 0);
    fx.est.on_feedback(report({{a, kGccEstimatorT0 + 10 * kGccEstimatorMs}}, {}, c.rtt, c.jitter));
    fx.send(kGccEstimatorT0 + 20 * kGccEstimatorMs, 1, 0);  // first unanswered send
    fx.send(kGccEstimatorT0 + 50 * kGccEstimatorMs, 1, 0);  // 30 ms later
    // The wait counts from the second unanswered send, 50 ms after T0, whereas the reported start
    // of the loss is the first unanswered send at 20 ms.
    fx.est.on_feedback_gap(kGccEstimatorT0 + 50 * kGccEstimatorMs + c.limit - 1);
    EXPECT_FALSE(fx.est.feedback_lost());
    fx.est.on_feedback_gap(kGccEstimatorT0 + 50 * kGccEstimatorMs + c.limit);
    EXPECT_TRUE(fx.est.feedback_lost());
    EXPECT_EQ(fx.est.feedback_lost_since(), kGccEstimatorT0 + 20 * kGccEstimatorMs);
    EXPECT_TRUE(fx.logged("CC: нет обратной связи — темп и цель энкодера до пола"));
  }
}

TEST(FeedbackWatchdog, NeverLostBeforeFirstReportAndEstimateKept) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 100, 10 * kGccEstimatorMs);
  // A minute of silence with steady sending changes nothing, because without a first report it
  // can't be told whether the other side has started to answer.
  fx.est.on_feedback_gap(kGccEstimatorT0 + 60 * kSec);
  EXPECT_FALSE(fx.est.feedback_lost());

  fx.s.estimate_bps = 2'000'000;
  const auto a = fx.send(kGccEstimatorT0 + 61 * kSec, 1, 0);
  fx.est.on_feedback(report({{a, kGccEstimatorT0 + 61 * kSec + 10 * kGccEstimatorMs}}));
  // Read after the report, which may itself have raised the estimate; the comparison below is
  // meant to show the effect of the loss alone.
  const double est = fx.s.estimate_bps;
  fx.send(kGccEstimatorT0 + 62 * kSec, 2, 40 * kGccEstimatorMs);
  fx.est.on_feedback_gap(kGccEstimatorT0 + 64 * kSec);
  ASSERT_TRUE(fx.est.feedback_lost());
  // The target falls to the floor while the stored estimate keeps its value, so sending can pick
  // up from there once feedback returns.
  EXPECT_EQ(fx.est.target_rate_bps(), 300'000u);
  const auto b = fx.send(kGccEstimatorT0 + 64 * kSec, 1, 0);
  fx.est.on_feedback(report({{b, kGccEstimatorT0 + 64 * kSec + 10 * kGccEstimatorMs}}));
  EXPECT_FALSE(fx.est.feedback_lost());
  // One nanosecond past the newest send: packets up to that point went out at the floor rate or
  // during the silence and would distort measurements after the resume.
  EXPECT_EQ(fx.s.resume_sent_after, kGccEstimatorT0 + 64 * kSec + 1);
  EXPECT_GE(fx.s.estimate_bps, est);  // unchanged by the loss itself
  fx.est.on_feedback_gap(kGccEstimatorT0 + 65 * kSec);
  EXPECT_TRUE(fx.logged("CC: обратная связь вернулась — темп снова по оценке"));
}

// ---- noise level and the delay-response probe ----

TEST(NoiseLevel, LearnsAtHundredSamplesWithSelectedQuantiles) {
  Fixture fx;
  // Samples hold microseconds in ascending steps, so the value picked reveals the index used.
  // There are 99, one short of the 100 needed.
  for (std::uint32_t i = 0; i < 99; ++i)
    fx.s.noise_samples.push_back({kGccEstimatorT0, i * 100, i * 10, i * 10, false});
  Access::noise(fx.est, kGccEstimatorT0, true);  // takes no sample itself: no send rate known
  EXPECT_FALSE(fx.s.noise_learned);
  fx.s.noise_samples.push_back({kGccEstimatorT0, 99 * 100, 99 * 10, 99 * 10, false});
  // The call before marked the recompute time although it learned nothing, so this one comes too
  // early even with 100 samples present.
  Access::noise(fx.est, kGccEstimatorT0 + 100 * kGccEstimatorMs,
                true);  // within 250 ms of the last recompute
  EXPECT_FALSE(fx.s.noise_learned);
  Access::noise(fx.est, kGccEstimatorT0 + 250 * kGccEstimatorMs, true);
  EXPECT_TRUE(fx.s.noise_learned);
  // Index 90 holds 90 × 100 = 9000 µs, stored as nanoseconds. The trend uses index 99 instead, 990
  // µs = 0.99 ms, since a single trend peak is enough to cause a false overuse.
  EXPECT_EQ(fx.s.rtt_noise, 9'000.0 * 1000);  // i90 = 90
  EXPECT_EQ(fx.s.owd_noise, 900.0 * 1000);
  EXPECT_DOUBLE_EQ(fx.s.trend_noise_ms, 0.99);  // i99 = 99, the largest
}

// Samples of 60 ms are held to 50 ms; a larger allowance could pass off a real queue as noise.
TEST(NoiseLevel, RttNoiseCappedAt50ms) {
  Fixture fx;
  for (int i = 0; i < 100; ++i)
    fx.s.noise_samples.push_back({kGccEstimatorT0, 60'000, 0, 0, false});
  Access::noise(fx.est, kGccEstimatorT0, true);
  EXPECT_EQ(fx.s.rtt_noise, 50e6);
}

// Loss of 5 % inside the refutation period suggests that the delay seen under load was a queue
// after all. The 50 samples taken under load are dropped and the 120 others stay, enough to keep
// the level learned. The recompute time is cleared so that the level is derived again from what is
// left.
TEST(NoiseLevel, RefutationKeepsUnloadedSamples) {
  Fixture fx;
  for (int i = 0; i < 120; ++i)
    fx.s.noise_samples.push_back({kGccEstimatorT0, 1000, 1000, 0, false});
  for (int i = 0; i < 50; ++i) fx.s.noise_samples.push_back({kGccEstimatorT0, 9000, 9000, 0, true});
  fx.s.noise_learned = true;
  fx.s.noise_refute_until = kGccEstimatorT0 + 40 * kSec;
  fx.s.loss = 0.05;
  Access::noise(fx.est, kGccEstimatorT0 + kSec, false);
  EXPECT_EQ(fx.s.noise_samples.size(), 120u);
  EXPECT_TRUE(fx.s.noise_learned);
  EXPECT_FALSE(fx.s.noise_computed_at);
}

// A congestion mark means that the network is already pushing back, so the probe is given up
// before its planned end and the rate saved at its start, 10 Mbit/s, returns at once.
TEST(ResponseProbe, CeAbortsAndRestores) {
  Fixture fx;
  fx.s.estimate_bps = 5e6;
  fx.s.response_probe =
      GccState::ResponseProbe{10e6, kGccEstimatorT0 + kSec, kGccEstimatorT0 + 2 * kSec, 5000};
  fx.s.ecn_ce = 1;
  Access::noise(fx.est, kGccEstimatorT0, true);
  EXPECT_FALSE(fx.s.response_probe);
  EXPECT_EQ(fx.s.estimate_bps, 10e6);
  EXPECT_TRUE(fx.logged("CC: проба отклика задержки прервана потерями или CE"));
}

// The probe has run its 400 ms, but seven samples are too few to judge by. The rate is restored as
// in any ending, while neither a verdict nor a noise sample is recorded, so a thin measurement
// leaves no trace.
TEST(ResponseProbe, SevenSamplesGiveNoVerdict) {
  Fixture fx;
  fx.s.estimate_bps = 5e6;
  fx.s.response_probe =
      GccState::ResponseProbe{10e6, kGccEstimatorT0, kGccEstimatorT0 + 400 * kGccEstimatorMs, 5000};
  for (int i = 0; i < 7; ++i)
    fx.s.load_samples.push_back(
        {kGccEstimatorT0 + static_cast<MonoNs>(i) * 50 * kGccEstimatorMs, 0, 5000, 0, true});
  Access::noise(fx.est, kGccEstimatorT0 + 400 * kGccEstimatorMs, false);
  EXPECT_FALSE(fx.s.response_probe);
  EXPECT_EQ(fx.s.estimate_bps, 10e6);
  EXPECT_FALSE(fx.s.noise_verdict_until);
  EXPECT_TRUE(fx.s.noise_samples.empty());
}

// Sets up everything else the probe wants: it is enabled, two edge cuts are recorded, 40 samples
// were taken under load and sending runs at 200 × 12,500 bytes in a second, 20 Mbit/s. The missing
// arming flag is then the one reason not to start, and setting it starts the probe at half the
// estimate.
TEST(ResponseProbe, NotArmedBeforeAPathChange) {
  Fixture fx;
  fx.est.set_noise_probe(true);
  fx.s.edge_cut_times.push_back(kGccEstimatorT0);
  fx.s.edge_cut_times.push_back(kGccEstimatorT0);
  for (int i = 0; i < 40; ++i) fx.s.load_samples.push_back({kGccEstimatorT0, 0, 5000, 0, true});
  fx.send(kGccEstimatorT0 - kSec, 200, 5 * kGccEstimatorMs, 12'500);  // 20 Mbit/s
  Access::noise(fx.est, kGccEstimatorT0, false);
  EXPECT_FALSE(fx.s.response_probe);
  fx.s.response_probe_armed = true;
  Access::noise(fx.est, kGccEstimatorT0 + kGccEstimatorMs, true);
  EXPECT_TRUE(fx.s.response_probe);
  EXPECT_EQ(fx.s.estimate_bps, 10e6);
}

// ---- drain check ----

TEST(DrainCheck, VerdictTable) {
  struct Case {
    double fall_ms;
    std::uint64_t verified, series_after;
  } cases[] = {{240, 1, 0}, {100, 0, 2}, {50, 0, 2}, {-100, 0, 2}};
  for (const auto& c : cases) {
    Fixture fx;
    fx.send(kGccEstimatorT0, 1, 0);
    DrainCheck dc;
    dc.start_sent = kGccEstimatorT0;
    dc.anchor = kGccEstimatorT0;
    dc.capacity_bps = 10e6;
    dc.pre_probe_bps = 10e6;
    // 6250 bytes are 50,000 bits, which at 5 Mbit/s is 10 ms of sending; the 100 buckets cover one
    // second.
    for (int k = 0; k < 100; ++k) dc.sent_buckets[k] = 6250;  // 5 Mbit/s
    dc.newest_tracked = kGccEstimatorT0 + 1050 * kGccEstimatorMs;
    dc.min_tracked_sent = kGccEstimatorT0 + 50 * kGccEstimatorMs;
    dc.first_tracked_arrival = kGccEstimatorT0 + 100 * kGccEstimatorMs;
    dc.last_tracked_arrival = kGccEstimatorT0 + 1100 * kGccEstimatorMs;
    dc.baseline_owd = 300 * static_cast<std::int64_t>(kGccEstimatorMs);
    fx.s.drain_check = dc;
    // The delay now is the 300 ms baseline less the fall, so the row with −100 stands for a delay
    // that grew to 400 ms.
    fx.s.drain_owd_window.push_back({kGccEstimatorT0 + 1050 * kGccEstimatorMs,
                                     static_cast<std::int64_t>((300 - c.fall_ms) * 1e6)});
    Access::drain_evaluate(fx.est, kGccEstimatorT0 + 1200 * kGccEstimatorMs);
    EXPECT_EQ(fx.s.drain_verified, c.verified) << c.fall_ms;
    if (c.series_after) {
      ASSERT_TRUE(fx.s.drain_check) << c.fall_ms;
      EXPECT_EQ(fx.s.drain_check->series, c.series_after);
      EXPECT_EQ(fx.s.drain_check->refuted_before, c.fall_ms == 50);
    } else {
      EXPECT_FALSE(fx.s.drain_check);
      EXPECT_EQ(fx.s.drain_verdict, DrainStored::Verified);
    }
    EXPECT_TRUE(fx.logged("CC: проверка осушения откликом задержки"));
  }
}

// Loss during the check makes its delays too weak a basis for another round, so it ends here. The
// estimate also stays at 3 Mbit/s: after losses, going back up would be risky.
TEST(DrainCheck, LossyCheckGivesVerdictButNoRepetition) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 1, 0);
  DrainCheck dc;
  dc.start_sent = kGccEstimatorT0;
  dc.capacity_bps = 10e6;
  dc.pre_probe_bps = 20e6;
  dc.lossy = true;
  dc.newest_tracked = kGccEstimatorT0 + 1050 * kGccEstimatorMs;
  dc.baseline_owd = 0;
  fx.s.estimate_bps = 3e6;
  fx.s.drain_check = dc;
  fx.s.drain_owd_window.push_back({kGccEstimatorT0 + 1050 * kGccEstimatorMs, 0});
  Access::drain_evaluate(fx.est, kGccEstimatorT0 + 1200 * kGccEstimatorMs);
  EXPECT_FALSE(fx.s.drain_check);
  EXPECT_EQ(fx.s.estimate_bps, 3e6);  // nothing restored
}

TEST(DrainCheck, ThirdOfSeriesRestores) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 1, 0);
  DrainCheck dc;
  dc.start_sent = kGccEstimatorT0;
  dc.capacity_bps = 10e6;
  dc.pre_probe_bps = 20e6;
  // The last permitted round. Without a fall in delay there is no queue to drain and the lowered
  // rate was needless, so the check ends and the rate comes back, though not to the full 20 Mbit/s
  // from before.
  dc.series = 3;
  dc.newest_tracked = kGccEstimatorT0 + 1050 * kGccEstimatorMs;
  dc.baseline_owd = 0;
  fx.s.estimate_bps = 3e6;
  fx.s.drain_check = dc;
  fx.s.drain_owd_window.push_back(
      {kGccEstimatorT0 + 1050 * kGccEstimatorMs, 0});  // no fall: Refuted
  Access::drain_evaluate(fx.est, kGccEstimatorT0 + 1200 * kGccEstimatorMs);
  EXPECT_FALSE(fx.s.drain_check);
  EXPECT_EQ(fx.s.estimate_bps, 5e6);  // restored to a quarter of the start rate
}

// A silence in the middle of the check leaves a hole in its delay samples, so it is dropped
// without a verdict when feedback returns. The rate it had lowered must be given back, or the
// estimate would stay down for a check that no longer exists; the same report may then add growth,
// hence the lower bound in the last line.
TEST(DrainCheck, InterruptedByReturnOfFeedbackRestores) {
  Fixture fx;
  fx.send(kGccEstimatorT0, 1, 0);
  DrainCheck dc;
  dc.start_sent = kGccEstimatorT0;
  dc.pre_probe_bps = 20e6;
  fx.s.estimate_bps = 3e6;
  fx.s.drain_check = dc;
  fx.s.drain_verdict = DrainStored::Pending;
  fx.s.feedback_lost = true;
  const auto a = fx.send(kGccEstimatorT0 + kSec, 1, 0);
  fx.est.on_feedback(report({{a, kGccEstimatorT0 + kSec + 10 * kGccEstimatorMs}}));
  EXPECT_FALSE(fx.s.drain_check);
  EXPECT_EQ(fx.s.drain_verdict, DrainStored::None);
  EXPECT_GE(fx.s.estimate_bps, 5e6);
}

// ---- arrival gaps ----

TEST(ArrivalGaps, StallGap) {
  Fixture fx;
  // steady traffic first so that delay minima exist
  MonoNs t = kGccEstimatorT0;
  for (int i = 0; i < 20; ++i, t += 10 * kGccEstimatorMs) {
    const auto s = fx.send(t, 1, 0);
    fx.est.on_feedback(report({{s, t + 20 * kGccEstimatorMs}}));
  }
  // Two packets sent 10 ms apart arrive 500 ms apart. Little was sent in between, so the link held
  // back delivery and didn't lose a stretch of traffic. The window runs over send times, starting
  // with the packet before the gap.
  const auto a = fx.send(t, 1, 0);
  const auto b = fx.send(t + 10 * kGccEstimatorMs, 1, 0);
  fx.est.on_feedback(report({{a, t + 20 * kGccEstimatorMs}}));
  fx.est.on_feedback(report({{b, t + 520 * kGccEstimatorMs}}));
  EXPECT_EQ(fx.s.arrival_gaps, 1u);
  ASSERT_TRUE(fx.s.gap_window);
  EXPECT_EQ(fx.s.gap_window->start, t);
  EXPECT_EQ(fx.s.gap_window->end,
            t + 10 * kGccEstimatorMs + 1);  // clamped to the newest send + 1 ns
  EXPECT_TRUE(fx.s.jitter_stall_since);
}

TEST(ArrivalGaps, OutageGapExcusesMissingPackets) {
  Fixture fx;
  MonoNs t = kGccEstimatorT0;
  for (int i = 0; i < 20; ++i, t += 10 * kGccEstimatorMs) {
    const auto s = fx.send(t, 1, 0);
    fx.est.on_feedback(report({{s, t + 20 * kGccEstimatorMs}}));
  }
  // continuous sending at 5 ms spacing for 400 ms; only the first and last arrive, 500 ms apart
  const auto first = fx.send(t, 81, 5 * kGccEstimatorMs);
  // 81 packets at 5 ms put the last send 400 ms after the first. It arrives 120 ms later, so the
  // arrival gap of 500 ms covers a stretch in which packets were sent but did not get through.
  const auto last = first + 80;
  fx.est.on_feedback(report({{first, t + 20 * kGccEstimatorMs}}));
  std::vector<std::uint32_t> missing;
  for (auto s = first + 1; s < last; ++s) missing.push_back(s);
  fx.est.on_feedback(report({{last, t + 520 * kGccEstimatorMs}}, missing));
  EXPECT_EQ(fx.s.arrival_gaps, 1u);
  ASSERT_TRUE(fx.s.gap_window);
  EXPECT_EQ(fx.s.gap_window->end, t + 400 * kGccEstimatorMs);
  // The 79 packets between the two are put down to the outage. Counting them as loss would cut the
  // rate for a break that a lower rate could not have prevented.
  EXPECT_EQ(fx.s.gap_excused, missing.size());
  EXPECT_EQ(fx.s.report_lost, 0u);
}

// The 500 ms gaps above lie between these two. 150 ms is still within ordinary jitter, and 1.2 s
// is too long to be excused as a passing stall.
TEST(ArrivalGaps, TooLongOrTooShortRecordsNothing) {
  for (MonoNs arrive_gap : {1200 * kGccEstimatorMs, 150 * kGccEstimatorMs}) {
    Fixture fx;
    const auto a = fx.send(kGccEstimatorT0, 1, 0);
    const auto b = fx.send(kGccEstimatorT0 + 10 * kGccEstimatorMs, 1, 0);
    fx.est.on_feedback(report({{a, kGccEstimatorT0 + 20 * kGccEstimatorMs}}));
    fx.est.on_feedback(report({{b, kGccEstimatorT0 + 20 * kGccEstimatorMs + arrive_gap}}));
    EXPECT_EQ(fx.s.arrival_gaps, 0u) << arrive_gap;
  }
}
