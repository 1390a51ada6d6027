// The retransmission cache: caps, staleness, misses, the serving budget and the served copy.

#include <gtest/gtest.h>

#include <cmath>

#include "zv/transport/pacer/pacer.hpp"
#include "zv/transport/pacer/retx_cache.hpp"

using namespace zv::transport;
using namespace zv::transport::pacer;

namespace {
constexpr std::uint64_t kRetxCacheMs = 1'000'000;
constexpr std::uint64_t kRetxCacheT0 = 10'000 * kRetxCacheMs;

// Builds a datagram with the sequence number in bytes 4 to 7 and the frame number in bytes 8 to
// 11, both little-endian, so len must be at least 12. Byte 1 holds the flags.
SharedBytes dgram(std::uint32_t seq, std::uint32_t frame, std::size_t len = 1200) {
  std::vector<std::uint8_t> b(len, 0x5A);
  b[1] = 0x04;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
  }
  return SharedBytes(std::move(b));
}
}  // namespace

TEST(RetxCache, ByteCapTable) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {8'000'000, 524'288}, {200'000'000, 4'194'304}, {20'000'000, 750'000}, {0, 524'288}};
  // The cap matches 300 ms of the rate, held between 524,288 and 4,194,304 bytes: 20 Mbit/s is
  // 2,500,000 bytes a second, hence 750,000, while 8 Mbit/s would give 300,000 and is raised to
  // the floor.
  for (auto [rate, cap] : cases) EXPECT_EQ(RetxCache(rate).byte_cap(), cap) << rate;
  RetxCache c(200'000'000);
  for (std::uint32_t i = 0; i < 3000; ++i) c.store(i, i / 10, dgram(i, i / 10), kRetxCacheT0);
  // 3,600,000 bytes fit under the 4,194,304 cap, so nothing has been evicted yet.
  EXPECT_EQ(c.held_bytes(), 3000u * 1200);
  c.set_rate(8'000'000, 0);  // the cap falls: the oldest go
  EXPECT_LE(c.held_bytes(), 524'288u);
  EXPECT_EQ(c.counters().evicted, 3000u - c.records());
}

TEST(RetxCache, AllowanceTable) {
  struct Case {
    std::uint32_t rate;
    double loss;
    std::uint64_t bytes;
  } cases[] = {
      {10'000'000, 0, 62'500},    {10'000'000, 0.05, 93'750},         {10'000'000, 0.07, 125'000},
      {10'000'000, 0.5, 125'000}, {10'000'000, std::nan(""), 62'500}, {1000, 0, 1500}};
  // The allowance is a share of the rate in bytes per second: 5 % without loss, 7.5 % at 0.05 loss
  // and at most 10 %. NaN counts as no loss, and a tiny rate still gets 1500 bytes.
  for (const auto& c : cases) {
    RetxCache r(c.rate);
    r.set_rate(c.rate, c.loss);
    EXPECT_EQ(r.allowance(), c.bytes) << c.rate << " " << c.loss;
  }
}

TEST(RetxCache, ServesAFlaggedCopy) {
  RetxCache c(10'000'000);
  const auto original = dgram(7, 0x12345, 1200);
  c.store(7, 0x12345, original, kRetxCacheT0);
  c.frame_sent(0x12345);
  // The request carries only the low 16 bits of the frame number: 0x2345 for frame 0x12345.
  const auto copy = c.serve(7, 0x2345, kRetxCacheT0 + 10 * kRetxCacheMs);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (i == 1)
      EXPECT_EQ((*copy)[1], original[1] | 0x80);
    else
      EXPECT_EQ((*copy)[i], original[i]) << i;
  }
  EXPECT_EQ(original[1], 0x04);  // the stored bytes stay as they were
  PacedPacket p{0, *copy, copy->size(), 0, 0, kVideo};
  EXPECT_TRUE(is_retransmission(p));
  EXPECT_EQ(c.counters().served, 1u);
  EXPECT_EQ(c.counters().served_bytes, 1200u);
}

TEST(RetxCache, StaleMissAndRateLimited) {
  RetxCache c(10'000'000);
  c.store(1, 100, dgram(1, 100), kRetxCacheT0);
  c.frame_sent(100);
  c.store(2, 101, dgram(2, 101), kRetxCacheT0 + 250 * kRetxCacheMs);
  c.frame_sent(101);
  // frame 100 ended 301 ms ago while its record is still held (records age by send time)
  EXPECT_FALSE(c.serve(1, 100, kRetxCacheT0 + 301 * kRetxCacheMs));
  EXPECT_EQ(c.counters().stale, 1u);
  // Record 2 exists but belongs to frame 101, so the refusal counts as stale and not as a miss.
  EXPECT_FALSE(c.serve(2, 102, kRetxCacheT0 + 260 * kRetxCacheMs));  // low 16 bits do not match
  EXPECT_EQ(c.counters().stale, 2u);
  EXPECT_FALSE(c.serve(99, 101, kRetxCacheT0 + 260 * kRetxCacheMs));  // never stored
  EXPECT_EQ(c.counters().miss, 1u);
  c.store(3, 102, dgram(3, 102), kRetxCacheT0 + 600 * kRetxCacheMs);  // ages the first two out
  // Record 2 was sent at 250 ms and is now 350 ms old; it has left the cache, so the same request
  // that would once have matched is a miss.
  EXPECT_FALSE(c.serve(2, 101, kRetxCacheT0 + 600 * kRetxCacheMs));
  EXPECT_EQ(c.counters().miss, 2u);

  // 62 500 bytes a second at 10 Mbit/s without loss: 52 copies of 1200 bytes
  RetxCache r(10'000'000);
  for (std::uint32_t i = 0; i < 60; ++i) r.store(i, 1, dgram(i, 1), kRetxCacheT0);
  int served = 0;
  for (std::uint32_t i = 0; i < 60; ++i)
    served += r.serve(i, 1, kRetxCacheT0 + kRetxCacheMs).has_value();
  // 52 copies take 62,400 bytes; the 100 left cannot pay for another, so the remaining 8 requests
  // are refused.
  EXPECT_EQ(served, 52);
  EXPECT_EQ(r.counters().rate_limited, 8u);
  EXPECT_TRUE(r.serve(0, 1, kRetxCacheT0 + 1002 * kRetxCacheMs));  // the budget refills after 1 s
}
