// The scavenger feed on explicit times: its test switches, the lane's floor and reset on a
// path change or a replaced RTT signal, the noise windows and the RTT jitter allowance, the
// choice of the queue source, the relay cap, the flight cap and the cuts it makes, the
// deep-queue limit, the stall flag, the halving causes it names and its two-second record.
// The RTT signal is a real connection limiter state fed with samples at explicit times.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "service/video/bulk.hpp"
#include "service/video/scavenger_feed.hpp"
#include "zv/transport/pacer/pacer.hpp"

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
  // Without an RTT signal: 85 % of the estimate less the video's peak (bytes per 100 ms as
  // bit/s), not below 0.
  EXPECT_EQ(ScavengerFeed::blind_rate_cap(20'000'000, 125'000), 7'000'000u);
  EXPECT_EQ(ScavengerFeed::blind_rate_cap(10'000'000, 125'000), 0u);
  EXPECT_EQ(ScavengerFeed::reset_rate(2'000'000), 192'000u);
  // The lane the pacer makes of a rate: 1 Mbit/s has the smallest chunk; rate 0 drops the
  // budget it carried to 0.
  transport::pacer::Pacer pacer(10'000'000, 20);
  pacer.configure_bulk(1'000'000, 192'000);
  ASSERT_TRUE(pacer.bulk());
  EXPECT_EQ(pacer.bulk()->base, 1200u);
  pacer.configure_bulk(0, 0);
  EXPECT_EQ(pacer.bulk()->base, 1200u);
  EXPECT_EQ(pacer.bulk()->budget, 0);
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
  // Without an RTT signal the lane stays in the room the estimate leaves beside the video.
  EXPECT_LE(lane.rate_bps, ScavengerFeed::blind_rate_cap(20'000'000, 125'000));
  EXPECT_GE(lane.rate_bps, 1'000'000u);
  EXPECT_FALSE(feed.last_turn().relay_cap_bps);  // a direct path has no relay cap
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

namespace zv::host::service {
namespace {

constexpr std::uint64_t kMs2 = 1'000'000;
namespace sc2 = transport::scavenger;

TEST(ScavengerRules, NoiseWindowsGiveAMedianFromSixteenSamplesAndTheOwdFloor) {
  DelayWindow w;
  std::uint64_t t = 1000 * kMs2;
  for (std::uint64_t i = 1; i <= 15; ++i, t += 32 * kMs2) w.add(t, i * 100);
  EXPECT_FALSE(w.median_us());  // fifteen: none yet
  w.add(t - kMs2, 99'999);      // 31 ms after the last: not taken
  EXPECT_EQ(w.count(), 15u);
  w.add(t, 1600);
  ASSERT_TRUE(w.median_us());
  EXPECT_EQ(*w.median_us(), 900u);  // rank 8 of 100 … 1600

  struct Floor {
    std::optional<std::uint32_t> median;
    std::uint32_t floor;
  };
  for (const auto& c : {Floor{5000, 3000}, Floor{4000, 3000}, Floor{2500, 1500}, Floor{800, 0},
                        Floor{std::nullopt, 0}})
    EXPECT_EQ(ScavengerFeed::owd_noise_floor_us(c.median), c.floor) << c.median.value_or(0);
}

TEST(ScavengerRules, RttJitterAllowanceByIdleMedianAndLaneRate) {
  struct Case {
    std::optional<std::uint32_t> median_us;
    std::uint32_t rate;
    std::uint64_t j_us;
  };
  const Case cases[] = {
      {2000, 2'000'000, 2000}, {2000, 192'000, 2000},
      {2000, 6'000'000, 1000}, {2000, 10'000'000, 0},
      {4000, 2'000'000, 1750}, {800, 2'000'000, 0},
      {std::nullopt, 0, 0},    {4500, 0, 0},
      {1500, 0, 1000},         {3500, 0, 3500},
      {2000, 9'999'999, 0},    {1000, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScavengerFeed::jitter_allowance_us(c.median_us, c.rate), c.j_us)
        << c.median_us.value_or(0) << " µs at " << c.rate;
}

TEST(ScavengerRules, RelayAndFlightCaps) {
  // 85 % of the relay budget less the video's peak (its largest 100 ms as bit/s).
  struct Relay {
    std::uint64_t budget_kbps, peak_bytes;
    std::uint32_t cap;
  };
  for (const auto& c : {Relay{30'000, 37'500, 22'500'000}, Relay{30'000, 0, 25'500'000},
                        Relay{10'000, 125'000, 0}, Relay{1, 0, 850}})
    EXPECT_EQ(ScavengerFeed::relay_rate_cap(c.budget_kbps, c.peak_bytes), c.cap) << c.budget_kbps;
  // 30 ms of the rate, at least 4800 bytes; three quarters on a noisy path, again at least 4800.
  struct Flight {
    std::uint64_t rate;
    bool noisy;
    std::uint64_t cap;
  };
  for (const auto& c :
       {Flight{1'000'000, false, 4800}, Flight{10'000'000, false, 37'500},
        Flight{10'000'000, true, 28'125}, Flight{1'000'000, true, 4800}, Flight{0, false, 4800}})
    EXPECT_EQ(ScavengerFeed::flight_cap_bytes(c.rate, c.noisy), c.cap) << c.rate;
}

// A connection limiter state on the feed's clock, with one round-trip sample per call.
struct TestSignal {
  std::shared_ptr<sc2::LimiterState> state;
  explicit TestSignal(std::uint64_t created)
      : state(std::make_shared<sc2::LimiterState>(created)) {}
  void rtt(std::uint64_t now, std::uint64_t rtt_us) { state->add_delay_sample(now, rtt_us); }
};

TEST(ScavengerFeed, AsksForTheRttSignalOnceASecondAndResetsWhenItIsReplaced) {
  testing::LogCapture log("zv_host::service::scavenger=info");
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 2'000'000;
  in.link_rtt_ns = 20 * kMs2;
  std::uint64_t t = 1000 * kMs2;
  TestSignal a(t), b(t);
  EXPECT_TRUE(feed.rtt_signal_due(t));
  in.rtt_signal = a.state;
  feed.step(t, in);
  EXPECT_EQ(feed.rtt_signal(), a.state);
  EXPECT_TRUE(a.state->attached());
  EXPECT_EQ(feed.resets(), 0u);  // the first signal replaces nothing
  EXPECT_FALSE(feed.rtt_signal_due(t + 999 * kMs2));
  EXPECT_TRUE(feed.rtt_signal_due(t + 1000 * kMs2));
  // The same signal again: nothing happens.
  t += 1000 * kMs2;
  feed.step(t, in);
  EXPECT_EQ(feed.resets(), 0u);
  EXPECT_EQ(log.count("RTT signal replaced"), 0u);
  // A migrated connection brings another one.
  t += 1000 * kMs2;
  in.rtt_signal = b.state;
  const auto lane = feed.step(t, in);
  EXPECT_EQ(feed.rtt_signal(), b.state);
  EXPECT_EQ(feed.resets(), 1u);
  EXPECT_EQ(feed.settle_until_ns(), t + 500 * kMs2);
  EXPECT_EQ(feed.allowance().rate, 192'000u);
  EXPECT_LE(lane.rate_bps, 192'000u);
  ASSERT_EQ(log.count("scavenger: RTT signal replaced (QUIC migration)"), 1u) << log.all();
  EXPECT_NE(log.lines[0].find("zv_host::service::scavenger"), std::string::npos) << log.all();
  // A turn that does not ask keeps the signal it has.
  in.rtt_signal.reset();
  feed.step(t + kMs2, in);
  EXPECT_EQ(feed.rtt_signal(), b.state);
}

TEST(ScavengerFeed, ReleasedBytesGoIntoTheSignalsTwentyMillisecondBuckets) {
  // The signal counts on the connection's clock, 7 s ahead of the loop's.
  constexpr std::uint64_t kAhead = 7000 * kMs2;
  ScavengerFeed feed;
  ScavengerInputs in;
  const std::uint64_t t0 = 1000 * kMs2;
  TestSignal s(t0 + kAhead);
  s.rtt(t0 + kAhead, 4000);
  const auto step = [&](std::uint64_t t, std::uint64_t released) {
    in.released_total = released;
    in.signal_now_ns = t + kAhead;
    feed.step(t, in);
    in.rtt_signal.reset();
  };
  in.rtt_signal = s.state;
  step(t0, 5000);  // the first total only sets the mark
  step(t0 + 5 * kMs2, 6000);
  step(t0 + 19 * kMs2, 6500);
  step(t0 + 21 * kMs2, 9000);
  EXPECT_EQ(s.state->bucket_20ms(0).paced, 1500u);
  EXPECT_EQ(s.state->bucket_20ms(1).paced, 2500u);
  EXPECT_EQ(s.state->bucket_20ms(1).number_plus_one, 2u);
  // The signal's RTT floor is read at its own time.
  EXPECT_EQ(feed.last_turn().rtt_base_ns, 4 * kMs2);
}

// Drives the feed for `ms` milliseconds with a limiter whose RTT sits `queue_us` above its
// floor and a controller snapshot with fresh feedback and `owd_queue_us` of one-way queue.
struct SourceRig {
  ScavengerFeed feed;
  ScavengerInputs in;
  TestSignal sig;
  std::uint64_t t;
  transport::cc::EstimatorSnapshot snap;

  SourceRig(ScavengerOptions o, bool relay, std::uint64_t start) : feed(o), sig(start), t(start) {
    in.estimate_bps = 20'000'000;
    in.link_rtt_ns = 10 * kMs2;
    in.on_relay = relay;
    in.rtt_signal = sig.state;
    sig.rtt(t, 10'000);  // the floor
  }
  void run(std::uint64_t ms, std::uint64_t queue_us, std::optional<std::uint64_t> owd_queue_us) {
    for (std::uint64_t i = 0; i < ms; ++i) {
      t += kMs2;
      sig.rtt(t, 10'000 + queue_us);
      if (owd_queue_us) {
        ++snap.feedback;
        snap.queue = std::chrono::microseconds(*owd_queue_us);
        snap.stall_test_sent_at = t - 5 * kMs2;
        in.snapshot = snap;
      } else {
        in.snapshot.reset();
      }
      feed.step(t, in);
      in.rtt_signal.reset();
    }
  }
};

TEST(ScavengerFeed, QueueSourceByPathNoiseAndSwitch) {
  // The OWD term is the one-way queue less its noise floor: min(median, 4 ms) − 1 ms.
  struct Case {
    const char* name;
    bool relay;
    std::uint8_t noisy_owd;
    std::uint64_t rtt_queue_us;
    std::optional<std::uint64_t> owd_us;
    std::uint64_t owd_term_us;
    std::uint8_t src;
    std::uint64_t selected_us;
  };
  const Case cases[] = {
      {"direct, OWD term: max", false, 1, 5000, 2000, 1000, 0, 5000},
      {"direct, OWD term above the RTT term: max", false, 1, 5000, 9000, 6000, 0, 6000},
      {"direct, no feedback: rtt", false, 1, 5000, std::nullopt, 0, 2, 5000},
      {"relay, quiet median 5 ms: owd", true, 1, 5000, 2000, 1000, 1, 1000},
      {"relay, quiet median 3 ms: max", true, 1, 3000, 2000, 1000, 0, 3000},
      {"relay, switch off: max", true, 0, 5000, 2000, 1000, 0, 5000},
      {"relay, no feedback: rtt", true, 1, 5000, std::nullopt, 0, 2, 5000},
  };
  for (const auto& c : cases) {
    ScavengerOptions o;
    o.noisy_owd = c.noisy_owd;
    SourceRig rig(o, c.relay, 1000 * kMs2);
    // Sixteen quiet samples 32 ms apart fill the quiet-RTT and OWD windows.
    rig.run(600, c.rtt_queue_us, c.owd_us);
    const auto& turn = rig.feed.last_turn();
    EXPECT_EQ(turn.q_src, c.src) << c.name;
    EXPECT_EQ(turn.rtt_queue_ns, c.rtt_queue_us * 1000) << c.name;
    EXPECT_EQ(turn.queue_ns, c.selected_us * 1000) << c.name;
    EXPECT_EQ(turn.owd_term_ns, c.owd_term_us * 1000) << c.name;
    EXPECT_EQ(rig.feed.rtt_quiet_us().value_or(0), c.rtt_queue_us) << c.name;
    EXPECT_EQ(turn.rtt_base_ns.value_or(0), 10 * kMs2) << c.name;
    EXPECT_EQ(turn.relay_cap_bps.has_value(), c.relay) << c.name;
    const auto w = rig.feed.take_window();
    EXPECT_EQ(w.q_src_ticks[0] + w.q_src_ticks[1] + w.q_src_ticks[2], 600u) << c.name;
    // "owd" waits for the sixteenth quiet sample; the others hold from the start.
    EXPECT_EQ(w.q_src_ticks[c.src], c.src == 1 ? 600u - 480u : 600u) << c.name;
  }
}

TEST(ScavengerFeed, TheStallFlagPausesTheLaneWhenTheSignalIsAQuarterSecondOld) {
  for (const auto& [age_ms, paused] : {std::pair<std::uint64_t, bool>{249, false}, {250, true}}) {
    ScavengerFeed feed;
    ScavengerInputs in;
    in.estimate_bps = 10'000'000;
    in.stream_pending = true;
    std::uint64_t t = 1000 * kMs2;
    TestSignal s(t);
    s.rtt(t, 10'000);
    s.state->end_batch(t, 3000, false);  // bytes in flight
    in.rtt_signal = s.state;
    feed.step(t, in);
    in.rtt_signal.reset();
    EXPECT_NE(feed.rate_bps(), 0u);
    feed.step(t + age_ms * kMs2, in);
    EXPECT_EQ(feed.allowance().phase.kind == sc2::BulkPhaseKind::Paused, paused) << age_ms;
    EXPECT_EQ(feed.rate_bps() == 0, paused) << age_ms;  // mode 2 shows rate 0
  }
}

TEST(ScavengerFeed, AFullFlightStopsTheLaneAndAShortRoomCutsIt) {
  // The connection sent nothing of what the pacer released and nothing came back: all of
  // the file bytes are in flight.
  struct Case {
    const char* name;
    std::uint32_t estimate;
    std::uint64_t bulk, interval_ms;
    std::uint64_t cap;
    std::uint32_t rate, floor;
    std::uint64_t flight_ticks, room_ticks;
  };
  const Case cases[] = {
      {"1 Mbit/s: a flight of 6000 bytes fills the 4800", 1'000'000, 6000, 1, 4800, 0, 0, 1, 0},
      {"room for 7500 bytes, a second at 500 kbit/s", 10'000'000, 30'000, 1000, 37'500, 30'000,
       30'000, 0, 1},
      {"room enough", 10'000'000, 1000, 1, 37'500, 500'000, 500'000, 0, 0},
  };
  for (const auto& c : cases) {
    ScavengerFeed feed;
    ScavengerInputs in;
    in.estimate_bps = c.estimate;
    in.stream_pending = true;
    std::uint64_t t = 1000 * kMs2;
    TestSignal s(t);
    in.rtt_signal = s.state;
    feed.step(t, in);
    in.rtt_signal.reset();
    in.released_total = in.released_bulk = c.bulk;
    const auto lane = feed.step(t + c.interval_ms * kMs2, in);
    EXPECT_EQ(feed.last_turn().p7_flight_bytes, c.bulk) << c.name;
    EXPECT_EQ(feed.last_turn().p7_flight_cap_bytes, c.cap) << c.name;
    EXPECT_EQ(lane.rate_bps, c.rate) << c.name;
    EXPECT_EQ(lane.floor_bps, c.floor) << c.name;
    const auto w = feed.take_window();
    EXPECT_EQ(w.p7_flight_ticks, c.flight_ticks) << c.name;
    EXPECT_EQ(w.p7_room_ticks, c.room_ticks) << c.name;
  }
}

TEST(ScavengerFeed, TheRelayCapFollowsTheVideoPeak) {
  // Through a relay that names no budget: 85 % of 30 Mbit/s less the video's peak of
  // 3 Mbit/s (37 500 bytes in 100 ms).
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 20'000'000;
  in.on_relay = true;
  std::uint64_t t = 999 * kMs2;  // the 100 steps after it fill the 100 ms from 1 s on
  feed.step(t, in);
  for (int i = 1; i <= 100; ++i) {
    in.released_total = 375u * static_cast<std::uint64_t>(i);
    feed.step(t += kMs2, in);
  }
  feed.step(t += 100 * kMs2, in);  // the next 100 ms bucket: the first is the peak
  ASSERT_TRUE(feed.last_turn().relay_cap_bps);
  EXPECT_EQ(*feed.last_turn().relay_cap_bps, 22'500'000u);
  in.on_relay = false;
  feed.step(t += kMs2, in);
  EXPECT_FALSE(feed.last_turn().relay_cap_bps);
}

TEST(ScavengerFeed, ALossEpisodeWhileFilesWaitIsJudgedAndLoggedOnce) {
  // Heavy loss 10 ms in, then 12 500 bytes acknowledged in the next 10 ms, while the pacer
  // releases 1200 bytes a millisecond into the signal's 20 ms buckets.
  testing::LogCapture log("zv_host::service::scavenger=info");
  ScavengerFeed feed;
  ScavengerInputs in;
  in.estimate_bps = 20'000'000;
  in.link_rtt_ns = 10 * kMs2;
  in.stream_pending = true;
  const std::uint64_t t0 = 50'000 * kMs2;
  TestSignal s(t0 + 10 * kMs2 - 1000 * kMs2);
  in.rtt_signal = s.state;
  for (std::uint64_t ms = 0; ms <= 300; ++ms) {
    const std::uint64_t t = t0 + ms * kMs2;
    s.rtt(t, 5000);
    if (ms == 10) {
      s.state->add_acked(91'200);
      s.state->add_congestion_event(t, 4800);
    }
    if (ms == 20) s.state->add_acked(12'500);
    in.released_total = in.released_bulk = 1200 * ms;
    feed.step(t, in);
    in.rtt_signal.reset();
  }
  const auto& v = feed.detector().verdicts;
  EXPECT_EQ(v[0] + v[1] + v[2], 1u);
  const auto lines = log.with("scavenger: эпизод relay");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  for (const char* f : {"detector=\"shadow\"", "slots=", "sent_bytes=", "new_kbps=",
                        "rtt_base_us=5000", "verdict=", "relay_budget_firm="})
    EXPECT_NE(lines[0].find(f), std::string::npos) << f << " in " << lines[0];
  // The paced bytes of the five 20 ms slots after the loss: 24 000 each.
  EXPECT_NE(lines[0].find(" slots=5 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" new_bytes=120000 new_kbps=9600 "), std::string::npos) << lines[0];
}

TEST(ScavengerFeed, LimiterHalvingCauses) {
  struct Case {
    const char* name;
    bool relay;
    bool congestion_event;
    std::uint64_t rtt_us;
    sc2::DelayReason cause;
  };
  const Case cases[] = {
      {"loss on a direct path", false, true, 10'000, sc2::DelayReason::Loss},
      {"loss through a relay is the detector's", true, true, 10'000, sc2::DelayReason::None},
      {"a long RTT", false, false, 25'000, sc2::DelayReason::LongRtt},
      {"nothing", false, false, 10'000, sc2::DelayReason::None},
  };
  for (const auto& c : cases) {
    ScavengerFeed feed;
    ScavengerInputs in;
    in.estimate_bps = 10'000'000;
    in.on_relay = c.relay;
    std::uint64_t t = 1000 * kMs2;
    TestSignal s(t);
    s.rtt(t, c.rtt_us);
    in.rtt_signal = s.state;
    feed.step(t, in);
    in.rtt_signal.reset();
    t += kMs2;
    if (c.congestion_event) s.state->add_congestion_event(t - kMs2, 1200);
    s.rtt(t, c.rtt_us);
    feed.step(t, in);
    EXPECT_EQ(feed.last_turn().cause, c.cause) << c.name;
  }
}

}  // namespace
}  // namespace zv::host::service
