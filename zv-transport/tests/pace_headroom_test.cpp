// The pace headroom rule: boosting, trips and their holds, cancels, bulk absorption,
// saturation, link activity and the bulk-blame window.

#include <gtest/gtest.h>

#include "zv/transport/scavenger/pace_headroom.hpp"

using namespace zv::transport;
using namespace zv::transport::scavenger;
using namespace std::chrono_literals;

namespace {
// Times in these tests are plain nanosecond counts, so a millisecond is 1'000'000.
constexpr std::uint64_t kPaceHeadroomMs = 1'000'000;
constexpr std::uint64_t kPaceHeadroomSec = 1'000'000'000;
// Starting at 100 s keeps real times apart from 0, the value active_until has before any activity
// is noted.
constexpr std::uint64_t kPaceHeadroomT0 = 100 * kPaceHeadroomSec;

// The defaults describe a clean path: 1 ms of queue and no loss. The feedback number identifies
// the report, and the runs below raise it for each new one.
cc::EstimatorSnapshot snap(std::uint64_t feedback, cc::Duration queue = 1ms, double loss = 0) {
  cc::EstimatorSnapshot s;
  s.feedback = feedback;
  s.queue = queue;
  s.loss = loss;
  s.rtt = 20ms;
  return s;
}
}  // namespace

TEST(PaceHeadroom, BoostNeedsTheCeilingAndACleanPath) {
  // A boost doubles the rate when it has reached a nonzero ceiling and the path is clean. A queue
  // of exactly 5 ms still passes and one nanosecond more does not, while a loss of 0.02 is already
  // too much. Twice 3'000'000'000 does not fit in 32 bits, so the result stops at 4'294'967'295.
  struct Case {
    std::uint32_t rate, ceiling;
    cc::Duration queue;
    double loss;
    bool lost;
    std::uint32_t expect;
  } cases[] = {
      {10'000'000, 10'000'000, 1ms, 0, false, 20'000'000},
      {9'999'999, 10'000'000, 1ms, 0, false, 9'999'999},  // one bit/s below the ceiling
      {10'000'000, 0, 1ms, 0, false, 10'000'000},         // fixed controller
      {10'000'000, 10'000'000, 5ms, 0, false, 20'000'000},
      {10'000'000, 10'000'000, 5ms + 1ns, 0, false, 10'000'000},
      {10'000'000, 10'000'000, 1ms, 0.02, false, 10'000'000},
      {10'000'000, 10'000'000, 1ms, 0, true, 10'000'000},
      {3'000'000'000u, 3'000'000'000u, 1ms, 0, false, 4'294'967'295u},  // the product saturates
  };
  for (const auto& c : cases) {
    // A new state for each row keeps a trip or hold from leaking into the next.
    PaceHeadroom h;
    EXPECT_EQ(
        headroom_step(h, kPaceHeadroomT0, c.rate, c.ceiling, snap(1, c.queue, c.loss), c.lost),
        c.expect)
        << c.rate;
  }
  PaceHeadroom h;
  EXPECT_EQ(headroom_step(h, kPaceHeadroomT0, 10, 10, std::nullopt, false),
            10u);  // no snapshot: no boost
}

TEST(PaceHeadroom, TripsAndGrowingHolds) {
  PaceHeadroom h;
  std::uint64_t t = kPaceHeadroomT0;
  std::vector<std::uint64_t> holds;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(headroom_step(h, t, 10, 10, snap(1), false), 20u) << i;  // boosts
    // Five seconds of boost is well below the 30 s that would reset the hold, so each trip doubles
    // the previous one from 10 s until it stops at 320 s.
    t += 5 * kPaceHeadroomSec;
    EXPECT_EQ(headroom_step(h, t, 10, 10, snap(1, 1ms, 0.02), false), 10u);  // loss trips
    EXPECT_EQ(h.trip_reason, TripReason::Loss);
    holds.push_back(h.last_hold / kPaceHeadroomSec);
    // The hold ends exactly at hold_until: one nanosecond earlier the plain rate is still
    // returned, and the next round boosts at that very time.
    EXPECT_EQ(headroom_step(h, h.hold_until - 1, 10, 10, snap(1), false), 10u);  // held
    t = h.hold_until;
  }
  EXPECT_EQ(holds, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 320, 320}));
  EXPECT_FALSE(h.revocable);  // loss trips are not revocable
  // a trip after a boost that lasted 30 s resets the hold to 10 s
  ASSERT_EQ(headroom_step(h, t, 10, 10, snap(1), false), 20u);
  headroom_step(h, t + 30 * kPaceHeadroomSec, 10, 10, snap(1, 1ms, 0.5), false);
  EXPECT_EQ(h.last_hold, 10 * kPaceHeadroomSec);
  EXPECT_EQ(h.trips, 8u);
}

