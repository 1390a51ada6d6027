// Bulk sources drained into the pacer, the stop guard, and giving a packet back.

#include <gtest/gtest.h>

#include "zv/transport/pacer/bulk_feed.hpp"

using namespace zv::transport;
using namespace zv::transport::pacer;

namespace {
// Checks how BulkBacklog and BulkBuffer hand chunks to a Pacer without filling it, how a stop
// stays in force, and how a released packet is put back. Each test fills a source, moves data into
// the pacer with a drain, pump or feed call, and then empties the pacer with release_all or a
// direct poll. The pacer's queue limits what the next call may add, so a test releases packets
// first when it wants room. Times are given in nanoseconds and passed by hand.
SharedBytes bytes(std::size_t n, std::uint8_t v = 1) {
  return SharedBytes(std::vector<std::uint8_t>(n, v));
}

// Releases every queued packet of the pacer, far in the future so the budget allows it.
std::vector<std::uint64_t> release_all(Pacer& p, std::uint64_t& now) {
  std::vector<std::uint64_t> lens;
  // The limit of 100 rounds ends the loop even if the pacer never releases. The clock is a
  // reference, so the caller goes on from the advanced time.
  for (int i = 0; i < 100 && p.total_queued() > 0; ++i) {
    now += 1'000'000'000;
    while (auto r = p.poll(now)) lens.push_back(r->len);
  }
  return lens;
}
}  // namespace

TEST(BulkBacklog, KeepsAtMostTwoChunksWaiting) {
  Pacer p(10'000'000, 20);
  BulkBacklog b(1200);
  // This chunk comes from outside the backlog but still counts against the limit of two chunks.
  ASSERT_TRUE(p.push_bulk_chunk(kFiles, {1, bytes(1200), 1200, 0, 0, kFiles}, 0));
  for (int i = 0; i < 3; ++i) ring_push_back(b, bytes(1200));
  EXPECT_EQ(drain_pacer_backlog(b, p, 0, false), 1u);  // 1200 + 1200 ≤ 2400, then stop
  EXPECT_EQ(p.queued_class_bytes(kFiles), 2400u);
  EXPECT_EQ(b.queue.size(), 2u);
  EXPECT_EQ(b.high_water, 2400u);
  EXPECT_EQ(b.issued, 1u);
}

TEST(BulkBacklog, SplitsALongFrontBuffer) {
  Pacer p(10'000'000, 20);
  BulkBacklog b(1200);
  const auto data = bytes(3000);
  ring_push_back(b, data);
  std::uint64_t now = 0;
  std::vector<std::uint64_t> lens;
  // The first round issues two pieces of 1200, the second the last 600, and the third finds
  // nothing left.
  for (int round = 0; round < 3; ++round) {
    drain_pacer_backlog(b, p, now, false);
    for (auto l : release_all(p, now)) lens.push_back(l);
  }
  EXPECT_EQ(lens, (std::vector<std::uint64_t>{1200, 1200, 600}));
  EXPECT_TRUE(b.queue.empty());
  EXPECT_EQ(data.use_count(), 1);  // pieces were slices, and all are released now
}

TEST(BulkBacklog, FillerNeverRunsOutSkipAndEmptyPushes) {
  Pacer p(10'000'000, 20);
  // The second argument is the filler, which is issued again and again, so only the pacer's limit
  // of two chunks of 1000 stops a drain.
  BulkBacklog f(1000, bytes(1000));
  EXPECT_EQ(drain_pacer_backlog(f, p, 0, false), 2u);  // stops only at the budget
  std::uint64_t now = 0;
  release_all(p, now);
  EXPECT_EQ(drain_pacer_backlog(f, p, now, false), 2u);
  ring_push_back(f, bytes(10));  // filler mode: released, nothing queued
  EXPECT_TRUE(f.queue.empty());
  EXPECT_EQ(drain_pacer_backlog(f, p, now, true), 0u);
  EXPECT_EQ(f.skipped, 1u);

  BulkBacklog q(1000);
  ring_push_back(q, SharedBytes{});
  EXPECT_TRUE(q.queue.empty());
}

