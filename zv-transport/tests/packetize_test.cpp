/*
 * Checks how one slice becomes a run of packets, each a 24-byte header plus a share of the
 * payload, and when a new payload limit takes effect. Most tests build a Slice over generated
 * bytes, cut it and read the headers back, while the caller's sequence counter is followed through
 * the cut. The last test drives PacketizerState alone and captures its log lines.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/transport/media/packetize.hpp"

namespace zv::transport::media {
namespace {

// The values wrap at 256, so offsets 256 bytes apart hold the same byte.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

struct Cut {
  std::vector<Packet> packets;
  std::uint32_t seq_after;
};

// `seq` is a local copy that packetize_slice advances by reference, so the returned value is the
// counter after the cut. A failed cut is recorded without stopping the test and gives an empty
// packet list.
Cut cut(const Slice& s, std::size_t m, std::uint32_t seq = 100, std::uint8_t slice_count = 1) {
  auto r = packetize_slice(s, slice_count, 2, seq, 777, m, 50);
  EXPECT_TRUE(r);
  return {r ? *r : std::vector<Packet>{}, seq};
}

TEST(Packetize, HeaderBytes) {
  const auto data = bytes(10);
  // Slice index 3 of 4 is the last one, which is why its final packet also ends the frame.
  Slice s{data, 0x01020304, 3, true};
  // Ten bytes at 4 per packet give 4 + 4 + 2, numbered 0xFFFFFFFF, 0 and 1, which leaves the
  // counter at 2.
  std::uint32_t seq = 0xFFFFFFFF;
  auto r = packetize_slice(s, 4, 9, seq, 0xAABBCCDD, 4, 0x0A0B0C0D);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(seq, 2u);  // wrapped inside the slice
  // Multi-byte fields are little-endian. The last argument, 0x0A0B0C0D, lands at offset 16, ahead
  // of 0xAABBCCDD at offset 20; the payload starts at 24.
  const std::vector<std::uint8_t> want_first{
      0x15, 0x01, 9,    3,    0xFF, 0xFF, 0xFF, 0xFF, 4,    3,    2, 1, 0, 0,
      3,    0,    0x0D, 0x0C, 0x0B, 0x0A, 0xDD, 0xCC, 0xBB, 0xAA, 0, 1, 2, 3};
  EXPECT_EQ((*r)[0], want_first);
  const auto last = MediaHeader::read((*r)[2]);
  EXPECT_EQ(last.seq, 1u);
  EXPECT_EQ(last.frag_index, 2);
  EXPECT_EQ(last.flags, kFlagKeyframe | kFlagEndOfSlice | kFlagEndOfFrame);
  EXPECT_EQ((*r)[2].size(), 24u + 2);
  EXPECT_EQ(MediaHeader::read((*r)[1]).seq, 0u);
}

TEST(Packetize, CountsAndSizes) {
  struct Row {
    std::size_t len, m, packets, last_payload;
  } rows[] = {
      {0, 1132, 1, 0},
      {3 * 100, 100, 3, 100},
      {3 * 100 + 1, 100, 4, 1},
      {4096 * 1132, 1132, 4096, 1132},
      {5, 0, 5, 1},  // a maximum of 0 counts as 1
  };
  // An empty slice still yields one packet, a bare header, so the receiver gets its end flags.
  for (const auto& row : rows) {
    const auto data = bytes(row.len);
    const auto c = cut(Slice{data}, row.m);
    ASSERT_EQ(c.packets.size(), row.packets) << row.len;
    EXPECT_EQ(c.seq_after, 100 + row.packets);
    EXPECT_EQ(c.packets.back().size(), 24 + row.last_payload);
    const auto h = MediaHeader::read(c.packets.back());
    EXPECT_EQ(h.frag_count, row.packets);
    EXPECT_EQ(h.frag_index, row.packets - 1);
    EXPECT_TRUE(h.flags & kFlagEndOfSlice);
    for (std::size_t i = 0; i + 1 < c.packets.size(); ++i) {
      EXPECT_FALSE(MediaHeader::read(c.packets[i]).flags & kFlagEndOfSlice);
    }
  }
}

TEST(Packetize, TooManyFragmentsLeavesCounterAlone) {
  // One byte more than 4096 fragments of 1132 can hold. The refusal must come before any number is
  // spent, or the sequence would show a gap for packets that never existed.
  const auto data = bytes(4096 * 1132 + 1);
  std::uint32_t seq = 7;
  auto r = packetize_slice(Slice{data}, 1, 0, seq, 0, 1132, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MediaError::Kind::SliceTooLarge);
  EXPECT_EQ(r.error().message(),
            "слайс 4636673 байт не режется в предел фрагментов (максимум 4636672 байт)");
  EXPECT_EQ(r.error().field(0), 4096u * 1132 + 1);
  EXPECT_EQ(r.error().field(1), 4096u * 1132);
  EXPECT_EQ(seq, 7u);
}

// Empty slices give a single packet, so its flag byte, at offset 1, shows the slice's own flags
// and the end flags together. In the fourth row the last two booleans are both set, yet only
// kFlagAuxView appears: kFlagPairMain is for the view that is not auxiliary.
TEST(Packetize, Flags) {
  struct Row {
    Slice slice;
    std::uint8_t slice_count;
    std::uint8_t last_flags;
  } rows[] = {
      {{{}, 0, 3, false}, 4, kFlagEndOfSlice | kFlagEndOfFrame},
      {{{}, 0, 2, false}, 4, kFlagEndOfSlice},
      {{{}, 0, 0, false, true}, 1, kFlagNonReference | kFlagEndOfSlice | kFlagEndOfFrame},
      {{{}, 0, 0, false, false, true, true}, 1, kFlagAuxView | kFlagEndOfSlice | kFlagEndOfFrame},
      {{{}, 0, 0, true, false, false, true},
       1,
       kFlagKeyframe | kFlagPairMain | kFlagEndOfSlice | kFlagEndOfFrame},
  };
  for (const auto& row : rows) {
    const auto c = cut(row.slice, 1132, 1, row.slice_count);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0][1], row.last_flags);
  }
}

TEST(PayloadMax, ChangesOnlyAtFrameBoundary) {
  std::vector<std::string> lines;
  auto d = app::log::make_dispatcher(*app::log::Filter::parse("zv_transport::packetize=debug"),
                                     [&](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope(d);

  PacketizerState st;
  set_payload_max(st, 1131);
  EXPECT_FALSE(st.pending_max);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("payload_max ниже минимума QUIC проигнорирован payload_max=1131 min=1132"),
      std::string::npos)
      << lines[0];
  EXPECT_FALSE(apply_payload_max(st));

  set_payload_max(st, 1300);
  // Neither candidate touches payload_max until it is applied, so the slices of one frame share
  // one limit.
  set_payload_max(st, 1200);  // the last candidate wins
  EXPECT_EQ(st.payload_max, 1132u);
  EXPECT_TRUE(apply_payload_max(st));
  EXPECT_EQ(st.payload_max, 1200u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("payload_max обновлён на границе кадра (DPLPMTUD) from=1132 to=1200"),
            std::string::npos)
      << lines[1];
  EXPECT_FALSE(apply_payload_max(st));

  // A candidate equal to the current limit is no change: nothing stays pending and no line is
  // logged.
  set_payload_max(st, 1200);
  EXPECT_FALSE(apply_payload_max(st));
  EXPECT_FALSE(st.pending_max);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace zv::transport::media
