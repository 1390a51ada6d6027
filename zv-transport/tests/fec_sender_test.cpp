/*
 * Drives the parity sender the way a sending thread would: begin_slice plans a slice,
 * packetize_slice cuts it with the planned payload size and base sequence, fec_add_packet records
 * the packets, and encode_fec_block turns the open block into parity. The sequence counter ties
 * these steps together, since a block holds consecutive numbers and its parity must follow
 * directly. send_frame runs the whole path for one picture, and rebuild feeds the result to a
 * Reed-Solomon decoder to prove that lost packets come back. Other tests break one step on purpose
 * and check that just the parity is given up and counted as skipped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/fec/reed_solomon.hpp"
#include "zv/transport/fec/sender.hpp"
#include "zv/transport/media/packetize.hpp"

namespace zv::transport::fec {
namespace {

namespace m = zv::transport::media;

// NaN, infinite and negative loss give the same count as zero loss, so a broken measurement costs
// the minimum of 2 and not the maximum. A block of 0 packets or of more than 4096 gets no parity.
// For k = 1 the minimum of 2 wins over the half-block limit, which would be (1 + 1) / 2 = 1.
TEST(RecoveryCount, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::size_t k;
    double loss;
    std::size_t r;
  } rows[] = {
      {10, 0.05, 2},  {20, 0.05, 3},    {50, 0.02, 3},  {100, 0.1, 18},
      {200, 0.01, 5}, {1000, 0.05, 67}, {1, 0.0, 2},    {100, 0.0, 2},
      {100, nan, 2},  {100, inf, 2},    {100, -0.2, 2}, {1, 0.3, 2},
      {4, 0.3, 2},    {0, 0.1, 0},      {4097, 0.1, 0}, {4096, 0.0, 2},
  };
  for (const auto& row : rows)
    EXPECT_EQ(fec_recovery_count(row.k, row.loss), row.r) << row.k << " @ " << row.loss;
  // Loss is rounded up to a multiple of 0.005 and capped at 0.3.
  for (std::size_t k : {20u, 100u, 1000u}) {
    // 0.0051 lies just past one step of 0.005, so it moves up to the next, 0.01, and both calls
    // must agree.
    EXPECT_EQ(fec_recovery_count(k, 0.0051), fec_recovery_count(k, 0.01)) << k;
    EXPECT_EQ(fec_recovery_count(k, 0.5), fec_recovery_count(k, 0.3)) << k;
    // Parity may not exceed half the block, rounded up: for k = 1000 at most 500 packets, even at
    // the capped loss.
    EXPECT_LE(fec_recovery_count(k, 0.3), (k + 1) / 2);
  }
  // The largest block at the largest loss needs more than the expected loss, within the bound.
  EXPECT_GT(fec_recovery_count(4096, 0.3), 1755u);
  // The 1755 in the check before is where parity equals the expected loss over data and parity
  // together: r = 0.3 × (4096 + r) gives r = 4096 × 0.3 / 0.7 = 1755.4. A count at or under it
  // would fail about half the time.
  EXPECT_LE(fec_recovery_count(4096, 0.3), kMaxRecoveryPackets);
}

// A parity packet carries 16 bytes more than the largest data payload: 8 for the FEC extension and
// 8 at the start of the shard. The payload therefore shrinks by 16 and is rounded down to even:
// 1133 − 16 = 1117 becomes 1116. Inputs too small to subtract from yield 2, so the unsigned
// difference can't wrap.
TEST(FecPayloadMax, KeepsParityWithinDataPacketSize) {
  struct Row {
    std::size_t in, out;
  } rows[] = {{1132, 1116}, {1133, 1116}, {1200, 1184}, {16, 2}, {15, 2}, {0, 2}, {19, 2}, {20, 4}};
  for (const auto& row : rows) EXPECT_EQ(fec_payload_max(row.in), row.out) << row.in;
}

// A picture of `payloads.size()` packets cut as one slice into a block, as the pacing
// thread does it.
struct Frame {
  std::vector<m::Packet> data;
  std::vector<ParityPacket> parity;
};

// Takes the sequence counter by reference because it runs on from frame to frame. packetize_slice
// advances it for the data packets; the parity count is added here, after encoding. Passing the
// same counter to successive calls keeps the numbering continuous.
Frame send_frame(FecSender& fec, std::uint32_t& seq, const std::vector<std::size_t>& payloads,
                 std::uint32_t frame_id, bool keyframe = true, std::size_t payload_max = 1132) {
  Frame f;
  // Seeding with the frame id makes the slice bytes repeatable while different frames still
  // differ.
  std::mt19937 rng(frame_id);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SliceStart start{static_cast<std::uint8_t>(i), frame_id, View::Main, keyframe, false};
    // The plan has to come before cutting: it lowers the payload size when the slice joins a block
    // and supplies the base sequence that goes into the data headers.
    const SlicePlan plan = fec.begin_slice(start, seq, true, payload_max);
    std::vector<std::uint8_t> slice(payloads[i]);
    for (auto& b : slice) b = static_cast<std::uint8_t>(rng());
    auto packets =
        m::packetize_slice(m::Slice{slice, frame_id, static_cast<std::uint8_t>(i), keyframe},
                           static_cast<std::uint8_t>(payloads.size()), 4, seq, 1000 + frame_id,
                           plan.payload_max, plan.fec_base_seq);
    EXPECT_TRUE(packets);
    for (auto& p : *packets) {
      // Packets of a slice outside a block are still sent, but must not be recorded for parity.
      if (plan.in_block) fec_add_packet(fec, p);
      f.data.push_back(std::move(p));
    }
  }
  auto parity = encode_fec_block(fec, seq, payload_max, 4242);
  f.parity.assign(parity.begin(), parity.end());
  // encode_fec_block takes the counter but the caller has to move it past the parity packets;
  // otherwise the next frame would reuse their numbers.
  seq += static_cast<std::uint32_t>(f.parity.size());
  return f;
}

// Rebuilds the data packets of a block from its parity packets and the data packets not
// in `lost`, as the receiving side does.
std::vector<m::Packet> rebuild(const Frame& f, const std::vector<std::size_t>& lost) {
  // Reads the block's shape from the first parity packet, so the frame must have at least one. The
  // extension sits in bytes 24 to 31, right after the 24-byte media header.
  const auto ext = m::FecExtension::read(f.parity[0].bytes().subspan(24, 8));
  zv::fec::Decoder dec;
  EXPECT_TRUE(dec.reset(ext.data_count, ext.recovery_count, ext.shard_len));
  for (std::size_t j = 0; j < f.data.size(); ++j) {
    if (std::find(lost.begin(), lost.end(), j) != lost.end()) continue;
    const auto& p = f.data[j];
    // Zero-filled to the common shard length, because short packets take part in the code as if
    // padded with zeros. The padding must match the encoder's exactly or the decoded bytes come
    // out wrong.
    std::vector<std::uint8_t> shard(ext.shard_len, 0);
    // The true payload length goes into the shard, since it is the one way to tell payload from
    // padding after decoding.
    m::store_u16(&shard[0], static_cast<std::uint16_t>(p.size() - 24));
    shard[2] = p[3];
    // The mask clears bits 3 and 7 of the flags byte. The rebuilt header takes its flags from
    // here, so a lost packet matches its original as long as those two bits were clear in it.
    shard[3] = p[1] & 0x77;
    // Copies header bytes 12 to 15, the fragment index and count, which are read back below from
    // shard offsets 4 and 6.
    std::memcpy(&shard[4], &p[12], 4);
    std::memcpy(&shard[8], p.data() + 24, p.size() - 24);
    EXPECT_TRUE(dec.add_data_shard(j, shard));
  }
  // Hands over the full set of parity packets, even when fewer were lost. Recovery works while
  // `lost` holds no more entries than there are parity packets.
  for (const auto& pp : f.parity) {
    const auto e = m::FecExtension::read(pp.bytes().subspan(24, 8));
    EXPECT_TRUE(dec.add_recovery_shard(e.recovery_index, pp.bytes().subspan(32)));
  }
  EXPECT_TRUE(dec.decode());
  const auto any = m::MediaHeader::read(f.parity[0].bytes());
  std::vector<m::Packet> out;
  for (std::size_t j : lost) {
    std::vector<std::uint8_t> shard(ext.shard_len);
    EXPECT_TRUE(dec.copy_data(j, shard));
    const std::size_t plen = m::load_u16(&shard[0]);
    m::Packet p(24 + plen);
    m::MediaHeader h;
    h.first = f.parity[0].bytes()[0];
    h.flags = shard[3];
    h.display_id = any.display_id;
    h.slice_index = shard[2];
    // A data packet's position in the block is its distance from the base sequence, so the number
    // needs no protection of its own: base 10 and index 2 give 12.
    h.seq = any.fec_base_seq + static_cast<std::uint32_t>(j);
    h.frame_id = any.frame_id;
    h.frag_index = m::load_u16(&shard[4]);
    h.frag_count = m::load_u16(&shard[6]);
    h.fec_base_seq = any.fec_base_seq;
    h.t_packetize_us = m::MediaHeader::read(f.data[j]).t_packetize_us;  // not protected
    h.write(p);
    std::memcpy(p.data() + 24, shard.data() + 8, plen);
    out.push_back(std::move(p));
  }
  return out;
}

// Losing as many data packets as there are parity packets is the hardest case the block must
// survive. At 1116 bytes the first slice makes 1116 + 1116 + 768 and the second 1116 + 384, which
// gives the 5 data packets.
TEST(FecSender, ParityHeadersAndRecovery) {
  FecSender fec;
  fec.fec_on = true;
  fec.fec_p = 0.1;
  std::uint32_t seq = 10;
  // Slices of 3000 and 1500 bytes at the block payload maximum of 1116.
  const Frame f = send_frame(fec, seq, {3000, 1500}, 77);
  ASSERT_EQ(f.data.size(), 5u);
  const std::size_t k = 5;
  const std::size_t r = fec_recovery_count(k, 0.1);
  ASSERT_EQ(f.parity.size(), r);
  EXPECT_EQ(seq, 10 + k + r);
  // Shard length is payload plus 8, rounded up to even: 1116 + 8 = 1124. With 32 bytes in front
  // the datagram has 1156 bytes, exactly the 1132 + 24 of a full-size data packet.
  const std::size_t shard_len = (1116 + 9) & ~std::size_t{1};
  for (std::size_t i = 0; i < r; ++i) {
    const auto b = f.parity[i].bytes();
    ASSERT_EQ(b.size(), shard_len + 32);
    EXPECT_LE(b.size(), 1132u + 24);
    const auto h = m::MediaHeader::read(b);
    EXPECT_EQ(h.first, 0x15);
    EXPECT_EQ(h.flags, m::kFlagKeyframe | m::kFlagFecParity);
    EXPECT_EQ(h.display_id, 4);
    EXPECT_EQ(h.slice_index, 0);
    EXPECT_EQ(h.seq, 10 + k + i);
    EXPECT_EQ(h.frame_id, 77u);
    // Fragment numbering runs on from the data: with k = 5 the first parity packet has index 5,
    // and the count covers data and parity together.
    EXPECT_EQ(h.frag_index, k + i);
    EXPECT_EQ(h.frag_count, k + r);
    EXPECT_EQ(h.fec_base_seq, 10u);
    EXPECT_EQ(h.t_packetize_us, 4242u);
    const auto e = m::FecExtension::read(b.subspan(24, 8));
    EXPECT_EQ(e.data_count, k);
    EXPECT_EQ(e.recovery_count, r);
    EXPECT_EQ(e.recovery_index, i);
    EXPECT_EQ(e.shard_len, shard_len);
  }
  for (const auto& p : f.data) EXPECT_EQ(m::MediaHeader::read(p).fec_base_seq, 10u);

  std::vector<std::size_t> lost;
  // Takes every second index, so the losses aren't one contiguous run: two parity packets drop 0
  // and 2, three drop 0, 2 and 4.
  for (std::size_t j = 0; j < r; ++j) lost.push_back(j * 2 % k);
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  const auto back = rebuild(f, lost);
  for (std::size_t i = 0; i < lost.size(); ++i)
    EXPECT_EQ(back[i], f.data[lost[i]]) << "packet " << lost[i];

  const auto& st = fec.stats();
  EXPECT_EQ(st.blocks, 1u);
  EXPECT_EQ(st.parity, r);
  EXPECT_EQ(st.parity_bytes, r * (shard_len + 32));
  EXPECT_EQ(st.fec_r_last, r);
  std::uint64_t data_bytes = 0;
  for (const auto& p : f.data) data_bytes += p.size();
  EXPECT_EQ(st.data_bytes, data_bytes);
}

// One data packet gets two parity packets, more parity than data, which calls for the codec's
// other form. The block's sole data packet is then dropped, so it is rebuilt from parity alone.
TEST(FecSender, SinglePacketBlockUsesTheLowRateForm) {
  FecSender fec;
  fec.fec_on = true;
  std::uint32_t seq = 1;
  const Frame f = send_frame(fec, seq, {40}, 3);
  ASSERT_EQ(f.parity.size(), 2u);
  EXPECT_EQ(zv::fec::select_form(1, 2), zv::fec::Form::low_rate);
  EXPECT_EQ(rebuild(f, {0})[0], f.data[0]);
}

// The shard follows the largest payload actually in the block, not the permitted maximum. 999 + 8
// = 1007 rounds up to 1008, the same as for 1000; with payloads of 0 and 7 bytes, 7 + 8 = 15
// rounds up to 16.
TEST(FecSender, ShardLengthFollowsLargestPayload) {
  struct Row {
    std::vector<std::size_t> payloads;
    std::size_t parity_len;
  } rows[] = {{{1000, 999}, 1008 + 32}, {{999}, 1008 + 32}, {{1000}, 1040}, {{0, 7}, 16 + 32}};
  for (const auto& row : rows) {
    FecSender fec;
    fec.fec_on = true;
    std::uint32_t seq = 5;
    const Frame f = send_frame(fec, seq, row.payloads, 9, true, 1132);
    ASSERT_FALSE(f.parity.empty());
    EXPECT_EQ(f.parity[0].size(), row.parity_len);
  }
}

// Parity packets refer to a buffer shared with the sender. Reusing it while a packet is still
// held, for example in a send queue, would change bytes not yet sent, so the test keeps `first`
// alive and compares it with a copy.
TEST(FecSender, ParityBufferIsNotReusedWhileHeld) {
  FecSender fec;
  fec.fec_on = true;
  std::uint32_t seq = 1;
  const Frame first = send_frame(fec, seq, {2000}, 1);
  const std::vector<std::uint8_t> copy(first.parity[0].bytes().begin(),
                                       first.parity[0].bytes().end());
  const Frame second = send_frame(fec, seq, {2000}, 2);
  EXPECT_NE(second.parity[0].bytes().data(), first.parity[0].bytes().data());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), first.parity[0].bytes().begin()));

  // Once nobody holds the packets, the buffer is reused.
  const std::uint8_t* where = nullptr;
  {
    // The inner scope ends the life of the third frame and so frees its buffer. `where` is
    // compared as an address later and never read through. `first` and `second` still hold theirs,
    // which leaves this buffer as the one to reuse.
    const Frame third = send_frame(fec, seq, {2000}, 3);
    where = third.parity[0].bytes().data();
  }
  const Frame fourth = send_frame(fec, seq, {2000}, 4);
  EXPECT_EQ(fourth.parity[0].bytes().data(), where);
}

// `skipped` counts blocks that were opened and then given up. Where no block opens, as without a
// keyframe or request, at counter 0 or with FEC off, it stays 0.
TEST(FecSender, BlocksWithoutParity) {
  struct Row {
    const char* what;
    bool keyframe;
    bool fec_request;
    std::uint32_t start_seq;
    bool fec_on;
    bool counter_moves;
    bool gap;
    std::uint64_t skipped;
  } rows[] = {
      {"no keyframe, no request", false, false, 5, true, false, false, 0},
      {"request on a non-keyframe", false, true, 5, true, false, false, 0},  // gets parity
      {"counter at 0", true, false, 0, true, false, false, 0},
      {"fec off", true, false, 5, false, false, false, 0},
      {"packet between data and parity", true, false, 5, true, true, false, 1},
      {"sequence gap", true, false, 5, true, false, true, 1},
  };
  for (const auto& row : rows) {
    FecSender fec;
    fec.fec_on = row.fec_on;
    std::uint32_t seq = row.start_seq;
    const SlicePlan plan =
        fec.begin_slice({0, 1, View::Main, row.keyframe, row.fec_request}, seq, true, 1132);
    std::vector<std::uint8_t> slice(3000);
    auto packets = m::packetize_slice(m::Slice{slice, 1, 0, row.keyframe}, 1, 0, seq, 0,
                                      plan.payload_max, plan.fec_base_seq);
    ASSERT_TRUE(packets);
    for (std::size_t i = 0; i < packets->size(); ++i) {
      // Leaves out the middle of three packets, so the recorded numbers jump from 5 to 7.
      if (row.gap && i == 1) continue;
      if (plan.in_block) fec_add_packet(fec, (*packets)[i]);
    }
    // Stands for another packet taking the next number, so that parity could no longer follow the
    // data directly.
    if (row.counter_moves) ++seq;
    const auto parity = encode_fec_block(fec, seq, 1132, 0);
    // The expected result hangs on the row's text; renaming that row without changing this string
    // makes the test fail.
    const bool want_parity = std::string(row.what) == "request on a non-keyframe";
    EXPECT_EQ(!parity.empty(), want_parity) << row.what;
    EXPECT_EQ(fec.stats().skipped, row.skipped) << row.what;
    EXPECT_FALSE(fec.block_open()) << row.what;
  }
}

TEST(FecSender, BlockFormationAcrossSlices) {
  FecSender fec;
  fec.fec_on = true;
  const SlicePlan p0 = fec.begin_slice({0, 7, View::Main, true, false}, 100, true, 1132);
  EXPECT_TRUE(p0.in_block);
  EXPECT_EQ(p0.fec_base_seq, 100u);
  EXPECT_EQ(p0.payload_max, 1116u);
  // The next slice continues only at the expected counter, same view and frame.
  struct Row {
    SliceStart s;
    std::uint32_t counter;
    bool allowed;
    bool continues;
  } rows[] = {
      {{1, 7, View::Main}, 100, true, true},  {{1, 7, View::Aux}, 100, true, false},
      {{1, 8, View::Main}, 100, true, false}, {{1, 7, View::Main}, 101, true, false},
      {{0, 7, View::Main}, 100, true, false}, {{1, 7, View::Main}, 100, false, false},
  };
  for (const auto& row : rows) {
    // A new sender per row, because a refused continuation abandons the open block and would spoil
    // the next row. No packet is added between the two slices, so the expected counter is still
    // 100.
    FecSender f;
    f.fec_on = true;
    f.begin_slice({0, 7, View::Main, true, false}, 100, true, 1132);
    const SlicePlan plan = f.begin_slice(row.s, row.counter, row.allowed, 1132);
    EXPECT_EQ(plan.in_block && plan.fec_base_seq == 100, row.continues) << row.counter;
    // A block that can't be continued counts as skipped as soon as the next slice begins, without
    // waiting for an encode call.
    EXPECT_EQ(f.stats().skipped, row.continues ? 0u : 1u);
    // Outside a block there is no parity to make room for, so the slice gets the full 1132 bytes
    // back.
    if (!row.continues && !plan.in_block) {
      EXPECT_EQ(plan.payload_max, 1132u);
    }
  }
}

// The callback holds `this`, so an instance must not be copied or moved. Member order matters too:
// `scope` is destroyed first, which ends the capture before `d` and `lines` go.
struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d =
      app::log::make_dispatcher(*app::log::Filter::parse("zv_transport::fec::send=warn"),
                                [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};
};

TEST(FecSender, EncodeErrorsAreLoggedAndCostOnlyTheParity) {
  std::uint64_t now = 1000;
  struct Row {
    const char* what;
    std::string error;
  } rows[] = {
      {"parity too large", "FEC: parity datagram of 1172 bytes exceeds 1124"},
      {"frame id differs", "FEC: datagram 1 breaks the block layout"},
      {"parity flag", "FEC: datagram 2 is not a data datagram"},
  };
  for (const auto& row : rows) {
    LogCapture logs;
    FecSender fec([&] { return now += 5; });
    fec.fec_on = true;
    std::uint32_t seq = 50;
    const std::string what = row.what;
    // "parity too large": cut at the full maximum, encoded against a smaller one.
    const std::size_t cut_max = what == "parity too large" ? 1132 : 1116;
    fec.begin_slice({0, 9, View::Main, true, false}, seq, true, 1132);
    std::vector<std::uint8_t> slice(3000);
    auto packets = m::packetize_slice(m::Slice{slice, 9, 0, true}, 1, 0, seq, 0, cut_max, 50);
    ASSERT_TRUE(packets);
    // Bytes 8 to 11 hold the frame id. Only the second packet changes, so the error names datagram
    // 1 while the log still reports frame_id=9, the block's own id.
    if (what == "frame id differs") m::store_u32(&(*packets)[1][8], 10);
    if (what == "parity flag") (*packets)[2][1] |= m::kFlagFecParity;
    for (const auto& p : *packets) fec_add_packet(fec, p);
    // Cut at 1132, the shard is 1132 + 8 = 1140 and the datagram 1172 bytes, over the limit of
    // 1100 + 24 = 1124.
    const auto parity = encode_fec_block(fec, seq, what == "parity too large" ? 1100 : 1132, 0);
    EXPECT_TRUE(parity.empty()) << row.what;
    EXPECT_EQ(fec.stats().skipped, 1u);
    EXPECT_EQ(fec.stats().blocks, 0u);
    ASSERT_EQ(logs.lines.size(), 1u) << row.what;
    EXPECT_NE(logs.lines[0].find(
                  "WARN zv_transport::fec::send: FEC: блок не закодирован, вид ушёл без чётности"),
              std::string::npos)
        << logs.lines[0];
    EXPECT_NE(logs.lines[0].find("error=\"" + row.error + "\" frame_id=9"), std::string::npos)
        << logs.lines[0];
  }
}

TEST(FecSender, EncodeTimeIsKept) {
  std::uint64_t now = 0;
  // The clock moves 1000 ns per reading, so an encode timed by two consecutive readings lasts
  // exactly 1000. A further reading in between would lengthen it and break the totals.
  FecSender fec([&] { return now += 1000; });
  fec.fec_on = true;
  std::uint32_t seq = 1;
  send_frame(fec, seq, {500}, 1);
  send_frame(fec, seq, {500}, 2);
  EXPECT_EQ(fec.stats().encode_ns_total, 2000u);
  EXPECT_EQ(fec.stats().encode_ns_max, 1000u);
}

}  // namespace
}  // namespace zv::transport::fec
