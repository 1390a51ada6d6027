// The scavenger feed on explicit times: its test switches, the lane's floor and reset on a
// path change, the cap beside the video, the deep-queue limit, the halving causes it names
// and its two-second record.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "service/video/bulk.hpp"
#include "service/video/scavenger_feed.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kScavMs = 1'000'000;
namespace sc = transport::scavenger;

TEST(ScavengerOptions, SwitchesAreTrimmedAnyCaseAndOtherwiseTheDefault) {
  struct Case {
    std::optional<std::string_view> detector, noisy;
    bool detector_on;
    std::uint8_t noisy_owd;
    std::size_t warnings;
  };
  const Case cases[] = {
      {" ON ", std::nullopt, true, 1, 1},
      {"1", std::nullopt, false, 1, 0},
      {"true", std::nullopt, false, 1, 0},
      {std::nullopt, "Off", false, 0, 1},
      {std::nullopt, "no", false, 1, 0},
      {std::nullopt, " on", false, 1, 1},
      {std::string_view("\xff\xfe"), std::string_view("o\xff"), false, 1, 0},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("zv_host::service::scavenger=warn");
    const auto o = scavenger_options_from(c.detector, c.noisy);
    EXPECT_EQ(o.relay_policer_detector, c.detector_on) << c.detector.value_or("-");
    EXPECT_EQ(o.noisy_owd, c.noisy_owd) << c.noisy.value_or("-");
    EXPECT_EQ(log.lines.size(), c.warnings) << log.all();
  }
}

