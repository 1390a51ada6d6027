#include "agent/window.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kWindowMs = 1'000'000;

struct WindowFixture {
  EncodeWindow w;
  WarmState warm{WarmSettings{}};
  WindowBaselines base;
  log_testing::LogCapture log{"zv_host::agent=info"};
  void report(WindowReading r = {}) { write_window_reports(w, warm, base, r); }
};

TEST(Window, AnIdleWindowWritesOnlyTheMainRecord) {
  WindowFixture f;
  f.w.add_wait(40 * kWindowMs);
  f.report({.streaming = true, .total_pool_misses = 3});
  const auto lines = f.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_NE(l.find("поток энкода: окно 2 с"), std::string::npos);
  for (const char* part : {"streaming=true", "frames=0", "encode_avg_us=0", "keepalive_avg_us=0",
                           "wait_max_us=40000", "total_pool_misses=3", "cursor_moved=0"})
    EXPECT_NE(l.find(part), std::string::npos) << part << " in " << l;
}

// Without a viewer streamed the main and capture records go to the debug level, so that an
// idle host prints nothing every two seconds; the window is zeroed all the same.
TEST(Window, AWindowWithoutStreamingIsWrittenAtDebugOnly) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "info");
    WindowFixture f;
    log_testing::LogCapture at_debug{debug ? "zv_host::agent=debug" : "zv_host::agent=info"};
    f.w.frames = 0;
    f.w.idle_captures = 3;
    f.report({.capture = CaptureCounters{2, 0, 0, 0, 0}});
    EXPECT_EQ(at_debug.lines().size(), debug ? 2u : 0u);
    EXPECT_EQ(f.w.idle_captures, 0u);
  }
}

TEST(Window, MainRecordCarriesTheCountersInOrderAndTheWindowIsZeroed) {
  WindowFixture f;
  f.w.frames = 4;
  f.w.add_encode(10 * kWindowMs);
  f.w.add_encode(30 * kWindowMs);
  f.w.keepalive = 1;
  f.w.add_keepalive(2 * kWindowMs);
  f.w.skipped_bp = 5;
  f.w.skipped_gate = 2;
  f.w.sample_queue(900);
  f.w.sample_queue(300);
  f.report({.streaming = true, .pointer_updates = 17});
  const auto l = f.log.find("окно 2 с");
  const char* order[] = {"streaming=",
                         "frames=4",
                         "keepalive=1",
                         "keepalive_idle=",
                         "idle_captures=",
                         "warm=",
                         "keepalive_empty=",
                         "keepalive_failed=",
                         "skipped_bp=5",
                         "skipped_gate=2",
                         "skipped_cmd=",
                         "skipped_media_full=",
                         "dropped_fps=",
                         "held_sent=",
                         "held_start=",
                         "held_bp=",
                         "queue_us=300",
                         "queue_max_us=900",
                         "pool_misses=",
                         "encode_avg_us=10000",
                         "encode_max_us=30000",
                         "keepalive_avg_us=2000",
                         "keepalive_max_us=2000",
                         "wait_max_us=",
                         "stall_count=",
                         "stall_max_us=",
                         "total_pool_misses=",
                         "cursor_moved=17"};
  std::size_t at = 0;
  for (const char* part : order) {
    const auto pos = l.find(part, at);
    ASSERT_NE(pos, std::string::npos) << part << " after " << at << " in " << l;
    at = pos;
  }
  EXPECT_EQ(f.w.frames, 0u);
  EXPECT_EQ(f.w.queue_max_us, 0u);
  EXPECT_EQ(f.base.pointer_updates, 17u);
  f.report({.streaming = true, .pointer_updates = 20});
  EXPECT_NE(f.log.lines().back().find("cursor_moved=3"), std::string::npos);
}

