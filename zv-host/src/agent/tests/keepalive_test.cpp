#include "agent/keepalive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kKeepaliveMs = 1'000'000;

TEST(Keepalive, PeriodIsIntervalTimesDivisorPlusHalfAMillisecond) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t divisor;
    std::uint64_t period_ns;
  };
  const Case cases[] = {
      {60, 2, 33'833'332},                           // 33.833 ms
      {60, 0, 17'166'666},                           // a divisor of 0 behaves as 1
      {30, 1, 33'833'333},   {1, 2, 2'000'500'000},  // 1 fps: an interval of exactly 1 s
      {0, 1, 1'000'500'000},                         // 0 fps behaves as 1
  };
  for (const auto& c : cases) {
    const KeepaliveSettings s{.fps_divisor = c.divisor};
    EXPECT_EQ(keepalive_period_ns(s, frame_interval_ns(c.fps), {}, 0), c.period_ns)
        << c.fps << " fps / " << c.divisor;
  }
  EXPECT_EQ(frame_interval_ns(1), 1'000'000'000u);
  EXPECT_EQ(frame_interval_ns(60), 16'666'666u);
}

TEST(Keepalive, SlowPhaseOnlyAfterTheBurstWithNothingPending) {
  const KeepaliveSettings s;  // burst 1.5 s, idle 250 ms, refine 4096 bytes
  const std::uint64_t now = 10'000 * kKeepaliveMs;
  const KeepaliveView idle{.last_keepalive_bytes = 4096,
                           .last_activity_ns = now - 1500 * kKeepaliveMs};
  struct Case {
    const char* what;
    KeepaliveView view;
    KeepaliveSettings settings;
    bool slow;
  };
  auto with = [&](auto change) {
    KeepaliveView v = idle;
    change(v);
    return v;
  };
  // A vector, not an array: g++ 12 with optimisation crashes (internal compiler error in
  // gimplify_modify_expr) initialising this table as a plain array.
  const std::vector<Case> cases = {
      {"idle after the burst", idle, s, true},
      {"a frame is held", with([](auto& v) { v.frame_held = true; }), s, false},
      {"a key frame is asked for", with([](auto& v) { v.idr_pending = true; }), s, false},
      {"still refining", with([](auto& v) { v.last_keepalive_bytes = 4097; }), s, false},
      {"within the burst", with([&](auto& v) { v.last_activity_ns = now - 1499 * kKeepaliveMs; }),
       s, false},
      {"no activity yet", with([](auto& v) { v.last_activity_ns.reset(); }), s, false},
      {"idle of 0: never slower", idle, KeepaliveSettings{.idle_ns = 0}, false},
  };
  const std::uint64_t fast = 33'833'332;
  for (const auto& c : cases) {
    EXPECT_EQ(keepalive_slow_phase(c.settings, c.view, now), c.slow) << c.what;
    EXPECT_EQ(keepalive_period_ns(c.settings, frame_interval_ns(60), c.view, now),
              c.slow ? 250 * kKeepaliveMs : fast)
        << c.what;
  }
  // The slow period never shortens a longer fast one.
  EXPECT_EQ(keepalive_period_ns(s, frame_interval_ns(1), idle, now), 2'000'500'000u);
}

TEST(Keepalive, WaitIsTheRestOfThePeriodAndNeverBelowHalfAMillisecond) {
  const std::uint64_t period = 33 * kKeepaliveMs;
  const std::uint64_t now = 1000 * kKeepaliveMs;
  EXPECT_EQ(wait_timeout_ns(period, std::nullopt, std::nullopt, now), period);
  EXPECT_EQ(wait_timeout_ns(period, now - 10 * kKeepaliveMs, std::nullopt, now), 23 * kKeepaliveMs);
  EXPECT_EQ(wait_timeout_ns(period, now - 33 * kKeepaliveMs, std::nullopt, now), 500'000u);
  EXPECT_EQ(wait_timeout_ns(period, now - 900 * kKeepaliveMs, std::nullopt, now), 500'000u);
  EXPECT_EQ(wait_timeout_ns(period, now + 5 * kKeepaliveMs, std::nullopt, now), period)
      << "a clock that went back counts as no time";
  // A warm-up frame due sooner shortens the wait, again not below 0.5 ms.
  EXPECT_EQ(wait_timeout_ns(period, std::nullopt, now + 7 * kKeepaliveMs, now), 7 * kKeepaliveMs);
  EXPECT_EQ(wait_timeout_ns(period, std::nullopt, now - 7 * kKeepaliveMs, now), 500'000u);
  EXPECT_EQ(wait_timeout_ns(period, std::nullopt, now + 70 * kKeepaliveMs, now), period);
}

TEST(Keepalive, WarmUpFramesKeepTheirDistanceFromTheLastEncode) {
  const std::uint64_t interval = frame_interval_ns(60);
  WarmWake w{.next_warm_ns = 1000 * kKeepaliveMs, .window_end_ns = 3000 * kKeepaliveMs};
  EXPECT_EQ(warm_candidate_ns(w, interval, std::nullopt), 1000 * kKeepaliveMs);
  EXPECT_EQ(warm_candidate_ns(w, interval, 995 * kKeepaliveMs),
            995 * kKeepaliveMs + interval + 500'000);
  w.frame_sent_last_iteration = true;
  EXPECT_EQ(warm_candidate_ns(w, interval, 995 * kKeepaliveMs),
            995 * kKeepaliveMs + 2 * interval + 500'000);
  EXPECT_FALSE(warm_candidate_ns(w, interval, 2990 * kKeepaliveMs)) << "past the window's end";
}

TEST(Keepalive, FrameIsTooEarlyOnlyMoreThanHalfAnIntervalBeforeItIsDue) {
  const std::uint64_t interval = frame_interval_ns(60);
  const std::uint64_t due = 5000 * kKeepaliveMs;
  EXPECT_FALSE(frame_too_early(due, 60, due - interval * 4 / 10)) << "0.4 intervals early";
  EXPECT_TRUE(frame_too_early(due, 60, due - interval * 6 / 10)) << "0.6 intervals early";
  EXPECT_FALSE(frame_too_early(due, 60, due - interval / 2)) << "exactly half";
  EXPECT_FALSE(frame_too_early(std::nullopt, 60, 0)) << "nothing due yet";
  EXPECT_TRUE(frame_too_early(due, 1, due - 501 * kKeepaliveMs)) << "1 fps: half a second";
  EXPECT_FALSE(frame_too_early(due, 1, due - 500 * kKeepaliveMs));
}

TEST(Keepalive, NextDueAdvancesByOneIntervalOrReanchorsWhenBehind) {
  const std::uint64_t i = 16 * kKeepaliveMs;
  EXPECT_EQ(advance_next_due(std::nullopt, i, 100 * kKeepaliveMs), 116 * kKeepaliveMs);
  EXPECT_EQ(advance_next_due(100 * kKeepaliveMs, i, 95 * kKeepaliveMs), 116 * kKeepaliveMs);
  EXPECT_EQ(advance_next_due(100 * kKeepaliveMs, i, 116 * kKeepaliveMs), 116 * kKeepaliveMs);
  EXPECT_EQ(advance_next_due(100 * kKeepaliveMs, i, 117 * kKeepaliveMs), 133 * kKeepaliveMs)
      << "fell behind";
}

TEST(Keepalive, QueueCeiling) {
  const std::uint64_t interval = frame_interval_ns(60);
  const std::uint64_t now = 1000 * kKeepaliveMs;
  struct Case {
    const char* what;
    OutputQueueReport r;
    std::optional<Handoff> handoff;
    bool above;
  };
  const Case cases[] = {
      {"nobody writes the report", {}, std::nullopt, false},
      {"full", {.full = true}, std::nullopt, true},
      {"no ceiling", {.queue_us = 90'000, .predicted_us = 5000}, std::nullopt, false},
      {"empty queue",
       {.queue_us = 0, .cap_us = 10'000, .predicted_us = 20'000},
       std::nullopt,
       false},
      {"room for the prediction",
       {.queue_us = 6000, .cap_us = 10'000, .predicted_us = 4000},
       std::nullopt,
       false},
      {"over with the prediction",
       {.queue_us = 6000, .cap_us = 10'000, .predicted_us = 4001},
       std::nullopt,
       true},
      {"prediction counts at most half the ceiling",
       {.queue_us = 5000, .cap_us = 10'000, .predicted_us = 90'000},
       std::nullopt,
       false},
      {"a fresh hand-off not yet in the report",
       {.queue_us = 3000, .cap_us = 10'000, .predicted_us = 4000, .frame_id = 7},
       Handoff{now - 5 * kKeepaliveMs, 7},
       true},
      {"the report already counts the hand-off",
       {.queue_us = 3000, .cap_us = 10'000, .predicted_us = 4000, .frame_id = 8},
       Handoff{now - 5 * kKeepaliveMs, 7},
       false},
      {"an old hand-off",
       {.queue_us = 3000, .cap_us = 10'000, .predicted_us = 4000, .frame_id = 7},
       Handoff{now - interval, 7},
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queue_above_cap(c.r, c.handoff, interval, now), c.above) << c.what;
}

TEST(Keepalive, CommandsHoldFramesAndAClosedGateAtMost16Ms) {
  const std::uint64_t at = 1000 * kKeepaliveMs;
  LoopControl c;
  EXPECT_FALSE(command_skip(c, at));
  c.service_gate = at;
  EXPECT_TRUE(command_skip(c, at + 16 * kKeepaliveMs));
  EXPECT_TRUE(command_skip(c, at + 16'000'000));
  EXPECT_FALSE(command_skip(c, at + 16'000'001)) << "never opened, but no longer holding";
  EXPECT_TRUE(command_skip(c, at - kKeepaliveMs)) << "a gate stamped after now holds";
  c.service_gate.reset();
  c.self_gate_on = true;
  c.self_gate_until = at;
  EXPECT_TRUE(command_skip(c, at));
  EXPECT_FALSE(command_skip(c, at + 1));
  c.self_gate_on = false;
  c.skip_next = true;
  EXPECT_TRUE(command_skip(c, at));
  c.skip_next = false;
  c.video_paused = true;
  EXPECT_TRUE(command_skip(c, at));
}

TEST(Keepalive, TheServiceGateHoldsUntilItOpensOrLapses) {
  const std::uint64_t at = 1000 * kKeepaliveMs;
  LoopControl c;
  EXPECT_FALSE(service_gate_holds(c, at));
  EXPECT_FALSE(service_gate_lapses_ns(c));
  EXPECT_FALSE(held_by_service_gate(c, at));
  c.service_gate = at;
  EXPECT_EQ(service_gate_lapses_ns(c), at + 16'000'001);
  EXPECT_TRUE(held_by_service_gate(c, at + 16'000'000));
  EXPECT_FALSE(held_by_service_gate(c, at + 16'000'001));
  // Held by something else as well: that capture does not wait for the gate.
  c.skip_next = true;
  EXPECT_FALSE(held_by_service_gate(c, at));
  c.skip_next = false;
  c.video_paused = true;
  EXPECT_FALSE(held_by_service_gate(c, at));
  c.video_paused = false;
  c.self_gate_on = true;
  c.self_gate_until = at + 50 * kKeepaliveMs;
  EXPECT_TRUE(held_by_service_gate(c, at)) << "the self-gate is tested again when it opens";
}

TEST(Keepalive, SkipReasonsInOrder) {
  EXPECT_EQ(skip_reason(true, true, true, true), SkipReason::QueueGate);
  EXPECT_EQ(skip_reason(false, true, true, true), SkipReason::Command);
  EXPECT_EQ(skip_reason(false, false, true, true), SkipReason::OutputFull);
  EXPECT_EQ(skip_reason(false, false, false, true), SkipReason::Floor);
  EXPECT_FALSE(skip_reason(false, false, false, false));
}

}  // namespace
}  // namespace zv::host::agent