TEST(PaceHeadroom, TripReasons) {
  struct Case {
    std::optional<cc::EstimatorSnapshot> s;
    bool lost;
    std::uint32_t rate;
    TripReason reason;
  } cases[] = {
      {std::nullopt, false, 10, TripReason::NoSnapshot},
      {snap(1), true, 10, TripReason::Silence},
      {snap(1), false, 9, TripReason::Estimate},
      {snap(1, 1ms, 0.3), false, 10, TripReason::Loss},
  };
  for (const auto& c : cases) {
    PaceHeadroom h;
    ASSERT_EQ(headroom_step(h, kPaceHeadroomT0, 10, 10, snap(1), false), 20u);
    // Each row boosts first and then changes one input, so the recorded reason can come from that
    // input alone. The tripping step itself already returns the unboosted rate.
    EXPECT_EQ(headroom_step(h, kPaceHeadroomT0 + kPaceHeadroomSec, c.rate, 10, c.s, c.lost),
              c.rate);
    EXPECT_EQ(h.trip_reason, c.reason);
  }
}

TEST(PaceHeadroom, EarlyEstimateTripDoublesAndIsNeverRevocable) {
  PaceHeadroom h;
  ASSERT_EQ(headroom_step(h, kPaceHeadroomT0, 10, 10, snap(1), false), 20u);
  // The rate falls to 9, below the ceiling of 10, only 100 ms into the boost. Even so the first
  // hold is the full 10 s and cannot be revoked.
  headroom_step(h, kPaceHeadroomT0 + 100 * kPaceHeadroomMs, 9, 10, snap(1), false);
  EXPECT_EQ(h.trip_reason, TripReason::Estimate);
  EXPECT_EQ(h.last_hold, 10 * kPaceHeadroomSec);
  EXPECT_FALSE(h.revocable);
}

namespace {
// Boosted for 2 s on an active link, then queue reports every 50 ms.
std::uint64_t spike_run(PaceHeadroom& h, bool bulk) {
  std::uint64_t t = kPaceHeadroomT0;
  // Setting the activity time 60 s ahead keeps the link active for the whole run without feeding
  // it bytes.
  h.active_until = kPaceHeadroomT0 + 60 * kPaceHeadroomSec;
  EXPECT_EQ(headroom_step(h, t, 10, 10, snap(1), false), 20u);
  std::uint64_t fb = 1;
  for (; t < kPaceHeadroomT0 + 2 * kPaceHeadroomSec; t += 50 * kPaceHeadroomMs)
    headroom_step(h, t, 10, 10, snap(++fb), false);
  // Bulk is switched on only after the 2 s clean stretch, so both variants reach the spikes with
  // the same history.
  h.bulk_active = bulk;
  // Up to ten reports follow with a 20 ms queue, well over the 5 ms limit. The loop ends early
  // once the boost is gone, so a caller sees the state right after the trip.
  for (int i = 0; i < 10 && h.boosted; ++i, t += 50 * kPaceHeadroomMs)
    headroom_step(h, t, 10, 10, snap(++fb, 20ms), false);
  return t;
}
}  // namespace