TEST(Window, OptionalRecordsAppearWhenTheirCountersAreSet) {
  WindowFixture f;
  f.w.skipped_floor = 2;
  f.w.floor_kbps = 3000;
  f.w.target_kbps = 2000;
  f.warm.windows = 1;
  f.warm.warm_frames = 2;
  f.warm.warm_us_total = 9000;
  f.w.add_stage({.csc_us = 300, .encode_us = 3000});
  f.w.add_stage({.csc_us = 100, .encode_us = 1000});
  f.w.add_lag(250);
  f.report({.streaming = true,
            .refine_resets = 4,
            .frames_lost_empty = 2,
            .capture = CaptureCounters{10, 1, 5, 0, 0}});
  const auto lines = f.log.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[1].find("пол энкодера, окно 2 с"), std::string::npos);
  EXPECT_NE(lines[1].find("floor_kbps=3000"), std::string::npos);
  EXPECT_NE(lines[2].find("прогрев GPU: окно 2 с"), std::string::npos);
  EXPECT_NE(lines[2].find("warmup_avg_us=4500"), std::string::npos);
  EXPECT_NE(lines[3].find("refine_resets=4"), std::string::npos);
  EXPECT_NE(lines[4].find("разбивка по стадиям"), std::string::npos);
  EXPECT_NE(lines[4].find("csc_us=200"), std::string::npos);
  EXPECT_NE(lines[4].find("encode_us=2000"), std::string::npos);
  EXPECT_NE(lines[5].find("aux_lag_ms_p50_us=300 aux_lag_ms_p95_us=300"), std::string::npos)
      << lines[5];
  EXPECT_NE(lines[6].find("frames_lost_empty=2 total_frames_lost_empty=2"), std::string::npos);
  EXPECT_NE(lines[7].find("поток захвата: окно 2 с"), std::string::npos);
  EXPECT_NE(lines[7].find("capture_frame=10"), std::string::npos);
  EXPECT_FALSE(f.warm.any_counter());

  // Counters that went down report 0 growth, never a wrapped number.
  f.report({.streaming = true,
            .refine_resets = 1,
            .frames_lost_empty = 2,
            .capture = CaptureCounters{4, 1, 9, 0, 0}});
  const auto again = f.log.lines();
  ASSERT_EQ(again.size(), 10u) << "main and capture only";
  EXPECT_NE(again[9].find("capture_frame=0"), std::string::npos) << again[9];
  EXPECT_NE(again[9].find("capture_cursor_only=4"), std::string::npos) << again[9];
}

TEST(Window, LagPercentilesUseRanksOfTheSampleCount) {
  EncodeWindow w;
  for (std::uint64_t us : {150u, 450u, 980u}) w.add_lag(us);
  EXPECT_EQ(w.lag_percentile_us(50), 500u) << "rank 2: bucket 4";
  EXPECT_EQ(w.lag_percentile_us(95), 1000u) << "rank 3: bucket 9";
  EncodeWindow big;
  big.add_lag(10'000);
  big.add_lag(900'000);
  EXPECT_EQ(big.lag[100], 2u) << "10 ms and more share the last bucket";
  EXPECT_EQ(big.lag_percentile_us(50), 10'100u);
}

TEST(Window, StallsLongerThan50MsAreWarnedAtMostOncePerSecond) {
  WindowFixture f;
  StallLimiter lim;
  const StageTimings t{.map_us = 5, .encode_us = 9, .bitstream_us = 9};
  std::uint64_t now = 10'000 * kWindowMs;
  check_encode_stall(f.w, lim, 50 * kWindowMs, 1, false, t, now);
  EXPECT_EQ(f.w.stall_count, 0u) << "exactly 50 ms is no stall";
  check_encode_stall(f.w, lim, 50 * kWindowMs + 1, 2, false, t, now);
  EXPECT_EQ(f.w.stall_count, 1u);
  for (int i = 0; i < 3; ++i)
    check_encode_stall(f.w, lim, 70 * kWindowMs, 3, true, t, now += 100 * kWindowMs);
  check_encode_stall(f.w, lim, 60 * kWindowMs, 4, true, t, now += 800 * kWindowMs);
  EXPECT_EQ(f.w.stall_count, 5u);
  EXPECT_EQ(f.w.stall_max_us, 70'000u);
  ASSERT_EQ(f.log.count("стойка энкода длиннее 50 мс"), 2u);
  const auto lines = f.log.lines();
  EXPECT_NE(lines[0].find("stage=\"bitstream\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unreported=0"), std::string::npos);
  EXPECT_NE(lines[1].find("frame_id=4"), std::string::npos);
  EXPECT_NE(lines[1].find("unreported=3"), std::string::npos) << lines[1];
}

TEST(Window, StallStageNames) {
  EXPECT_EQ(stall_stage_name({}), "unknown");
  EXPECT_EQ(stall_stage_name({.map_us = 5, .encode_us = 9, .bitstream_us = 9}), "bitstream");
  EXPECT_EQ(stall_stage_name({.device_wait_us = 20, .csc_us = 3}), "device_wait");
  EXPECT_EQ(stall_stage_name({.csc_us = 3, .event_wait_us = 3}), "event_wait");
}

}  // namespace
}  // namespace zv::host::agent
