/*
 * Checks how damage is reduced to what a frame must report, and when a burst of damage is ready to
 * be read. compute_damage clips moves and dirty rectangles to a 100 x 50 output and falls back to
 * one full rectangle when nothing remains or there are too many. DamageSettle is fed explicit time
 * stamps, so its quiet time of 0.3 ms and its ceiling of 2 ms are tested without sleeping.
 */
#include <gtest/gtest.h>

#include "zv/capture/damage.hpp"

namespace zv::capture {
namespace {

TEST(ComputeDamage, ClipsDropsAndFallsBackToFull) {
  const std::vector<DirtyRect> whole{{0, 0, 100, 50}};
  struct Case {
    const char* name;
    std::vector<MoveRect> moves;
    std::vector<DirtyRect> dirty;
    bool full;
    std::vector<MoveRect> want_moves;
    std::vector<DirtyRect> want_dirty;
    bool want_full;
  } cases[] = {
      {"dirty from x = -10 with width 30",
       {},
       {{-10, 5, 30, 5}},
       false,
       {},
       {{0, 5, 20, 5}},
       false},
      {"clipped at the right and bottom",
       {},
       {{90, 40, 30, 30}},
       false,
       {},
       {{90, 40, 10, 10}},
       false},
      {"entirely outside", {}, {{100, 0, 5, 5}, {0, -5, 5, 5}}, false, {}, whole, true},
      {"empty", {}, {{10, 10, 0, 5}}, false, {}, whole, true},
      {"move with src == dst only", {{10, 10, 5, 5, 10, 10}}, {}, false, {}, whole, true},
      {"move with src == dst beside a dirty one",
       {{10, 10, 5, 5, 10, 10}},
       {{1, 1, 2, 2}},
       false,
       {},
       {{1, 1, 2, 2}},
       false},
      {"move clipped shifts its source",
       {{-4, 45, 20, 10, 30, 0}},
       {},
       false,
       {{0, 45, 16, 5, 34, 0}},
       {},
       false},
      {"full asked", {{0, 0, 5, 5, 9, 9}}, {{1, 1, 2, 2}}, true, {}, whole, true},
      {"extreme coordinates do not overflow",
       {},
       {{2147483600, 0, 4294967295u, 4}},
       false,
       {},
       whole,
       true},
  };
  for (const Case& c : cases) {
    // Clipping a move on the left shifts its source by the same amount: x = -4 with width 20
    // becomes x = 0 with width 16, and the source x goes from 30 to 34.
    const Damage d = compute_damage(c.moves, c.dirty, 100, 50, c.full, 256);
    EXPECT_EQ(d.moves, c.want_moves) << c.name;
    EXPECT_EQ(d.dirty, c.want_dirty) << c.name;
    EXPECT_EQ(d.full_damage, c.want_full) << c.name;
  }
}

TEST(ComputeDamage, MoreThanTheLimitIsFullDamage) {
  const std::vector<DirtyRect> dirty(200, DirtyRect{1, 1, 1, 1});
  const std::vector<MoveRect> moves57(57, MoveRect{1, 1, 1, 1, 2, 2});
  const std::vector<MoveRect> moves56(56, MoveRect{1, 1, 1, 1, 2, 2});
  // Moves and dirty rectangles count together against the limit: 57 + 200 = 257 is over 256, while
  // 56 + 200 = 256 still fits.
  const Damage over = compute_damage(moves57, dirty, 100, 50, false, 256);
  EXPECT_TRUE(over.full_damage);
  EXPECT_EQ(over.dirty, (std::vector<DirtyRect>{{0, 0, 100, 50}}));
  EXPECT_TRUE(over.moves.empty());
  const Damage at = compute_damage(moves56, dirty, 100, 50, false, 256);
  EXPECT_FALSE(at.full_damage);
  EXPECT_EQ(at.dirty.size(), 200u);
  EXPECT_EQ(at.moves.size(), 56u);
}

TEST(DamageSettle, ABurstIsReadOnceQuietOrAtItsCeiling) {
  // Damage stamps (µs), whether the damage before the last stamp had settled by then (the
  // capture would have read it as a frame of its own), and when all of it settles (µs).
  struct Case {
    const char* name;
    std::vector<MonoNs> damage_us;
    bool split;
    MonoNs settled_us;
  } cases[] = {
      {"one operation: quiet 0.3 ms after it", {1000}, false, 1300},
      {"operations 0.1 ms apart: quiet after the last", {1000, 1100, 1200}, false, 1500},
      {"a gap of 0.3 ms: the first part had settled", {1000, 1300}, true, 1600},
      {"a burst that goes on: 2 ms after it began",
       {1000, 1250, 1500, 1750, 2000, 2250, 2500, 2750},
       false,
       3000},
  };
  for (const Case& c : cases) {
    DamageSettle s;
    EXPECT_FALSE(s.due()) << c.name;
    bool split = false;
    for (const MonoNs us : c.damage_us) {
      // Settling is asked before the new stamp is recorded, because damage() pushes the quiet end
      // further out. In the long burst the last stamp would give 2750 + 300 = 3050, but the
      // ceiling of 1000 + 2000 = 3000 comes first.
      split = split || s.settled(us * 1000);
      s.damage(us * 1000);
    }
    EXPECT_EQ(split, c.split) << c.name;
    ASSERT_TRUE(s.due()) << c.name;
    EXPECT_EQ(s.settled_at(), c.settled_us * 1000) << c.name;
    // The settle time is inclusive: one nanosecond earlier is still too soon.
    EXPECT_FALSE(s.settled(c.settled_us * 1000 - 1)) << c.name;
    EXPECT_TRUE(s.settled(c.settled_us * 1000)) << c.name;
  }
}

TEST(DamageSettle, TheNextBurstAfterATakenOneStartsItsOwnCeiling) {
  DamageSettle s;
  s.damage(1'000'000);
  ASSERT_TRUE(s.settled(1'300'000));
  // taken() ends the burst, so the next damage() starts a new ceiling.
  s.taken();
  EXPECT_FALSE(s.due());
  EXPECT_FALSE(s.settled(50'000'000)) << "nothing waits";
  // A frame interval later: its ceiling counts from its own first operation.
  s.damage(17'000'000);
  // Steps of 0.2 ms never leave the 0.3 ms of quiet. The last one, at 18.8 ms, would settle at
  // 19.1 ms, so the ceiling at 17 + 2 = 19 ms decides.
  for (MonoNs t = 17'200'000; t < 19'000'000; t += 200'000) {
    EXPECT_FALSE(s.settled(t)) << t;
    s.damage(t);
  }
  EXPECT_EQ(s.settled_at(), 19'000'000u);
}

}  // namespace
}  // namespace zv::capture
