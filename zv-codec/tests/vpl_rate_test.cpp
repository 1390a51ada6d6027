/*
 * Checks the rate planning of the oneVPL back end as plain arithmetic, with no encoder behind it.
 * The first three tests follow a bitrate change: the VBV window decides whether Reset is enough,
 * the clock state decides whether a re-Init is due, and the note functions keep the instants that
 * state is judged by. The last two cover refinement of static pictures, which raises the rate for
 * a while and then restores it, and the ring of recent frame sizes handed to that planner.
 */
#include "zv/codec/vpl/rate.hpp"

#include <gtest/gtest.h>

namespace zv::codec {
namespace {

// Instants are nanosecond counts passed in by the caller, so the tests pick their own times and
// can hit a limit exactly, down to 15 s plus 1 ns.
constexpr VplInstant kS = 1'000'000'000;
constexpr VplInstant kMs = 1'000'000;

using Action = VplRatePlan::Action;

TEST(VplRatePlanning, WindowOfAHundredKilobytesAtSixtyFrames) {
  // The cap is 100 × 8 × 60 / 2 = 24000 kbps and the lower edge a quarter of it. Both edges belong
  // to the window, so one kbps beyond either is out.
  const VplVbvWindow w = vpl_vbv_window(100, 60, 2.0f);
  EXPECT_EQ(w.cap, 24000u);
  EXPECT_EQ(w.low, 6000u);
  EXPECT_TRUE(vpl_in_vbv_window(100, 24000, 60, 2.0f));
  EXPECT_TRUE(vpl_in_vbv_window(100, 6000, 60, 2.0f));
  EXPECT_FALSE(vpl_in_vbv_window(100, 24001, 60, 2.0f));
  EXPECT_FALSE(vpl_in_vbv_window(100, 5999, 60, 2.0f));
  EXPECT_EQ(vpl_vbv_window(100, 0, 0.0f).cap, 8000u);  // fps 1, Q at least 0.1

  // Rates are in kbps against the window 6000 to 24000. The tolerance above the cap ends at 36000,
  // so 30000 is simply cut while 40000 counts as outside. The last plan field marks a deferred
  // target; it stays set even when the clamped rate already equals the current one and the action
  // is None.
  struct Case {
    std::uint32_t target, current, floor;
    bool due, stalled;
    VplRatePlan plan;
  } cases[] = {
      // Cut to the cap (at most 50 % above it) and applied by Reset, due or not.
      {30000, 20000, 0, false, false, {Action::Reset, 24000, false}},
      {30000, 20000, 0, true, false, {Action::Reset, 24000, false}},
      {30000, 24000, 0, false, false, {Action::None, 24000, false}},
      // Inside the window.
      {12000, 20000, 0, false, false, {Action::Reset, 12000, false}},
      // Outside: re-Init when due, else clamped into the window and deferred.
      {40000, 20000, 0, true, false, {Action::Reinit, 40000, false}},
      {40000, 20000, 0, false, false, {Action::Reset, 24000, true}},
      {5000, 20000, 0, true, false, {Action::Reinit, 5000, false}},
      {5000, 20000, 0, false, false, {Action::Reset, 6000, true}},
      {5000, 6000, 0, false, false, {Action::None, 6000, true}},
      // Below the floor, floor outside the window: clamped without deferral until stalled.
      {1000, 20000, 4000, true, false, {Action::Reset, 6000, false}},
      {1000, 20000, 4000, false, true, {Action::Reset, 6000, true}},
      {1000, 20000, 4000, true, true, {Action::Reinit, 4000, false}},
      // Below the floor, floor inside the window: planned at the floor.
      {1000, 20000, 8000, false, false, {Action::Reset, 8000, false}},
  };
  for (const Case& c : cases) {
    const VplPlanInput in{c.target, c.current, c.floor, 100, 60, 2.0f, c.due, c.stalled};
    EXPECT_EQ(vpl_plan_vbv(in), c.plan) << c.target << " from " << c.current << " floor " << c.floor
                                        << " due " << c.due << " stalled " << c.stalled;
  }
}

TEST(VplRatePlanning, ReInitGates) {
  const VplInstant t0 = 100 * kS;
  VplRateClock c;
  c.bitrate = 20'000'000;
  // An empty optional means the event has not happened. The 3 s wait is inclusive: 2.9 s after a
  // re-Init is refused, exactly 3 s passes, and an instant in the future is refused too. A failed
  // attempt blocks only its own direction, so a failed raise does not hold back a decrease.
  struct Case {
    const char* what;
    std::optional<VplInstant> init, fail;
    bool fail_raising;
    std::optional<VplInstant> lowering, idr;
    std::uint32_t k;
    VplInstant now;
    bool due;
  } cases[] = {
      {"nothing in the way, raise", {}, {}, false, {}, {}, 40000, t0, true},
      {"nothing in the way, lower", {}, {}, false, {}, {}, 5000, t0, true},
      {"re-Init 2.9 s ago", t0 - 2900 * kMs, {}, false, {}, {}, 40000, t0, false},
      {"re-Init 3 s ago", t0 - 3 * kS, {}, false, {}, {}, 40000, t0, true},
      {"re-Init in the future", t0 + kS, {}, false, {}, {}, 40000, t0, false},
      {"raise after a failed raise", {}, t0 - kS, true, {}, {}, 40000, t0, false},
      {"raise 3 s after a failed raise", {}, t0 - 3 * kS, true, {}, {}, 40000, t0, true},
      {"lower after a failed raise", {}, t0 - kS, true, {}, {}, 5000, t0, true},
      {"lower after a failed lowering", {}, t0 - kS, false, {}, {}, 5000, t0, false},
      {"raise after a failed lowering", {}, t0 - kS, false, {}, {}, 40000, t0, true},
      // A decrease begun 0.4 s after an IDR waits until 1.5 s after it began.
      {"0.4 s after IDR, at once", {}, {}, false, t0, t0 - 400 * kMs, 5000, t0, false},
      {"0.4 s after IDR, 1.4 s on",
       {},
       {},
       false,
       t0,
       t0 - 400 * kMs,
       5000,
       t0 + 1400 * kMs,
       false},
      {"0.4 s after IDR, 1.5 s on", {}, {}, false, t0, t0 - 400 * kMs, 5000, t0 + 1500 * kMs, true},
      {"2 s after IDR", {}, {}, false, t0, t0 - 2 * kS, 5000, t0, true},
      {"begun before the IDR", {}, {}, false, t0 - kS, t0 - 500 * kMs, 5000, t0, true},
      {"IDR after a raise", {}, {}, false, t0, t0 - 400 * kMs, 40000, t0, true},
  };
  for (const Case& k : cases) {
    // The clock is shared by the cases, so all five gate fields are overwritten each time; a new
    // gate field needs a line here as well, or it leaks into the next case.
    c.last_init_at = k.init;
    c.vbv_fail_at = k.fail;
    c.vbv_fail_raising = k.fail_raising;
    c.lowering_since = k.lowering;
    c.last_idr_at = k.idr;
    EXPECT_EQ(vpl_bitrate_change_due(c, k.k, k.now), k.due) << k.what;
  }
}

TEST(VplRatePlanning, LoweringAndFloorInstantsAndTheStalledRule) {
  VplRateClock c;
  c.bitrate = 20'000'000;
  c.floor_kbps = 4000;
  EXPECT_EQ(vpl_kbps_of(999), 1u);
  EXPECT_EQ(vpl_kbps_of(1999), 1u);
  EXPECT_EQ(vpl_kbps_of(2000), 2u);
  vpl_note_lowering(c, 1000, 10 * kS);  // raised to the floor, still below 20000
  EXPECT_EQ(c.lowering_since, 10 * kS);
  // A repeated request keeps the first instant, since the wait is counted from the start of the
  // decrease. A target above the current rate ends it.
  vpl_note_lowering(c, 1000, 11 * kS);
  EXPECT_EQ(c.lowering_since, 10 * kS);  // kept
  vpl_note_lowering(c, 30000, 12 * kS);
  EXPECT_FALSE(c.lowering_since);
  vpl_note_below_floor(c, 1000, 10 * kS);
  EXPECT_EQ(c.below_floor_since, 10 * kS);
  // Frames keep coming from 9 s on: stalled from 13 s, while the last one is at most 1 s old.
  for (VplInstant t = 9 * kS; t <= 14 * kS; t += 100 * kMs) vpl_note_capture(c, t);
  EXPECT_EQ(c.burst_start, 9 * kS);
  EXPECT_TRUE(vpl_stalled(c, 14 * kS));
  EXPECT_TRUE(vpl_stalled(c, 15 * kS));
  EXPECT_FALSE(vpl_stalled(c, 15 * kS + 1));  // no frame for more than 1 s
  vpl_note_capture(c, 20 * kS);               // a new run
  EXPECT_EQ(c.burst_start, 20 * kS);
  // The last frame is 1 s old and still fresh, but the run that began at 20 s is too short,
  // although the target has been below the floor for 11 s.
  EXPECT_FALSE(vpl_stalled(c, 21 * kS));
  vpl_note_below_floor(c, 4000, 22 * kS);
  EXPECT_FALSE(c.below_floor_since);
}

TEST(VplRatePlanning, KeepAliveRaiseAndRestore) {
  VplSizeRing ring;
  VplRefineInput in;
  in.sizes = &ring;
  in.fps = 30;
  in.bitrate = 5'000'000;
  in.target_kbps = 5000;
  in.vbv_cap = vpl_vbv_window(100, 30, 2.0f).cap;
  EXPECT_EQ(in.vbv_cap, 12000u);
  in.kind = {2, 0};
  // 30 re-encodes of a static picture: one raise for the first, then nothing to do.
  std::optional<std::uint32_t> active;
  int resets = 0;
  for (int i = 0; i < 30; ++i) {
    // The raised rate goes back in as the keep-alive state. That feedback turns the remaining 29
    // passes into None; without it the input would be the same each time and so would the raise.
    in.keepalive = active;
    const VplRefinePlan p = vpl_plan_refinement(in);
    if (p.action == VplRefinePlan::Action::Raise) {
      EXPECT_EQ(p.kbps, 10000u);  // min(10000, 12000, 52428)
      active = p.kbps;
      ++resets;
    } else {
      EXPECT_EQ(p.action, VplRefinePlan::Action::None);
    }
  }
  EXPECT_EQ(resets, 1);
  // The next ordinary frame restores 5000 kbps.
  in.kind = {0, 0};
  in.keepalive = active;
  EXPECT_EQ(vpl_plan_refinement(in), (VplRefinePlan{VplRefinePlan::Action::Restore, 5000}));

  // The base rate is 5000 kbps. Kind {2, 0} doubles it to 10000, and {1, n} gives half as much
  // again, 7500, up to n = 100. A refusal counts only for the rate at which it was met, so 4000
  // does not block a raise from 5000.
  struct Case {
    const char* what;
    VplFrameKind kind;
    bool idr, ltr_use;
    std::uint32_t countdown, target;
    std::optional<std::uint32_t> refused;
    std::uint16_t multiplier;
    std::uint32_t cap;
    VplRefinePlan plan;
  } cases[] = {
      {"small change",
       {1, 100},
       false,
       false,
       0,
       5000,
       {},
       1,
       12000,
       {VplRefinePlan::Action::Raise, 7500}},
      {"large change", {1, 101}, false, false, 0, 5000, {}, 1, 12000, {}},
      {"after an oversized frame", {1, 10}, false, false, 3, 5000, {}, 1, 12000, {}},
      {"IDR", {2, 0}, true, false, 0, 5000, {}, 1, 12000, {}},
      {"long-term use", {2, 0}, false, true, 0, 5000, {}, 1, 12000, {}},
      {"target below the rate", {2, 0}, false, false, 0, 4000, {}, 1, 12000, {}},
      {"refused at this rate", {2, 0}, false, false, 0, 5000, 5000u, 1, 12000, {}},
      {"refused at another rate",
       {2, 0},
       false,
       false,
       0,
       5000,
       4000u,
       1,
       12000,
       {VplRefinePlan::Action::Raise, 10000}},
      {"cap at the rate", {2, 0}, false, false, 0, 5000, {}, 1, 5000, {}},
      {"no refinement kind", {4, 0}, false, false, 0, 5000, {}, 1, 12000, {}},
  };
  for (const Case& c : cases) {
    VplRefineInput x = in;
    // The first half of the test left a raised rate in the input; it must go, or the cases would
    // start with a raise already in force.
    x.keepalive.reset();
    x.kind = c.kind;
    x.idr_forced = c.idr;
    x.ltr_use = c.ltr_use;
    x.oversize_countdown = c.countdown;
    x.target_kbps = c.target;
    x.refine_refused = c.refused;
    x.multiplier = c.multiplier;
    x.vbv_cap = c.cap;
    EXPECT_EQ(vpl_plan_refinement(x), c.plan) << c.what;
  }
  // The third bound: 52428 kbps per unit of the multiplier.
  VplRefineInput big = in;
  big.keepalive.reset();
  big.kind = {2, 0};
  // Doubling gives 80000, far below the VBV cap set here, so only the third bound can bite: 52428
  // for multiplier 1, but 104856 for multiplier 2, where the doubled rate fits again.
  big.bitrate = 40'000'000;
  big.target_kbps = 40000;
  big.vbv_cap = 1'000'000;
  EXPECT_EQ(vpl_plan_refinement(big).kbps, 52428u);
  big.multiplier = 2;
  EXPECT_EQ(vpl_plan_refinement(big).kbps, 80000u);
}

TEST(VplRatePlanning, RecentSizesAgainstHalfTheBudget) {
  VplSizeRing ring;
  EXPECT_TRUE(ring.recent_within_half(30, 5'000'000));
  // Budget per frame at 5000 kbps and 30 fps: 20833 bytes; half of it passes.
  for (int i = 0; i < 20; ++i) ring.push(10416);
  EXPECT_TRUE(ring.recent_within_half(30, 5'000'000));
  ring.push(40000);  // one of the 15 newest is large
  EXPECT_FALSE(ring.recent_within_half(30, 5'000'000));
  for (int i = 0; i < 200; ++i) ring.push(1);
  // 221 sizes have been pushed by now, but the count stops at the capacity of 128. The 40000 lies
  // far behind the 15 newest, so it no longer matters.
  EXPECT_EQ(ring.count, 128);
  EXPECT_TRUE(ring.recent_within_half(30, 5'000'000));
}

}  // namespace
}  // namespace zv::codec
