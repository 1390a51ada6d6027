/*
 * Checks how raw datagrams are sorted into typed views or refused, and how the media header is
 * laid out in bytes. Two helpers build zero-filled datagrams with only the deciding bytes set, and
 * classify_datagram takes one with the agreed version and a channel mask. The refusal table pins
 * the error kind, its text and the wrapped transport message. The view test then walks sizes at
 * their lower limits and checks where each part of an accepted datagram begins. The last test
 * writes a header and reads it back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zv/transport/error.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::transport::media {
namespace {

// The first byte carries the version in its high four bits and the channel in its low four, so
// 0x25 is version 2 on channel 5. The length checks let a datagram of zero or one byte be built
// without writing past its end.
std::vector<std::uint8_t> dg(std::uint8_t first, std::size_t len, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> d(len, 0);
  if (len > 0) d[0] = first;
  if (len > 1) d[1] = flags;
  return d;
}

// Builds a version 1 datagram on channel 10: a 12-byte header with the range count at offset 6,
// then the ranges. Count and byte length are separate arguments so that a row can make them
// disagree.
std::vector<std::uint8_t> nack(std::uint16_t range_cnt, std::size_t range_bytes) {
  std::vector<std::uint8_t> d(12 + range_bytes, 0);
  d[0] = 0x1A;
  store_u16(&d[6], range_cnt);
  return d;
}

TEST(ClassifyDatagram, Refusals) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Bit n of the mask admits channel n, so clearing bit 5 leaves Video unnegotiated. The channel
    // 0 row sets all 16 bits and is still refused, because the mask cannot widen the set of
    // datagram channels.
    std::uint16_t mask;
    DatagramError::Kind kind;
    std::string text;
  } rows[] = {
      {"11 bytes, any channel", dg(0x13, 11), kDatagramChannels, DatagramError::Kind::TooShort,
       "датаграмма короче абсолютного минимума 12 байт: 11"},
      {"empty",
       {},
       kDatagramChannels,
       DatagramError::Kind::TooShort,
       "датаграмма короче абсолютного минимума 12 байт: 0"},
      {"version 2", dg(0x25, 40), kDatagramChannels, DatagramError::Kind::WrongVersion,
       "версия датаграммы 2 не совпадает с согласованной 1"},
      {"stream channel 6", dg(0x16, 40), kDatagramChannels, DatagramError::Kind::BadChannel,
       "канал 6 недопустим на датаграмме (допустимы только 3, 4, 5, 7, 10)"},
      {"channel 11", dg(0x1B, 40), kDatagramChannels, DatagramError::Kind::BadChannel,
       "канал 11 недопустим на датаграмме (допустимы только 3, 4, 5, 7, 10)"},
      {"channel 0", dg(0x10, 40), 0xFFFF, DatagramError::Kind::BadChannel,
       "канал 0 недопустим на датаграмме (допустимы только 3, 4, 5, 7, 10)"},
      {"video not negotiated", dg(0x15, 40), kDatagramChannels & ~(1u << 5),
       DatagramError::Kind::Unnegotiated, "канал Video не согласован в SessionConfig этой сессии"},
      {"23-byte video", dg(0x15, 23), kDatagramChannels, DatagramError::Kind::TooShortForChannel,
       "датаграмма канала Video короче минимума 24 байт: 23"},
      {"23-byte tile refine", dg(0x17, 23), kDatagramChannels,
       DatagramError::Kind::TooShortForChannel,
       "датаграмма канала TileRefine короче минимума 24 байт: 23"},
      {"31-byte parity", dg(0x15, 31, kFlagFecParity), kDatagramChannels,
       DatagramError::Kind::TruncatedFecExtension,
       "заголовок объявляет FEC_PARITY, но после него осталось 7 байт (нужно ≥ 8)"},
      {"nack 65 ranges", nack(65, 520), kDatagramChannels, DatagramError::Kind::MalformedNack,
       "Nack-датаграмма канала 10: range_cnt 65, длина 532"},
      {"nack 0 ranges", nack(0, 8), kDatagramChannels, DatagramError::Kind::MalformedNack,
       "Nack-датаграмма канала 10: range_cnt 0, длина 20"},
      {"nack short of ranges", nack(64, 511), kDatagramChannels, DatagramError::Kind::MalformedNack,
       "Nack-датаграмма канала 10: range_cnt 64, длина 523"},
  };
  // The lengths sit one step past a limit. A 31-byte parity datagram has 31 - 24 = 7 bytes after
  // its header, one short of the extension. At 8 bytes a range, 65 ranges fill 520 bytes exactly,
  // so that row fails on the count alone, while 64 ranges need 512 and get 511.
  for (const auto& row : rows) {
    auto r = classify_datagram(row.bytes, 1, row.mask);
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, row.kind) << row.what;
    EXPECT_EQ(to_string(r.error()), row.text) << row.what;
    EXPECT_EQ(TransportError::datagram_rejected(r.error()).message(),
              "датаграмма отбракована: " + row.text);
  }
}

TEST(ClassifyDatagram, Views) {
  auto plain = dg(0x13, 12);
  auto r = classify_datagram(plain, 1, kDatagramChannels);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<PlainView>(*r));
  EXPECT_EQ(std::get<PlainView>(*r).channel, Channel::CursorPosition);
  EXPECT_EQ(std::get<PlainView>(*r).datagram.size(), 12u);

  auto empty_video = dg(0x15, 24);
  r = classify_datagram(empty_video, 1, kDatagramChannels);
  ASSERT_TRUE(r);
  // This reference points into r, so its checks must come before r is assigned the next result.
  const auto& mv = std::get<MediaView>(*r);
  EXPECT_EQ(mv.channel, Channel::Video);
  EXPECT_FALSE(mv.extension);
  EXPECT_TRUE(mv.payload.empty());

  // The 40 bytes split into a 24-byte header, an 8-byte extension and 8 bytes of payload. The
  // pointer checks below show that the views look into the caller's buffer instead of copying it,
  // so the buffer must outlive them.
  auto parity = dg(0x17, 40, kFlagFecParity | kFlagKeyframe);
  r = classify_datagram(parity, 1, kDatagramChannels);
  ASSERT_TRUE(r);
  const auto& pv = std::get<MediaView>(*r);
  EXPECT_EQ(pv.channel, Channel::TileRefine);
  ASSERT_TRUE(pv.extension);
  EXPECT_EQ(pv.extension->data(), parity.data() + 24);
  EXPECT_EQ(pv.payload.data(), parity.data() + 32);
  EXPECT_EQ(pv.payload.size(), 8u);

  // Here 24 + 8 = 32 bytes leave no payload, and that is accepted.
  auto empty_shard = dg(0x15, 32, kFlagFecParity);
  EXPECT_TRUE(classify_datagram(empty_shard, 1, kDatagramChannels));

  auto full = nack(64, 512);
  EXPECT_TRUE(classify_datagram(full, 1, kDatagramChannels));
  // Two ranges need 16 bytes. The 4 surplus bytes do not cause a refusal and stay in the ranges
  // view, so its size alone does not give the range count.
  auto extra = nack(2, 20);
  extra[4] = 5;  // channel byte of the Nack header
  r = classify_datagram(extra, 1, kDatagramChannels);
  ASSERT_TRUE(r);
  const auto& nv = std::get<NackView>(*r);
  EXPECT_EQ(nv.range_cnt(), 2);
  EXPECT_EQ(nv.ranges.size(), 20u);
  EXPECT_EQ(nv.nack_header & 0xFF, 5u);
  EXPECT_EQ(nv.header.size(), 12u);
}

TEST(MediaHeader, RoundTripsLittleEndian) {
  // The values differ byte by byte so that a swapped field or byte order shows: 0x01020304 must
  // come out as 04 03 02 01, and 5 and 9 take two bytes each.
  MediaHeader h{0x15, 0x23, 7, 3, 0x01020304, 0xA0B0C0D0, 5, 9, 0x11223344, 0xDEADBEEF};
  std::vector<std::uint8_t> b(24);
  h.write(b);
  const std::vector<std::uint8_t> want{0x15, 0x23, 7,    3,    0x04, 0x03, 0x02, 0x01,
                                       0xD0, 0xC0, 0xB0, 0xA0, 5,    0,    9,    0,
                                       0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(b, want);
  const auto back = MediaHeader::read(b);
  EXPECT_EQ(back.seq, h.seq);
  EXPECT_EQ(back.t_packetize_us, h.t_packetize_us);
  EXPECT_EQ(back.frag_count, 9);
}

}  // namespace
}  // namespace zv::transport::media