TEST(PaceHeadroom, BulkAbsorbsQueueSpikes) {
  PaceHeadroom h;
  spike_run(h, true);
  EXPECT_TRUE(h.boosted);
  EXPECT_GT(h.absorbed, 0u);
  EXPECT_EQ(h.trips, 0u);

  PaceHeadroom q;
  spike_run(q, false);
  // The run differs from the one above in the bulk flag alone, so the same spikes that were
  // absorbed there end the boost here.
  EXPECT_FALSE(q.boosted);
  EXPECT_EQ(q.trip_reason, TripReason::Queue);
  EXPECT_EQ(q.trips, 1u);
}

TEST(PaceHeadroom, ConfirmedQueueTripIsCancelled) {
  PaceHeadroom h;
  h.queue_confirmed_at =
      kPaceHeadroomT0;  // a queue confirmed recently and a stable boost behind it
  h.stable_at = kPaceHeadroomT0;
  // This is the run that trips in the test above. With the two times preset, the trip is still
  // recorded as Queue but is cancelled, which leaves no hold behind.
  spike_run(h, false);
  EXPECT_EQ(h.trip_reason, TripReason::Queue);
  EXPECT_EQ(h.cancels, 1u);
  EXPECT_EQ(h.last_hold, 0u);
  EXPECT_TRUE(h.carry);  // the boost lasted more than 200 ms
}

TEST(PaceHeadroom, LinkActivity) {
  PaceHeadroom h;
  note_link_bytes(h, kPaceHeadroomT0, 0);
  note_link_bytes(h, kPaceHeadroomT0 + 500 * kPaceHeadroomMs, 15'999);
  EXPECT_EQ(h.active_until, 0u);
  // One byte less was not enough at 500 ms. Reaching 16'000 bytes, which is 128 kbit, marks the
  // link active for 5 s from this call: 600 + 5000 = 5600 ms.
  note_link_bytes(h, kPaceHeadroomT0 + 600 * kPaceHeadroomMs, 16'000);
  EXPECT_EQ(h.active_until, kPaceHeadroomT0 + 5600 * kPaceHeadroomMs);
  PaceHeadroom slow;
  note_link_bytes(slow, kPaceHeadroomT0, 0);
  // The rate is what counts over a longer span: 32'000 bytes in 2 s is 128 kbit/s, the threshold
  // itself, and it is enough. Activity then lasts until 2 + 5 = 7 s.
  note_link_bytes(slow, kPaceHeadroomT0 + 2 * kPaceHeadroomSec,
                  32'000);  // exactly 128 kbit/s over 2 s
  EXPECT_EQ(slow.active_until, kPaceHeadroomT0 + 7 * kPaceHeadroomSec);
}

TEST(PaceHeadroom, BulkBlameWindow) {
  BulkAllowance a;
  EXPECT_FALSE(bulk_may_load(a, kPaceHeadroomT0, std::nullopt));
  a.on = true;
  // With the allowance on and no floor time set, there is no window to run out, so bulk may load.
  EXPECT_TRUE(bulk_may_load(a, kPaceHeadroomT0, std::nullopt));
  a.floor_since = kPaceHeadroomT0;
  a.window = 70 * kPaceHeadroomMs;
  // The window is half open: 69 ms after floor_since is inside it, 70 ms is already outside.
  EXPECT_TRUE(bulk_may_load(a, kPaceHeadroomT0 + 69 * kPaceHeadroomMs, std::nullopt));
  EXPECT_FALSE(bulk_may_load(a, kPaceHeadroomT0 + 70 * kPaceHeadroomMs, std::nullopt));
  // When the last argument is given, that time is judged instead of the current one. At 500 ms the
  // window is long over, yet 60 ms falls inside it and 80 ms does not.
  EXPECT_TRUE(bulk_may_load(a, kPaceHeadroomT0 + 500 * kPaceHeadroomMs,
                            kPaceHeadroomT0 + 60 * kPaceHeadroomMs));
  EXPECT_FALSE(bulk_may_load(a, kPaceHeadroomT0 + 500 * kPaceHeadroomMs,
                             kPaceHeadroomT0 + 80 * kPaceHeadroomMs));
}