TEST(BulkBacklog, PumpStopsForGoodOnAFailure) {
  Pacer p(10'000'000, 20);
  BulkBacklog b(500);
  ring_push_back(b, bytes(5000));
  // Two pieces of 500 fill the limit, although 4000 bytes are still waiting.
  EXPECT_EQ(pump_bulk(b, p, 0), 2u);
  {
    std::lock_guard g(b.failure->lock);
    b.failure->failure = "disk gone";
  }
  std::uint64_t now = 0;
  // Emptying the pacer first makes sure that the 0 below comes from the failure and not from a
  // full queue.
  release_all(p, now);
  EXPECT_EQ(pump_bulk(b, p, now), 0u);
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(bulk_failure(b), "disk gone");
  {
    std::lock_guard g(b.failure->lock);
    // Clearing the failure does not reopen the backlog, because closed was set when the pump saw
    // it.
    b.failure->failure.reset();
  }
  EXPECT_EQ(pump_bulk(b, p, now), 0u);
}

TEST(BulkBuffer, FeedsClipboardAndObeysTheStopSlot) {
  Pacer p(10'000'000, 20);
  BulkBuffer buf(bytes(5000), 1000);
  EXPECT_EQ(feed_bulk_guarded(buf, p, 0, false), 2u);
  EXPECT_EQ(buf.offset, 2000u);
  EXPECT_EQ(feed_bulk_buffer(buf, p, 0, true), 0u);
  EXPECT_EQ(buf.skipped, 1u);
  {
    std::lock_guard g(buf.stop->lock);
    buf.stop->value = std::vector<std::uint8_t>{1};
  }
  std::uint64_t now = 0;
  // The pacer has room again after this, so the next 0 is due to the stop slot.
  release_all(p, now);
  EXPECT_EQ(feed_bulk_guarded(buf, p, now, false), 0u);
  EXPECT_TRUE(buf.finished);
  {
    std::lock_guard g(buf.stop->lock);
    // With the slot empty again, only finished can still hold the feed back.
    buf.stop->value.reset();
  }
  EXPECT_EQ(feed_bulk_guarded(buf, p, now, false), 0u);  // never again
  EXPECT_EQ(p.total_queued(), 0u);
}

TEST(GiveBack, RestoresBudgetAndHeadOfQueue) {
  Pacer p(10'000'000, 20);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(p.push_bulk_chunk(
        kFiles, {1, bytes(1200, static_cast<std::uint8_t>(i)), 1200, 0, 0, kFiles}, 0));
  auto r = p.poll(5'000'000);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r).payload[0], 0);
  const auto budget = p.budget();
  pacer_give_back(p, *r);
  // The budget counts 1000 units per byte, so returning 1200 bytes adds 1'200'000.
  EXPECT_EQ(p.budget(), budget + 1'200'000);
  EXPECT_EQ(p.window_released(), 0u);  // 1200 counted, then given back
  EXPECT_TRUE(p.backlog());
  auto again = p.poll(5'000'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload[0], 0);  // the same packet goes first
}

TEST(GiveBack, FrameBytesOnlyForPlainVideoOfTheTrackedFrame) {
  // Builds a video packet with the flags in byte 1 and the frame number in bytes 8 to 11, lowest
  // byte first. Payloads under 12 bytes get no frame number.
  auto video = [](std::uint32_t frame, std::size_t len, std::uint8_t flags) {
    std::vector<std::uint8_t> b(len, 0);
    b[1] = flags;
    for (int i = 0; i < 4 && len >= 12; ++i) b[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
    return ReleasedPacket{0, SharedBytes(std::move(b)), len, kVideo, 0, 0, 0, 0};
  };
  // Only the first case adds to the frame's bytes. Each of the others changes one thing: the
  // retransmit flag, another frame, or a length of 20.
  struct Case {
    std::uint32_t frame;
    std::size_t len;
    std::uint8_t flags;
    bool counts;
  } cases[] = {{9, 1200, 0, true},
               {9, 1200, kFlagRetransmit, false},
               {8, 1200, 0, false},
               {9, 20, 0, false}};
  for (const auto& c : cases) {
    Pacer p(10'000'000, 50);
    PacedPacket first{0, video(9, 100, 0).payload, 100, 0, 0, kVideo};
    ASSERT_FALSE(p.push_video(first, 0));  // tracks frame 9
    const auto before = p.frame_bytes();
    p.requeue(video(c.frame, c.len, c.flags));
    EXPECT_EQ(p.frame_bytes(), before + (c.counts ? c.len : 0)) << c.frame << " " << c.len;
  }
}
