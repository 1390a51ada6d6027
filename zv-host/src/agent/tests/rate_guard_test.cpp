#include "agent/rate_guard.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kRateGuardMs = 1'000'000;

// The queued counters as the frame hand-off grows them, and one guard that reads them.
struct RateGuardFixture {
  explicit RateGuardFixture(std::uint32_t target_bps) : guard(target_bps) {}
  RateGuard guard;
  LoopControl control;
  QueueCounters q;
  StageRateInfo stage{.holds_bitrate = false};
  std::uint64_t now = 10'000 * kRateGuardMs;

  void queue(std::uint64_t bytes, bool idr = false) {
    q.bytes_queued += bytes;
    q.frames_queued += 1;
    if (idr) {
      q.idr_bytes_queued += bytes;
      q.idr_frames_queued += 1;
    }
    q.last_queued_ns = now;
  }
  bool eval(bool self_gate = false, std::uint32_t fps = 60) {
    return prepare_rate_guard(guard, control, q, stage, now, fps, self_gate);
  }
};

TEST(RateGuard, SelfGateHoldsAfterABurstForItsTransmitTime) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t target_bps;
    bool gated;
    std::uint64_t hold_ns;
  };
  const Case cases[] = {
      {375'000, 10'000'000, true, 300 * kRateGuardMs},
      {37'500, 10'000'000, false, 0},  // exactly 30 ms: no gate
      {37'501, 10'000'000, true, 30'000'800},
      {100'000'000, 10'000'000, true, 750 * kRateGuardMs},  // capped
      {10, 0, true, 750 * kRateGuardMs},                    // a target of 0 counts as 1 bit/s
  };
  for (const auto& c : cases) {
    RateGuardFixture f(c.target_bps);
    f.eval(true);
    f.queue(c.bytes);
    const std::uint64_t queued_at = f.now;
    f.now += 2 * kRateGuardMs;
    f.eval(true);
    EXPECT_EQ(f.control.self_gate_on, c.gated) << c.bytes;
    if (c.gated) {
      EXPECT_EQ(f.control.self_gate_until, queued_at + c.hold_ns) << c.bytes;
    }
  }
}

TEST(RateGuard, SelfGateIsOffWhenSwitchedOffOrAKeyFrameOrANewerServiceGate) {
  {
    RateGuardFixture f(10'000'000);
    f.queue(375'000);
    f.eval(false);
    EXPECT_FALSE(f.control.self_gate_on) << "report does not enable the self-gate";
  }
  {
    RateGuardFixture f(10'000'000);
    f.eval(true);
    f.queue(375'000);
    f.eval(true);
    ASSERT_TRUE(f.control.self_gate_on);
    f.queue(500'000, true);
    f.eval(true);
    EXPECT_FALSE(f.control.self_gate_on) << "a key frame went out";
  }
  {
    RateGuardFixture f(10'000'000);
    f.eval(true);
    f.queue(375'000);
    f.control.last_service_gate = f.now;
    f.eval(true);
    EXPECT_FALSE(f.control.self_gate_on) << "the service gate is as new as the frame";
  }
}

TEST(RateGuard, PendingBitrateAndStreamingStartAreTakenOver) {
  RateGuardFixture f(20'000'000);
  f.queue(1'000'000);
  f.control.pending_bitrate = 0;
  f.control.streaming_started = true;
  f.control.self_gate_on = true;
  f.eval(true);
  EXPECT_EQ(f.guard.target_bps, 1u);
  EXPECT_FALSE(f.control.pending_bitrate);
  EXPECT_FALSE(f.control.streaming_started);
  EXPECT_FALSE(f.control.self_gate_on) << "counters taken as seen: the earlier burst is forgotten";
  EXPECT_EQ(f.control.seen_bytes, 1'000'000u);
}

// Eight non-IDR frames of 4,000 bytes over one second at a target of 1 Mbit/s: the per-frame
// rate (1.92 Mbit/s) is over, the throughput (256 kbit/s) is not.
void eight_small_frames_over_a_second(RateGuardFixture& f) {
  f.eval();
  for (int i = 0; i < 8; ++i) {
    f.now += 125 * kRateGuardMs;
    f.queue(4'000);
    f.eval();
  }
}

TEST(RateGuard, OutputGuardNeedsBothRatesOverUnlessTheFloorLimitsAlready) {
  {
    RateGuardFixture f(1'000'000);
    eight_small_frames_over_a_second(f);
    EXPECT_FALSE(f.guard.active);
    EXPECT_EQ(f.guard.acc_frames, 0u) << "the window restarted after its decision";
  }
  {
    RateGuardFixture f(1'000'000);
    f.guard.limited = true;
    f.stage.floor_bps = 2'000'000;  // keeps the guard limited
    log_testing::LogCapture log("zv_host::agent::rate_guard=info");
    eight_small_frames_over_a_second(f);
    EXPECT_TRUE(f.guard.active);
    EXPECT_EQ(f.guard.engaged_output_bps, 1'920'000u);
    const auto line = log.find("поток энкода: выход энкодера выше цели CC — подачи по цели");
    EXPECT_NE(line.find("output_kbps=1920"), std::string::npos) << line;
    EXPECT_NE(line.find("through_kbps=256"), std::string::npos) << line;
  }
}

TEST(RateGuard, FewerThanEightFramesDecideNothingHoweverOldTheWindow) {
  RateGuardFixture f(1'000'000);
  f.guard.limited = true;
  f.stage.floor_bps = 2'000'000;
  f.eval();
  for (int i = 0; i < 7; ++i) {
    f.now += 2'000 * kRateGuardMs;
    f.queue(400'000);
    f.eval();
  }
  EXPECT_FALSE(f.guard.active);
  EXPECT_EQ(f.guard.acc_frames, 7u);
}

TEST(RateGuard, TrustedEncoderNeverEngagesAndReleasesAnEngagedGuard) {
  RateGuardFixture f(1'000'000);
  f.stage.holds_bitrate = true;
  f.guard.active = true;
  log_testing::LogCapture log("zv_host::agent::rate_guard=info");
  f.eval();
  for (int i = 0; i < 20; ++i) {
    f.now += 125 * kRateGuardMs;
    f.queue(400'000);
    EXPECT_FALSE(f.eval());
  }
  EXPECT_FALSE(f.guard.active);
  EXPECT_EQ(log.count("сторож выхода снят"), 1u);
  EXPECT_NE(log.find("сторож выхода снят").find("trusted=true"), std::string::npos);
}

TEST(RateGuard, FloorAboveTargetThrottlesUntilTheTargetReachesIt) {
  RateGuardFixture f(2'000'000);
  f.stage.floor_bps = 3'000'000;
  log_testing::LogCapture log("zv_host::agent::rate_guard=info");
  EXPECT_FALSE(f.eval()) << "nothing queued yet";
  EXPECT_TRUE(f.guard.limited);
  EXPECT_NE(log.find("энкодер выше цели CC").find("fps_expected=40"), std::string::npos);

  // 25,000 bytes at 2 Mbit/s buy 100 ms of silence.
  f.queue(25'000);
  f.now += 1 * kRateGuardMs;
  EXPECT_TRUE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 99 * kRateGuardMs);
  f.now += 50 * kRateGuardMs;
  EXPECT_TRUE(f.eval());
  f.now += 49 * kRateGuardMs;
  EXPECT_FALSE(f.eval()) << "paid off";

  f.queue(25'000);
  f.now += 1 * kRateGuardMs;
  EXPECT_TRUE(f.eval());
  f.control.pending_bitrate = 3'000'000;
  f.now += 1 * kRateGuardMs;
  EXPECT_FALSE(f.eval()) << "the debt is dropped once the target is not below the floor";
  EXPECT_FALSE(f.guard.limited);
  EXPECT_EQ(f.guard.debt_ns, 0u);
  EXPECT_EQ(log.count("цель CC не ниже пола энкодера — полная частота"), 1u);
}

TEST(RateGuard, KeyFrameResetsTheDebtAndIsNotChargedToTheWindow) {
  RateGuardFixture f(1'000'000);
  f.stage.floor_bps = 2'000'000;
  f.eval();
  f.queue(125'000);  // 1 s of debt, capped at 750 ms
  EXPECT_TRUE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 750 * kRateGuardMs);
  f.now += 10 * kRateGuardMs;
  f.queue(12'500, true);  // a key frame of 100 ms
  EXPECT_TRUE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 90 * kRateGuardMs)
      << "reset, then the key frame's own bytes, less 10 ms";
  EXPECT_EQ(f.guard.acc_bytes, 125'000u) << "the key frame is not in the output window";
  EXPECT_EQ(f.guard.acc_frames, 1u);
}

TEST(RateGuard, RebuiltEncoderRestartsTheMeasurement) {
  RateGuardFixture f(1'000'000);
  f.stage.floor_bps = 2'000'000;
  f.eval();
  f.queue(50'000);
  EXPECT_TRUE(f.eval());
  f.stage.generation = 1;
  f.queue(50'000);  // the rebuilt encoder's first output, not a key frame
  EXPECT_FALSE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 0u);
  f.stage.generation = 2;
  f.queue(50'000, true);  // starts with a key frame: charged
  EXPECT_TRUE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 400 * kRateGuardMs);
}

TEST(RateGuard, RestartForgetsTheNextIncrease) {
  RateGuardFixture f(1'000'000);
  f.stage.floor_bps = 2'000'000;
  f.eval();
  f.queue(50'000);
  EXPECT_TRUE(f.eval());
  restart_rate_guard(f.guard, f.control);
  f.queue(50'000);
  EXPECT_FALSE(f.eval());
  f.queue(1'250);
  EXPECT_TRUE(f.eval());
  EXPECT_EQ(f.guard.debt_ns, 10 * kRateGuardMs);
}

}  // namespace
}  // namespace zv::host::agent
