#include "agent/warm.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kWarmMs = 1'000'000;

struct WarmFixture {
  explicit WarmFixture(WarmSettings s = WarmSettings::from_config("activity", 2000, 40, 6000, false,
                                                                  RepeatMode::Duplicate))
      : settings(s), state(s), log(s, 0) {}
  WarmSettings settings;
  WarmState state;
  WarmLog log;
  AgentEncodeStats stats;
  int power_asked = 0;
  bool on_battery = false;
  PowerSource power = [this] {
    ++power_asked;
    return on_battery;
  };
  void trigger(std::uint64_t at_ms, WarmTrigger t = WarmTrigger::Input) {
    warm_window_open(state, log, power, stats, at_ms * kWarmMs, t);
  }
};

TEST(Warm, SettingsComeFromTheVideoKeys) {
  const auto off = WarmSettings::from_config("off", 2000, 40, 6000, false, RepeatMode::Full);
  EXPECT_EQ(off.window_ns, 0u);
  const auto on = WarmSettings::from_config("activity", 1500, 500, 7000, true, RepeatMode::Csc);
  EXPECT_EQ(on.window_ns, 1500 * kWarmMs);
  EXPECT_EQ(on.start_delay_ns, 200 * kWarmMs) << "the start delay is held to 200 ms";
  EXPECT_EQ(on.skip_below_ns, 7 * kWarmMs);
  EXPECT_EQ(repeat_mode_from_text("duplicate"), RepeatMode::Duplicate);
  EXPECT_FALSE(repeat_mode_from_text("fast"));
}

TEST(Warm, OffOpensNothingLogsNothingButTracksActivity) {
  WarmFixture f(WarmSettings::from_config("", 2000, 40, 6000, false, RepeatMode::Full));
  log_testing::LogCapture log("zv_host::agent=info");
  f.trigger(700);
  EXPECT_FALSE(f.state.window_end_ns);
  EXPECT_FALSE(f.state.any_counter());
  EXPECT_EQ(f.log.last_warm_activity_ns, 700 * kWarmMs);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(f.power_asked, 0);
}

TEST(Warm, TriggersWhileOpenExtendTheOneWindow) {
  WarmFixture f;
  log_testing::LogCapture log("zv_host::agent=info");
  f.trigger(1000);
  f.trigger(1500);
  EXPECT_EQ(f.state.windows, 1u);
  EXPECT_EQ(f.state.trig_input, 2u);
  EXPECT_EQ(f.state.window_end_ns, 3500 * kWarmMs);
  EXPECT_EQ(f.state.next_warm_ns, 1040 * kWarmMs) << "first warm-up frame after the start delay";
  EXPECT_EQ(f.stats.warm_windows.load(), 1u);
  EXPECT_EQ(f.stats.warm_trig_input.load(), 2u);
  ASSERT_EQ(log.count("прогрев GPU: окно открыто"), 1u);
  const auto line = log.find("окно открыто");
  EXPECT_NE(line.find("trigger=\"input\""), std::string::npos) << line;
  EXPECT_NE(line.find("idle_ms=1000"), std::string::npos) << line;
  EXPECT_NE(line.find("path=\"duplicate\""), std::string::npos) << line;
}

TEST(Warm, OnBatteryNoWindowAndThePowerSourceIsNotAskedAgainForAWindowLength) {
  WarmFixture f;
  f.on_battery = true;
  f.trigger(1000);
  EXPECT_FALSE(f.state.window_end_ns);
  EXPECT_EQ(f.state.battery, 1u);
  f.trigger(2000);
  f.trigger(2999);
  EXPECT_EQ(f.power_asked, 1);
  EXPECT_EQ(f.state.battery, 1u);
  f.on_battery = false;
  f.trigger(3000);
  EXPECT_EQ(f.power_asked, 2);
  EXPECT_TRUE(f.state.open_at(3000 * kWarmMs));
  EXPECT_FALSE(f.state.battery_hold_until_ns);

  WarmFixture allowed(
      WarmSettings::from_config("activity", 2000, 40, 6000, true, RepeatMode::Full));
  allowed.on_battery = true;
  allowed.trigger(1000);
  EXPECT_EQ(allowed.power_asked, 0);
  EXPECT_TRUE(allowed.state.open_at(1000 * kWarmMs));
}

TEST(Warm, TheOpeningLineIsLoggedAtMostOncePerWindowLength) {
  WarmFixture f(WarmSettings::from_config("activity", 100, 0, 6000, false, RepeatMode::Full));
  log_testing::LogCapture log("zv_host::agent=info");
  for (std::uint64_t t = 0; t < 1000; t += 150) f.trigger(1000 + t);  // 7 windows
  EXPECT_EQ(f.state.windows, 7u);
  // The window length is 100 ms and windows open every 150 ms: every one is logged.
  EXPECT_EQ(log.count("окно открыто"), 7u);

  WarmFixture g(WarmSettings::from_config("activity", 1000, 0, 6000, false, RepeatMode::Full));
  log_testing::LogCapture log2("zv_host::agent=info");
  for (std::uint64_t t : {1000u, 2000u, 2500u, 3100u, 4000u}) {
    g.state.close();  // windows end early (no session) and open again
    g.trigger(t);
  }
  EXPECT_EQ(g.state.windows, 5u);
  EXPECT_EQ(log2.count("окно открыто"), 3u) << "1000, 2000, 3100 (2500 and 4000 too soon)";
}

TEST(Warm, ABurstOfCursorMovesTakenInOnePassSpansTheWholeBurst) {
  WarmFixture f;
  input::PointerModeState pointer;
  for (std::uint64_t t = 1000; t <= 1300; t += 50)
    pointer.pointer_update(static_cast<std::int32_t>(t), 5, true, t * kWarmMs);
  std::uint64_t last_seen = 0;
  warm_on_cursor_moves(pointer, last_seen, f.state, f.log, f.power, f.stats, 1400 * kWarmMs);
  EXPECT_EQ(last_seen, 7u);
  EXPECT_EQ(f.state.windows, 1u);
  EXPECT_EQ(f.state.trig_cursor, 1u) << "the extension counts no further trigger";
  EXPECT_EQ(f.state.next_warm_ns, 1040 * kWarmMs) << "opened at the first move";
  EXPECT_EQ(f.state.window_end_ns, 3300 * kWarmMs) << "one window after the last move";
  EXPECT_EQ(f.log.last_warm_activity_ns, 1300 * kWarmMs);
  EXPECT_EQ(pointer.figures().first_change, 0u) << "taken";

  // Nothing new: nothing happens; the same position again is no change either.
  pointer.pointer_update(1300, 5, true, 1500 * kWarmMs);
  warm_on_cursor_moves(pointer, last_seen, f.state, f.log, f.power, f.stats, 1600 * kWarmMs);
  EXPECT_EQ(f.state.trig_cursor, 1u);
  EXPECT_EQ(pointer.figures().updates, 8u);
}

TEST(Warm, MoveTimesInTheFutureAreHeldToNow) {
  WarmFixture f;
  input::PointerModeState pointer;
  pointer.pointer_update(1, 1, true, 5000 * kWarmMs);
  std::uint64_t last_seen = 0;
  warm_on_cursor_moves(pointer, last_seen, f.state, f.log, f.power, f.stats, 1000 * kWarmMs);
  EXPECT_EQ(f.state.window_end_ns, 3000 * kWarmMs);
}

}  // namespace
}  // namespace zv::host::agent
