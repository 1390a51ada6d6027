// The sender's adaptation cores on explicit values and times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "service/video/adapt.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kAdaptMs = 1'000'000;

// Audio on, `ms` per frame, `kbps`.
std::uint32_t audio_word(std::uint32_t kbps, std::uint32_t ms) {
  return (kbps << 16) | (ms << 8) | 1;
}

TEST(EncoderTargetMath, ReserveAndTargetFollowTheEstimate) {
  EXPECT_EQ(audio_reserve_bps(audio_word(128, 10)), 160'000u);
  EXPECT_EQ(audio_reserve_bps(audio_word(128, 0)), 128'000u + 64'000u);  // 0 ms means 5 ms
  EXPECT_EQ(audio_reserve_bps(audio_word(128, 10) & ~1u), 0u);           // audio off

  struct Case {
    std::uint32_t estimate, reserve, target;
  };
  for (const auto& c : {
           Case{10'000'000, 160'000, 8'840'000},
           Case{100'000, 160'000, 0},      // both terms run out
           Case{200'000, 0, 180'000},      // 90 % beats the 64 kbit/s floor
           Case{60'000, 0, 60'000},        // the floor beats 90 %
           Case{100'000, 50'000, 50'000},  // 40 000 vs min(50 000, 64 000)
           Case{0, 0, 0},
           Case{std::numeric_limits<std::uint32_t>::max(), 0, 3'865'470'565},
       })
    EXPECT_EQ(encoder_target_bps(c.estimate, c.reserve), c.target)
        << c.estimate << " " << c.reserve;
}

TEST(EncoderTargetMath, HistoryCapStaysWithinItsBounds) {
  EXPECT_EQ(history_cap_bytes(300, 8'000'000), kHistoryCapMinBytes);    // 300 000 raised
  EXPECT_EQ(history_cap_bytes(300, 200'000'000), kHistoryCapMaxBytes);  // 7 500 000 cut
  EXPECT_EQ(history_cap_bytes(450, 20'000'000), 1'125'000u);
}

TEST(EncoderTargetChange, OnlyAFivePercentMoveOrANewReserveRetargets) {
  EncoderTarget t;
  EXPECT_EQ(t.update(10'000'000, 160'000), 8'840'000u);  // the first estimate always
  EXPECT_FALSE(t.update(10'400'000, 160'000));           // 4 %
  EXPECT_FALSE(t.update(9'600'000, 160'000));            // −4 %
  EXPECT_EQ(t.target_bps(), 8'840'000u);                 // still the last sent target
  EXPECT_EQ(t.update(10'600'000, 160'000), 9'380'000u);  // 6 %
  EXPECT_EQ(t.update(10'600'000, 0), 9'540'000u);        // the reserve alone
}

TEST(EncoderTargetChange, AShareThatMovesTheNetTargetByFivePercentRetargets) {
  EncoderTarget t;
  EXPECT_EQ(t.update(10'000'000, 0), 9'000'000u);  // share 1 until a window measured one
  EXPECT_FALSE(t.update(10'000'000, 0, 0.96));     // 8 640 000: 4 % less
  EXPECT_EQ(t.target_bps(), 9'000'000u);
  EXPECT_EQ(t.update(10'000'000, 0, 0.94), 8'460'000u);        // 6 % less
  EXPECT_FALSE(t.update(10'400'000, 0, 0.94));                 // the estimate 4 % up: 8 798 400
  EXPECT_EQ(t.update(10'400'000, 0, 0.98), 9'172'800u);        // both: 8.4 % up
  EXPECT_EQ(t.update(10'400'000, 160'000, 0.98), 9'016'000u);  // the reserve alone
}

TEST(MediaShare, EncoderBytesOverWhatTheVideoLaneSent) {
  struct Case {
    const char* what;
    VideoLaneBytes w;
    std::optional<double> share;
  };
  const Case cases[] = {
      {"no window: nothing released", {.payload = 5000, .released = 0}, {}},
      {"nothing at all", {}, {}},
      {"all payload", {.payload = 100'000, .released = 100'000}, 1.0},
      {"more payload than released (frames still queued)",
       {.payload = 120'000, .released = 100'000},
       1.0},
      // 1000 datagrams of 1176 payload bytes and a 24-byte media header.
      {"headers", {.payload = 1'176'000, .released = 1'200'000}, 0.98},
      // The same with 10 % parity and 2 % re-sends: 1220 datagrams.
      {"parity and re-sends", {.payload = 1'176'000, .released = 1'464'000}, 1'176.0 / 1'464.0},
      {"mostly re-sends: at least 0.5", {.payload = 400'000, .released = 1'200'000}, 0.5},
      {"no payload", {.payload = 0, .released = 1200}, 0.5},
  };
  for (const auto& c : cases) {
    const auto share = media_share(c.w);
    ASSERT_EQ(share.has_value(), c.share.has_value()) << c.what;
    if (share) {
      EXPECT_DOUBLE_EQ(*share, *c.share) << c.what;
    }
  }
}

TEST(MediaShare, NetTargetLeavesRoomForWhatTheSenderAdds) {
  struct Case {
    const char* what;
    std::uint32_t estimate, reserve;
    double share;
    std::uint32_t target;
  };
  const Case cases[] = {
      // With loss the pace rate is the estimate (k = 1) and parity and re-sends ride along:
      // 6 Mbit/s and 96 kbit/s of audio give 5 304 000 before the share.
      {"k = 1 at 2 % loss, share 0.8", 6'000'000, 96'000, 0.8, 4'243'200},
      {"k = 1, a share below 0.5 counts as 0.5", 6'000'000, 96'000, 0.3, 2'652'000},
      // Without trouble (k = 2) only the media headers and the odd re-send ride along.
      {"k = 2, share 0.97", 8'000'000, 0, 0.97, 6'984'000},
      {"all payload", 8'000'000, 0, 1.0, 7'200'000},
      {"a share above 1 counts as 1", 8'000'000, 0, 1.5, 7'200'000},
      {"the 64 kbit/s floor shrinks too", 60'000, 0, 0.5, 30'000},
      {"a share that is not a number leaves the target", 8'000'000, 0, std::nan(""), 7'200'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net_target_bps(c.estimate, c.reserve, c.share), c.target) << c.what;
}

// A switch fed one new feedback every 100 ms.
struct FecRun {
  FecSwitch fec;
  std::uint64_t now_ns = 0;
  std::uint64_t feedback = 0;
  void feed(double pre, double windowed, std::uint64_t for_ms) {
    for (std::uint64_t t = 0; t < for_ms; t += 100) {
      fec.update(now_ns, false, LossReading{++feedback, pre, windowed});
      now_ns += 100 * kAdaptMs;
    }
  }
};

TEST(FecSwitchRule, TurnsOnAfterTwoSecondsOfLoss) {
  {  // 1.9 s at 3 %, then 1 %: the timer starts again
    FecRun r;
    r.feed(0.03, 0.0, 1'900);
    r.feed(0.01, 0.0, 100);
    r.feed(0.03, 0.0, 1'900);
    EXPECT_FALSE(r.fec.on());
  }
  {  // 2 s at 5 %
    FecRun r;
    r.feed(0.05, 0.0, 2'100);
    EXPECT_TRUE(r.fec.on());
    EXPECT_DOUBLE_EQ(r.fec.ratio(), 0.05);
    r.feed(0.4, 0.2, 100);
    EXPECT_DOUBLE_EQ(r.fec.ratio(), 0.3);
  }
}

TEST(FecSwitchRule, TurnsOffAfterTenQuietSeconds) {
  FecRun r;
  r.feed(0.05, 0.0, 2'100);
  ASSERT_TRUE(r.fec.on());
  r.feed(0.0, 0.008, 9'000);
  r.feed(0.0, 0.012, 100);  // one feedback above 1 % restarts the ten seconds
  r.feed(0.0, 0.008, 9'900);
  EXPECT_TRUE(r.fec.on());
  r.feed(0.0, 0.008, 200);
  EXPECT_FALSE(r.fec.on());
}

TEST(FecSwitchRule, OnlyNewFiniteFeedbackMovesIt) {
  FecSwitch fec;
  const LossReading lossy{7, 0.05, 0.05};
  EXPECT_FALSE(fec.update(0, false, lossy));  // the timer starts
  // The same feedback again, or none, never toggles however long it lasts.
  EXPECT_FALSE(fec.update(3'000 * kAdaptMs, false, lossy));
  EXPECT_FALSE(fec.update(3'000 * kAdaptMs, false, std::nullopt));
  // Lost feedback or a value that is not a number stops the timer.
  FecSwitch lost;
  lost.update(0, false, LossReading{1, 0.05, 0});
  lost.update(1'000 * kAdaptMs, true, LossReading{2, 0.05, 0});
  EXPECT_FALSE(lost.update(2'500 * kAdaptMs, false, LossReading{3, 0.05, 0}));
  EXPECT_FALSE(lost.update(4'000 * kAdaptMs, false, LossReading{4, std::nan(""), 0}));
  EXPECT_FALSE(lost.update(5'000 * kAdaptMs, false, LossReading{5, 0.05, 0}));
  EXPECT_TRUE(lost.update(7'000 * kAdaptMs, false, LossReading{6, 0.05, 0}));
}

TEST(QueueDelayMath, DelaysCapAndTheParkedCommand) {
  // 10 Mbit/s, 15 ms budget: cap 18 750 bytes = 15 ms.
  auto d = queue_delays(10'000'000, 12'500, 15, 25'000);
  EXPECT_EQ(d.queue_us, 10'000u);
  EXPECT_EQ(d.cap_us, 15'000u);
  EXPECT_EQ(d.predicted_us, 20'000u);
  // Rate 0: all zero, the parked command goes, the gate only closes when held.
  d = queue_delays(0, 12'500, 15, 25'000);
  EXPECT_EQ(d.queue_us + d.cap_us + d.predicted_us, 0u);
  EXPECT_TRUE(parked_command_due(d));
  EXPECT_FALSE(gate_should_close(false, d));
  EXPECT_TRUE(gate_should_close(true, d));
  // 100 kbit/s: 187 bytes of budget are raised to 3000 bytes = 240 ms.
  EXPECT_EQ(queue_delays(100'000, 0, 15, 0).cap_us, 240'000u);
  // A queue equal to the cap lets the parked command go; 1 µs more does not.
  EXPECT_TRUE(parked_command_due({15'000, 15'000, 0}));
  EXPECT_FALSE(parked_command_due({15'001, 15'000, 0}));
}

TEST(EncoderGateRule, ClosesRepeatsEvery8msAndOpensOnce) {
  // A predicted frame larger than half the cap counts as half the cap.
  EXPECT_FALSE(gate_should_close(false, {7'500, 15'000, 40'000}));
  EXPECT_TRUE(gate_should_close(false, {7'501, 15'000, 40'000}));
  EXPECT_FALSE(gate_should_close(false, {12'000, 15'000, 3'000}));
  EXPECT_TRUE(gate_should_close(false, {12'001, 15'000, 3'000}));

  EncoderGate g;
  EXPECT_FALSE(g.due(0, false));  // open and nothing on record
  EXPECT_EQ(g.due(0, true), true);
  // A refused close is tried again at once.
  EXPECT_EQ(g.due(1 * kAdaptMs, true), true);
  g.accepted(true, 1 * kAdaptMs);
  EXPECT_FALSE(g.due(8 * kAdaptMs, true));
  EXPECT_EQ(g.due(9 * kAdaptMs, true), true);
  EXPECT_FALSE(g.due(0, true));  // a close that lies ahead counts as recent
  EXPECT_EQ(g.due(10 * kAdaptMs, false), false);
  EXPECT_EQ(g.due(11 * kAdaptMs, false), false);  // until the open is accepted
  g.accepted(false, 11 * kAdaptMs);
  EXPECT_FALSE(g.due(12 * kAdaptMs, false));
  EXPECT_FALSE(g.closed());
}

TEST(AgentStallCheck, WarnsAfterOneAndAHalfSecondsAndEveryFiveSeconds) {
  StallCheck s;
  EXPECT_FALSE(s.update(0, true, false, 10, 0));  // armed
  EXPECT_FALSE(s.update(1'500 * kAdaptMs, true, false, 10, 0));
  EXPECT_EQ(s.update(1'500 * kAdaptMs + 1, true, false, 10, 0), 1'500 * kAdaptMs + 1);
  EXPECT_FALSE(s.update(6'500 * kAdaptMs, true, false, 10, 0));
  EXPECT_EQ(s.update(6'500 * kAdaptMs + 1, true, false, 10, 0), 6'500 * kAdaptMs + 1);
  // A keep-alive is progress: the check is armed again.
  EXPECT_FALSE(s.update(7'000 * kAdaptMs, true, false, 10, 1));
  EXPECT_FALSE(s.update(8'000 * kAdaptMs, true, false, 10, 1));
  // An inactive session or a hold disarms it.
  EXPECT_FALSE(s.update(9'000 * kAdaptMs, false, false, 10, 1));
  EXPECT_FALSE(s.update(9'100 * kAdaptMs, true, false, 10, 1));
  EXPECT_FALSE(s.update(10'000 * kAdaptMs, true, true, 10, 1));
  EXPECT_FALSE(s.update(10'100 * kAdaptMs, true, false, 10, 1));
  EXPECT_FALSE(s.update(11'600 * kAdaptMs, true, false, 10, 1));
  EXPECT_TRUE(s.update(13'000 * kAdaptMs, true, false, 10, 1));  // 5 s after the last warning
}

}  // namespace
}  // namespace zv::host::service
