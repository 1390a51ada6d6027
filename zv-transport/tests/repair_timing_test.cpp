/*
 * Pins down the repair timer's delay, which follows the spread of recent samples, and the
 * retransmission window's bounds. Time is passed in as plain numbers, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include "zv/transport/fec/repair.hpp"

namespace zv::transport::fec {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RepairDelay, JitterOfSamples) {
  RepairTimer t;
  EXPECT_EQ(compute_repair_delay(t, 10ms, 1'000'000'000), 0ns);  // one sample
  // Within 30 ms: the first result, the sample not recorded.
  EXPECT_EQ(compute_repair_delay(t, 500ms, 1'029'999'999), 0ns);
  EXPECT_EQ(t.valid, 1u);
  // Exactly 30 ms after the first sample this one is recorded: 10 ms and 30 ms average 20 ms, and
  // each lies 10 ms away.
  EXPECT_EQ(compute_repair_delay(t, 30ms, 1'030'000'000), 10ms);
  EXPECT_EQ(t.valid, 2u);
}

TEST(RepairDelay, CappedAndRingOf64) {
  RepairTimer t;
  std::uint64_t now = 0;
  // Alternating 0 s and 2 s deviate by 1 s from their mean, far above the 200 ms cap.
  for (int i = 0; i < 100; ++i, now += 30'000'000) compute_repair_delay(t, i % 2 ? 2s : 0s, now);
  EXPECT_EQ(t.valid, 64u);
  EXPECT_EQ(t.last, 200ms);
}

TEST(RetransmissionWindow, Table) {
  struct Row {
    nanoseconds srtt, jitter;
    bool long_window;
    nanoseconds want;
  } rows[] = {
      {10ms, 1ms, true, 100ms},
      {150ms, 5ms, true, 191ms},
      {180ms, 10ms, true, 244ms},
      {190ms, 2ms, true, 228ms},
      {500ms, 50ms, true, 600ms},
      {500ms, 0ms, false, 200ms},
      {nanoseconds::max(), 0ms, true, 600ms},
      {nanoseconds::max(), 0ms, false, 200ms},
      {10ms, nanoseconds::max(), true, 600ms},
  };
  // The long window stays within 100 to 600 ms and the short one gives 200 ms; the
  // nanoseconds::max() rows must hit those bounds without overflowing.
  for (const auto& row : rows) {
    EXPECT_EQ(retransmission_window(row.srtt, row.jitter, 20ms, row.long_window), row.want)
        << row.srtt.count() << " " << row.jitter.count();
  }
}

}  // namespace
}  // namespace zv::transport::fec
