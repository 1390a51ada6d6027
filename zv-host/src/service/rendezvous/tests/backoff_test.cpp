// The jitter of heartbeats and reconnect waits, and the reconnect back-off.

#include "service/rendezvous/backoff.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zv::host::service::rendezvous {
namespace {

using namespace std::chrono_literals;

TEST(RendezvousJitter, DrawsAreTakenModuloTheWidthAndNeverGoBelowZero) {
  struct Case {
    nanoseconds base, spread;
    std::uint16_t r;
    nanoseconds want;
  };
  const Case cases[] = {
      {20s, 3s, 0, 17s},               // the lowest
      {20s, 3s, 3000, 20s},            // the middle
      {20s, 3s, 6000, 23s},            // the highest, 2s exactly
      {20s, 3s, 6001, 17s},            // one past the width wraps to the lowest
      {20s, 3s, 65535, 17s + 5525ms},  // 65535 mod 6001
      {20s, 0s, 65535, 20s},           // no spread: the base
      {20s, 999us, 65535, 20s},        // less than a millisecond of spread counts as none
      {1s, 2s, 0, 0s},                 // below zero becomes zero
      {1s, 2s, 4000, 3s},              //
      {1s, 250ms, 0, 750ms},           // the first reconnect wait, both ends
      {1s, 250ms, 500, 1250ms},        //
      {60s, 15s, 30000, 75s},          // the ceiling's upper end
      {3s, 750ms, 0, 2250ms},          //
  };
  for (const auto& c : cases)
    EXPECT_EQ(jitter_with(c.base, c.spread, c.r), c.want)
        << "base " << c.base.count() << " spread " << c.spread.count() << " r " << c.r;
}

TEST(RendezvousJitter, HeartbeatPeriodsLieBetween17And23SecondsInWholeMilliseconds) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto d = jitter_duration(kHeartbeatPeriod, kHeartbeatSpread);
    ASSERT_GE(d, 17s);
    ASSERT_LE(d, 23s);
    ASSERT_EQ(d % 1ms, 0ns);
    seen.insert(d / 1ms);
  }
  EXPECT_GT(seen.size(), 500u);  // drawn, not fixed
}

TEST(RendezvousBackoff, DoublesToSixtySecondsAndStartsAgainAfterARegistration) {
  Backoff b;
  std::vector<nanoseconds> seq;
  for (int i = 0; i < 9; ++i) {
    seq.push_back(b.current());
    b.grow();
  }
  EXPECT_EQ(seq, (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  // The wait of each step lies within a quarter of it.
  const std::pair<nanoseconds, nanoseconds> ranges[] = {
      {750ms, 1250ms},    {1500ms, 2500ms},   {3000ms, 5000ms},  {6000ms, 10000ms},
      {12000ms, 20000ms}, {24000ms, 40000ms}, {45000ms, 75000ms}};
  Backoff c;
  for (const auto& [lo, hi] : ranges) {
    EXPECT_EQ(c.delay(0), lo);
    EXPECT_EQ(c.delay(static_cast<std::uint16_t>(2 * (c.current() / 4 / 1ms))), hi);
    c.grow();
  }
  c.reset();
  EXPECT_EQ(c.current(), 1s);
}

}  // namespace
}  // namespace zv::host::service::rendezvous
