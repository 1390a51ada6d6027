// Audio datagrams of channel 4: the header the viewer reads, sequence wrap-around, and one
// shared block for many small datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "service/video/audio_datagram.hpp"

namespace zv::host::service {
namespace {

TEST(AudioDatagram, HeaderThenPacketWithTheSequenceWrapping) {
  AudioScratch scratch;
  std::uint32_t seq = 0xFFFF'FFFF;
  AudioAssembly a{scratch, seq, 0};
  const std::vector<std::uint8_t> opus(1000, 0xAB);
  const SharedBytes d = audio_frame_into_bytes(a, 0x10, 0x0102'0304, opus);
  ASSERT_EQ(d.size(), 1012u);
  const std::vector<std::uint8_t> head(d.data(), d.data() + 12);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x14, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03,
                                             0x02, 0x01}));
  EXPECT_EQ(d[12], 0xAB);
  EXPECT_EQ(d[1011], 0xAB);
  EXPECT_EQ(seq, 0u);
  const SharedBytes next = audio_frame_into_bytes(a, 0x20, 0, {});
  ASSERT_EQ(next.size(), 12u);
  EXPECT_EQ(next[1], 0x20);
  EXPECT_EQ(next[4], 0x00);  // sequence 0 after 2^32 - 1
  // The first datagram is unchanged by the second.
  EXPECT_EQ(d[1], 0x10);
}

TEST(AudioDatagram, SmallDatagramsShareOneBlock) {
  AudioScratch scratch;
  std::uint32_t seq = 0;
  AudioAssembly a{scratch, seq, 0};
  const std::vector<std::uint8_t> opus(160, 1);
  std::vector<SharedBytes> kept;
  for (int i = 0; i < 10; ++i) kept.push_back(audio_frame_into_bytes(a, 0, 0, opus));
  EXPECT_EQ(scratch.blocks, 1u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(kept[i][4], i);
  // A datagram larger than the room left starts a new block of its own size or 64 KiB.
  const std::vector<std::uint8_t> big(70000, 2);
  EXPECT_EQ(audio_frame_into_bytes(a, 0, 0, big).size(), 70012u);
  EXPECT_EQ(scratch.blocks, 2u);
}

}  // namespace
}  // namespace zv::host::service