TEST(ScavengerFeed, ChunksFlightCapsAndTheRateCapBesideTheVideo) {
  // One millisecond of the rate, within 1200..16384 bytes.
  EXPECT_EQ(bulk_chunk_bytes(0), 1200u);
  EXPECT_EQ(bulk_chunk_bytes(1'000'000), 1200u);
  EXPECT_EQ(bulk_chunk_bytes(40'000'000), 5000u);
  EXPECT_EQ(bulk_chunk_bytes(400'000'000), 16'384u);
  // Twice the bandwidth-delay product with an RTT of at least 10 ms.
  EXPECT_EQ(bulk_flight_cap(2 * kScavMs, 8'000'000), 20'000u);
  EXPECT_EQ(bulk_flight_cap(50 * kScavMs, 8'000'000), 100'000u);
  EXPECT_EQ(bulk_flight_cap(50 * kScavMs, 0), 0u);
  // 85 % of the estimate less the video's peak (bytes per 100 ms as bit/s), not below 0.
  EXPECT_EQ(ScavengerFeed::rate_cap(20'000'000, 125'000), 7'000'000u);
  EXPECT_EQ(ScavengerFeed::rate_cap(10'000'000, 125'000), 0u);
  EXPECT_EQ(ScavengerFeed::reset_rate(2'000'000), 192'000u);
  EXPECT_EQ(ScavengerFeed::reset_rate(20'000'000), 1'000'000u);
}

TEST(ScavengerFeed, APathChangeResetsTheRateAndSettlesForAtLeastHalfASecond) {
  for (const auto& [rtt_ms, settle_ms] :
       {std::pair<std::uint64_t, std::uint64_t>{20, 500}, {300, 900}}) {
    ScavengerFeed feed;
    ScavengerInputs in;
    in.estimate_bps = 2'000'000;
    in.link_rtt_ns = rtt_ms * kScavMs;
    in.stream_pending = true;
    std::uint64_t t = 1000 * kScavMs;
    feed.step(t, in);
    // Bulk runs for a while with an empty queue: the rate climbs above the floor.
    for (int i = 0; i < 400; ++i) feed.step(t += kScavMs, in);
    EXPECT_GT(feed.rate_bps(), 192'000u);
    in.path_epoch_changes = 1;
    t += kScavMs;
    const auto lane = feed.step(t, in);
    EXPECT_EQ(feed.resets(), 1u);
    EXPECT_EQ(feed.settle_until_ns(), t + settle_ms * kScavMs) << rtt_ms;
    EXPECT_EQ(lane.rate_bps, 192'000u);
    EXPECT_EQ(lane.floor_bps, 192'000u);
  }
}

TEST(ScavengerFeed, TheLaneStaysBesideTheVideoAndAtItsMinimumUnderADeepQueue) {
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 20'000'000;
  in.link_rtt_ns = 10 * kScavMs;
  in.stream_pending = true;
  std::uint64_t t = 1000 * kScavMs;
  // The video takes 10 Mbit/s: 1250 bytes released each millisecond.
  std::uint64_t released = 0;
  ScavengerLane lane;
  for (int i = 0; i < 2000; ++i) {
    released += 1250;
    in.released_total = released;
    lane = feed.step(t += kScavMs, in);
  }
  EXPECT_LE(lane.rate_bps, ScavengerFeed::rate_cap(20'000'000, 125'000));
  EXPECT_GE(lane.rate_bps, 1'000'000u);
  EXPECT_EQ(lane.floor_bps, 1'000'000u);

  // The controller sees 45 ms of queue above its noise: the lane drops to 192 kbit/s.
  transport::cc::EstimatorSnapshot snap;
  snap.queue = std::chrono::milliseconds(45);
  snap.owd_noise = std::chrono::milliseconds(1);
  snap.feedback = 1;
  in.snapshot = snap;
  lane = feed.step(t += kScavMs, in);
  EXPECT_EQ(lane.rate_bps, 192'000u);
  EXPECT_EQ(lane.floor_bps, 192'000u);
  EXPECT_EQ(feed.last_turn().queue_ns, 44 * kScavMs);
  EXPECT_EQ(feed.last_turn().q_src, 0);  // "max"
  const auto w = feed.take_window();
  EXPECT_EQ(w.p7_deep_ticks, 1u);
  EXPECT_EQ(w.p7_active_ticks, 2001u);
  EXPECT_EQ(w.q_src_ticks[2], 2000u);  // "rtt" while there was no feedback
  EXPECT_EQ(w.q_src_ticks[0], 1u);
}

TEST(ScavengerFeed, HalvingCausesFromTheControllerAndThePaceHeadroom) {
  struct Step {
    transport::cc::BandwidthUsage usage;
    std::uint64_t decreases;
    double loss;
    std::uint64_t deferrals;
    sc::DelayReason cause;
  };
  using U = transport::cc::BandwidthUsage;
  const Step steps[] = {
      {U::Normal, 0, 0.0, 0, sc::DelayReason::None},
      {U::Overuse, 0, 0.0, 0, sc::DelayReason::Overuse},
      {U::Normal, 1, 0.0, 0, sc::DelayReason::Decrease},
      {U::Normal, 1, 0.03, 0, sc::DelayReason::Loss},
      {U::Normal, 1, 0.05, 0, sc::DelayReason::None},  // loss stayed high: no new cause
      {U::Normal, 1, 0.0, 1, sc::DelayReason::Headroom},
  };
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 10'000'000;
  std::uint64_t t = 1000 * kScavMs;
  for (const auto& s : steps) {
    transport::cc::EstimatorSnapshot snap;
    snap.usage = s.usage;
    snap.decreases = s.decreases;
    snap.loss = s.loss;
    in.snapshot = snap;
    in.headroom_deferrals = s.deferrals;
    feed.step(t += kScavMs, in);
    EXPECT_EQ(feed.last_turn().cause, s.cause) << sc::to_string(s.cause);
  }
}

TEST(ScavengerFeed, FeedbackAgesGiveTheMedianOfTheWindow) {
  for (const auto& [gaps_us, median_us] :
       {std::pair<std::vector<std::uint64_t>, std::uint64_t>{{5, 1, 9}, 5}, {{1, 2, 3, 4}, 3}}) {
    ScavengerFeed feed;
    ScavengerInputs in;
    transport::cc::EstimatorSnapshot snap;
    std::uint64_t t = 1000 * kScavMs;
    snap.feedback = 1;
    in.snapshot = snap;
    feed.step(t, in);
    for (const auto g : gaps_us) {
      ++snap.feedback;
      in.snapshot = snap;
      feed.step(t += g * 1000, in);
    }
    const auto w = feed.take_window();
    ASSERT_TRUE(w.median_feedback_age_ns);
    EXPECT_EQ(*w.median_feedback_age_ns, median_us * 1000);
    EXPECT_EQ(*w.max_feedback_gap_ns, *std::max_element(gaps_us.begin(), gaps_us.end()) * 1000);
    // The record restarts.
    const auto next = feed.take_window();
    EXPECT_FALSE(next.median_feedback_age_ns);
    EXPECT_FALSE(next.max_feedback_gap_ns);
  }
}

}  // namespace
}  // namespace zv::host::service
