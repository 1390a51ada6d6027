// The outcomes the rate controller promises, judged on the simulated bottleneck; checks that
// the path model itself behaves as queueing predicts; and the feedback codec.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "zv/ccsim/ccsim.hpp"

using namespace zv::ccsim;

namespace {

Result run_and_print(const Scenario& sc) {
  const Result r = run(sc);
  std::printf("%s", format_table(std::span(&r, 1)).c_str());
  return r;
}

Result run_named(std::string_view name) {
  const Scenario sc = find_scenario(name);
  if (sc.name.empty()) {
    ADD_FAILURE() << "no scenario " << name;
    return {};
  }
  return run_and_print(sc);
}

const Settle* change_at(const DirectionResult& d, MonoNs at) {
  for (const auto& c : d.changes)
    if (c.at == at) return &c;
  return nullptr;
}

void expect_media_in_bounds(const Result& r) {
  for (const auto& f : r.flows) {
    if (f.kind != FlowKind::Media) continue;
    EXPECT_TRUE(f.estimate_in_bounds) << f.label;
    EXPECT_GT(f.reports, 0u) << f.label;
  }
}

Scenario one_sender(FlowKind kind, std::uint32_t rate_bps, std::uint64_t link_bps,
                    MonoNs duration) {
  Scenario sc;
  sc.name = "model";
  if (link_bps) sc.forward.capacity = {{0, link_bps}};
  sc.forward.buffer = 100 * kMs;
  FlowSpec f;
  f.kind = kind;
  f.label = "A";
  f.rate_bps = rate_bps;
  f.one_way = 20 * kMs;
  sc.flows = {f};
  sc.duration = duration;
  return sc;
}

}  // namespace

// ---- the path model ----

TEST(CcSimPath, FixedSenderMeetsTheQueueThatTheRatesPredict) {
  struct Case {
    std::uint32_t rate_bps;
    double goodput_bps, loss, queue_max_ms;
  };
  // below the link nothing waits longer than one packet; above it the 100 ms buffer fills
  // (less the packets that do not fit whole) and the excess, 1 - 4/5 of what is sent, is
  // dropped
  for (const Case c : {Case{3'000'000, 3e6, 0.0, 2.4}, Case{5'000'000, 4e6, 0.2, 100.0}}) {
    SCOPED_TRACE(c.rate_bps);
    const Result r = run_and_print(one_sender(FlowKind::Fixed, c.rate_bps, 4'000'000, 20 * kSec));
    const FlowResult& f = r.flows.at(0);
    EXPECT_NEAR(f.goodput_bps, c.goodput_bps, 0.01 * c.goodput_bps);
    EXPECT_NEAR(f.loss, c.loss, 0.005);
    EXPECT_LE(r.forward.queue_max_ms, c.queue_max_ms + 0.1);
    EXPECT_GE(r.forward.queue_max_ms, c.queue_max_ms - 5);
    EXPECT_GT(f.reports, 700u);
  }
}

TEST(CcSimPath, LossModelsDropTheirMeanShare) {
  for (const LossModel m : {LossModel::random(0.05), LossModel::gilbert_elliott(0.004, 0.1, 0.5)}) {
    SCOPED_TRACE(m.mean_loss());
    Scenario sc = one_sender(FlowKind::Fixed, 20'000'000, 0, 30 * kSec);
    sc.forward.loss = m;
    const Result r = run_and_print(sc);
    EXPECT_NEAR(r.flows.at(0).loss, m.mean_loss(), 0.25 * m.mean_loss());
  }
}

TEST(CcSimPath, JitterAndStallsKeepThePacketOrder) {
  // a fixed sender on a jittery link and through a stall: every packet arrives, none after a
  // later one, and the goodput is the send rate
  Scenario sc = one_sender(FlowKind::Fixed, 10'000'000, 0, 15 * kSec);
  sc.forward.jitter = 10 * kMs;
  sc.forward.spikes = {{5 * kSec, 200 * kMs, 0, true}};
  const Result r = run_and_print(sc);
  EXPECT_EQ(r.flows.at(0).loss, 0.0);
  EXPECT_EQ(r.flows.at(0).reordered, 0u);
  EXPECT_NEAR(r.flows.at(0).goodput_bps, 10e6, 0.02e6);
}

TEST(CcSimPath, TcpFlowFillsTheLinkAndSharesItWithAnother) {
  Scenario sc = one_sender(FlowKind::TcpLong, 0, 2'000'000, 60 * kSec);
  sc.forward.buffer = 300 * kMs;
  sc.flows[0].one_way = 50 * kMs;
  Scenario two = sc;
  two.flows.push_back(sc.flows[0]);
  two.flows[1].label = "B";
  two.flows[1].start = 10 * kSec;
  const Result one = run_and_print(sc);
  EXPECT_GT(one.flows.at(0).goodput_bps, 0.95 * 2e6);
  EXPECT_LT(one.flows.at(0).loss, 0.02);
  const Result both = run_and_print(two);
  const double a = both.flows.at(0).goodput_bps, b = both.flows.at(1).goodput_bps;
  EXPECT_GT(a + b, 0.95 * 2e6);
  EXPECT_GT(b, 0.5 * a);  // the later flow, with 50 s of the 60, still gets a fair part
}

