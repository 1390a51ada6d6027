#include "zv/codec/output_queue.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::codec {
namespace {

TEST(OutputQueue, LimitIsMillisecondsOfBitrateAndExactlyAtItStillEncodes) {
  EXPECT_EQ(OutputQueueModel::limit_bits(15, 20'000'000), 300'000u);
  OutputQueueModel q;
  q.queue_bits = 300'000;
  EXPECT_FALSE(q.over_limit(15, 20'000'000));
  q.queue_bits = 300'001;
  EXPECT_TRUE(q.over_limit(15, 20'000'000));
}

TEST(OutputQueue, DrainsAtTheBitrateAndNeverBelowZero) {
  struct Case {
    std::uint64_t bits, last_ns, now_ns;
    std::uint32_t bps;
    std::uint64_t bits_after, last_after;
  } cases[] = {
      // 1 ms at 20 Mbit/s drains 20,000 bits.
      {300'001, 1'000'000, 2'000'000, 20'000'000, 280'001, 2'000'000},
      {10'000, 0, 1'000'000, 20'000'000, 0, 1'000'000},
      // A clock that went back drains nothing and keeps the later time.
      {50'000, 5'000'000, 4'000'000, 20'000'000, 50'000, 5'000'000},
      // A drain too large for 64 bits empties the queue.
      {std::numeric_limits<std::uint64_t>::max(), 0, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint32_t>::max(), 0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    OutputQueueModel q{c.bits, c.last_ns};
    q.drain(c.now_ns, c.bps);
    EXPECT_EQ(q.queue_bits, c.bits_after) << c.bits << " " << c.now_ns;
    EXPECT_EQ(q.last_drain_ns, c.last_after);
  }
}

TEST(OutputQueue, FramesAddTheirBitsSaturating) {
  OutputQueueModel q;
  q.add_frame(1000);
  EXPECT_EQ(q.queue_bits, 8000u);
  q.add_frame(std::numeric_limits<std::uint64_t>::max() / 4);
  EXPECT_EQ(q.queue_bits, std::numeric_limits<std::uint64_t>::max());
}

TEST(PictureTimestamp, SixtyFourBitsNearTheEndOfFrameNumbers) {
  EXPECT_EQ(picture_timestamp_ms(60, 60), 1000);
  EXPECT_EQ(picture_timestamp_ms(1, 0), 1000);  // a frame rate of 0 counts as 1
  // 2^32 - 1 frames at 60 fps: 71,582,788,250 ms, far past what 32 bits hold.
  EXPECT_EQ(picture_timestamp_ms(0xFFFFFFFFu, 60), 71'582'788'250);
  EXPECT_EQ(picture_timestamp_ms(0xFFFFFFFFu, 1), 4'294'967'295'000);
}

}  // namespace
}  // namespace zv::codec