// ---- what the controller promises ----

TEST(CcSim, StepDownDrainsWithinTwoSecondsAndGrowsBackAtEightPercent) {
  struct Case {
    const char* scenario;
    MonoNs at;
  };
  for (const Case c :
       {Case{"steps-20-5-20", 10 * kSec}, Case{"tc-8-2-8", 10 * kSec}, Case{"far-above", 0}}) {
    SCOPED_TRACE(c.scenario);
    const Result r = run_named(c.scenario);
    expect_media_in_bounds(r);
    const Settle* s = change_at(r.forward, c.at);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->drain_s, 0.0);
    EXPECT_LE(s->drain_s, 2.0);
    EXPECT_GE(s->settle_s, 0.0);
    EXPECT_LE(s->settle_s, 2.0);
    EXPECT_EQ(s->overshoots, 0);
    if (c.at == 0) continue;
    // from about 5 to 16 Mbit/s (80 % of 20), or from about 1.6 to 6.4 Mbit/s (80 % of 8), at
    // 8 % per second of feedback: about 15 s
    const Settle* up = change_at(r.forward, 20 * kSec);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->drain_s, 0.0);
    EXPECT_GE(up->settle_s, 12.0);
    EXPECT_LE(up->settle_s, 19.0);
  }
}

TEST(CcSim, DelaySpikeIsNotTakenForCongestion) {
  // a 200 ms stall: the held packets come as one late burst and change nothing
  const Result stall = run_named("stall-200");
  expect_media_in_bounds(stall);
  EXPECT_EQ(stall.flows.at(0).decreases, 0u);
  EXPECT_GT(stall.flows.at(0).send_bps, 0.99 * 20e6);
  // 200 ms more delay for half a second: the rate over the run stays above 90 %
  const Result step = run_named("delay-step-200");
  expect_media_in_bounds(step);
  EXPECT_GT(step.flows.at(0).send_bps, 0.9 * 20e6);
  EXPECT_EQ(step.flows.at(0).loss, 0.0);
}

TEST(CcSim, RandomLossWithoutCongestionKeepsTheRate) {
  for (const char* name : {"loss-1", "loss-5", "ge-loss", "ge-outage"}) {
    SCOPED_TRACE(name);
    Scenario sc = find_scenario(name);
    ASSERT_FALSE(sc.name.empty());
    sc.duration = 15 * kSec;  // a rate that loss pulls down is down well before this
    const Result r = run_and_print(sc);
    expect_media_in_bounds(r);
    EXPECT_GE(r.flows.at(0).send_bps, 0.9 * 20e6);
    EXPECT_LT(r.forward.queue_p95_ms, 10.0);
  }
}

TEST(CcSim, ALinkSlowerThanATenthOfTheStartRateGetsTheLinkRate) {
  // Started at the session's 20 Mbit/s default, the estimate must come down to the link:
  // the whole RFC 8867 5.1 profile (1 -> 2.5 -> 0.6 -> 1 Mbit/s) drains after every change,
  // and on a 1 Mbit/s link the last 10 s lose nothing worth counting.
  const Result rfc = run_named("rfc-5.1-default");
  expect_media_in_bounds(rfc);
  EXPECT_LT(rfc.flows.at(0).min_target_bps, 600'000u);
  for (const auto& c : rfc.forward.changes) {
    SCOPED_TRACE(c.what);
    EXPECT_GE(c.drain_s, 0.0) << "the queue never drained";
    EXPECT_LE(c.drain_s, 3.0);
  }
  EXPECT_LT(rfc.flows.at(0).loss, 0.15);  // mostly the second before the first cut

  const Result slow = run_named("tc-1");  // measured over its last 10 s
  expect_media_in_bounds(slow);
  EXPECT_LE(slow.flows.at(0).loss, 0.02);
  EXPECT_GE(slow.flows.at(0).min_target_bps, 600'000u);
  EXPECT_LE(slow.flows.at(0).max_target_bps, 1'100'000u);
  EXPECT_GT(slow.forward.utilisation, 0.9);
}

// Every scenario of `ccsim --all`: the estimate stays within its bounds, feedback flows, and
// after every change of the path or of the flows the queue falls below 50 ms again.
class CcSimAll : public ::testing::TestWithParam<std::string> {};

TEST_P(CcSimAll, EstimateInBoundsAndEveryChangeDrains) {
  const Result r = run_named(GetParam());
  expect_media_in_bounds(r);
  for (const DirectionResult* d : {&r.forward, &r.reverse})
    for (const auto& c : d->changes) {
      SCOPED_TRACE(c.what);
      EXPECT_GE(c.drain_s, 0.0) << "the queue never drained";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CcSimAll, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto& s : all_scenarios()) names.push_back(s.name);
                           return names;
                         }()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n;
                           for (char ch : i.param)
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// ---- the feedback codec ----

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
