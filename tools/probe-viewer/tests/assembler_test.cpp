// Reassembly of frames cut by the host's own packetizer and protected by its own FEC sender:
// whole frames, packets rebuilt from parity, repair requests and re-sent copies, frames given
// up, frames the host never sent, and the arrivals that feed the congestion controller.
#include "zv/probe/assembler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "zv/transport/fec/sender.hpp"
#include "zv/transport/media/packetize.hpp"

namespace zv::probe {
namespace {

namespace m = transport::media;
constexpr std::uint64_t kMs = 1'000'000;

// The host side: frames into datagrams, with parity when asked.
struct Sender {
  std::uint32_t seq = 1;
  transport::fec::FecSender fec;
  std::size_t payload_max = 1000;

  Sender() {
    fec.fec_on = true;
    fec.fec_p = 0.05;
  }

  static std::vector<std::uint8_t> bytes(std::uint32_t frame, std::uint8_t slice, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
      b[i] = static_cast<std::uint8_t>(frame * 31 + slice * 7 + i);
    return b;
  }
  // The frame's datagrams in sending order; `joined` gets the slices' bytes in order.
  std::vector<m::Packet> frame(std::uint32_t id, std::vector<std::size_t> sizes, bool key,
                               bool protect, std::vector<std::uint8_t>* joined = nullptr) {
    std::vector<m::Packet> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto data = bytes(id, static_cast<std::uint8_t>(i), sizes[i]);
      if (joined) joined->insert(joined->end(), data.begin(), data.end());
      const auto plan = fec.begin_slice(
          {static_cast<std::uint8_t>(i), id, transport::fec::View::Main, key, protect}, seq, true,
          payload_max);
      m::Slice s{data, id, static_cast<std::uint8_t>(i), key};
      auto packets = m::packetize_slice(s, static_cast<std::uint8_t>(sizes.size()), 0, seq, 0,
                                        plan.payload_max, plan.fec_base_seq);
      EXPECT_TRUE(packets);
      for (auto& p : *packets) {
        if (plan.in_block) transport::fec::fec_add_packet(fec, p);
        out.push_back(std::move(p));
      }
    }
    if (fec.block_open()) {
      for (const auto& p : transport::fec::encode_fec_block(fec, seq, payload_max, 0)) {
        out.emplace_back(p.bytes().begin(), p.bytes().end());
        ++seq;
      }
    }
    return out;
  }
};

std::uint32_t seq_of(const m::Packet& p) {
  return m::MediaHeader::read(p).seq;
}

// The host's re-sent copy of a packet: the same bytes, marked as a copy.
m::Packet resent_copy(m::Packet p) {
  p[m::off::kFlags] |= m::kFlagRetransmit;
  return p;
}

bool parity(const m::Packet& p) {
  return m::MediaHeader::read(p).flags & m::kFlagFecParity;
}

TEST(Assembler, WholeFramesComeOutInOrderWithTheirSlicesJoined) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  std::vector<std::uint8_t> key_bytes, p_bytes;
  auto key = tx.frame(10, {2500, 300, 1800}, true, false, &key_bytes);
  auto next = tx.frame(11, {700}, false, false, &p_bytes);
  // The second frame is whole before the first: it waits for it.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) rx.take(key[i], 1 * kMs);
  for (const auto& p : next) rx.take(p, 1 * kMs);
  EXPECT_TRUE(rx.poll(1 * kMs).empty());
  rx.take(key.back(), 2 * kMs);
  const auto out = rx.poll(2 * kMs);
  ASSERT_EQ(out.size(), 2u);
  const auto& a = std::get<ReadyFrame>(out[0]);
  const auto& b = std::get<ReadyFrame>(out[1]);
  EXPECT_EQ(a.frame_id, 10u);
  EXPECT_TRUE(a.keyframe);
  EXPECT_EQ(a.bytes, key_bytes);
  EXPECT_EQ(a.packets, key.size());
  EXPECT_EQ(b.frame_id, 11u);
  EXPECT_FALSE(b.keyframe);
  EXPECT_EQ(b.bytes, p_bytes);
  EXPECT_EQ(a.rebuilt + a.resent + b.rebuilt + b.resent, 0u);
  EXPECT_EQ(rx.missing(), 0u);
}

TEST(Assembler, LostPacketsOfAProtectedFrameAreRebuiltFromItsParity) {
  Sender tx;
  FrameAssembler rx;
  std::vector<std::uint8_t> joined;
  auto packets = tx.frame(1, {4000, 3000}, true, true, &joined);
  std::size_t data = 0, dropped = 0;
  for (const auto& p : packets) {
    if (!parity(p) && (data++ == 1 || data == 5)) {  // two data packets lost
      ++dropped;
      continue;
    }
    rx.take(p, 1 * kMs);
  }
  ASSERT_EQ(dropped, 2u);
  const auto out = rx.poll(1 * kMs);
  ASSERT_EQ(out.size(), 1u);
  const auto& f = std::get<ReadyFrame>(out[0]);
  EXPECT_EQ(f.bytes, joined);
  EXPECT_EQ(f.rebuilt, 2u);
  EXPECT_EQ(rx.missing(), 0u);
  EXPECT_TRUE(rx.due_nacks(100 * kMs).empty());
}

TEST(Assembler, WhatParityCannotBringBackIsAskedForAndTheResentCopyCompletesTheFrame) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  auto first = tx.frame(1, {3000}, true, false);
  auto second = tx.frame(2, {500}, false, false);
  const auto lost = first[1];
  for (const auto& p : first)
    if (seq_of(p) != seq_of(lost)) rx.take(p, 1 * kMs);
  for (const auto& p : second) rx.take(p, 1 * kMs);
  EXPECT_TRUE(rx.poll(1 * kMs).empty());
  // Not before the delay; then once per retry interval.
  EXPECT_TRUE(rx.due_nacks(2 * kMs).empty());
  auto ranges = rx.due_nacks(5 * kMs);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].seq, seq_of(lost));
  EXPECT_EQ(ranges[0].count, 1u);
  EXPECT_EQ(ranges[0].frame_tag, 1u);
  EXPECT_TRUE(rx.due_nacks(10 * kMs).empty());
  EXPECT_EQ(rx.due_nacks(40 * kMs).size(), 1u);
  ASSERT_TRUE(rx.next_deadline());

  // The Nack datagram passes the transport's own check of the Repair channel.
  const auto d = nack_datagram(ranges, 1234, 7);
  auto view = m::classify_datagram(d, m::kProtocolVersion, 0xFFFF);
  ASSERT_TRUE(view);
  const auto& nack = std::get<m::NackView>(*view);
  EXPECT_EQ(nack.range_cnt(), 1u);
  EXPECT_EQ(m::load_u32(nack.ranges.data()), seq_of(lost));
  EXPECT_EQ(m::load_u16(&d[2]), 7u);

  EXPECT_FALSE(rx.repair_time_ns());
  rx.take(resent_copy(lost), 41 * kMs);
  // The repair took from the first request (5 ms) to the copy, whichever request it answered.
  EXPECT_EQ(rx.repair_time_ns(), 36 * kMs);
  const auto out = rx.poll(41 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<ReadyFrame>(out[0]).resent, 1u);
  EXPECT_EQ(std::get<ReadyFrame>(out[1]).frame_id, 2u);
}

// The first packet of a frame is lost while the frame before it still waits for a copy: once
// that one is whole and handed out, the next frame's first packet is still asked for, and its
// copy makes that frame whole too.
TEST(Assembler, AFramesLostFirstPacketIsStillAskedForWhenTheFrameBeforeItIsHandedOut) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  auto first = tx.frame(1, {3000}, true, false);
  auto second = tx.frame(2, {3000}, false, false);
  auto third = tx.frame(3, {500}, false, false);
  for (const auto& p : first)
    if (seq_of(p) != seq_of(first[1])) rx.take(p, 1 * kMs);
  for (std::size_t i = 1; i < second.size(); ++i) rx.take(second[i], 1 * kMs);
  for (const auto& p : third) rx.take(p, 1 * kMs);
  // The second frame's first packet lies between two frames: it is asked for under both.
  EXPECT_EQ(rx.due_nacks(5 * kMs).size(), 3u);
  rx.take(resent_copy(first[1]), 40 * kMs);
  auto out = rx.poll(40 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ReadyFrame>(out[0]).frame_id, 1u);
  const auto again = rx.due_nacks(40 * kMs);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, seq_of(second[0]));
  rx.take(resent_copy(second[0]), 60 * kMs);
  out = rx.poll(60 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<ReadyFrame>(out[0]).frame_id, 2u);
  EXPECT_EQ(std::get<ReadyFrame>(out[1]).frame_id, 3u);
}

// A given-up frame tells why: the packets still being asked for, and those asked for as often
// as allowed that never came.
TEST(Assembler, AGivenUpFrameCountsItsPacketsStillAskedForAndThoseAskedOut) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  auto first = tx.frame(1, {5000}, true, false);
  auto second = tx.frame(2, {500}, false, false);
  ASSERT_GE(first.size(), 4u);
  const std::set<std::uint32_t> gone = {seq_of(first[1]), seq_of(first[3])};
  for (const auto& p : first)
    if (!gone.contains(seq_of(p))) rx.take(p, 1 * kMs);
  for (const auto& p : second) rx.take(p, 1 * kMs);
  // The first is asked for four times (the copy of the second came), then no more.
  EXPECT_EQ(rx.due_nacks(5 * kMs).size(), 2u);
  rx.take(resent_copy(first[3]), 6 * kMs);
  for (const std::uint64_t at : {35, 65, 95}) EXPECT_EQ(rx.due_nacks(at * kMs).size(), 1u) << at;
  EXPECT_TRUE(rx.due_nacks(125 * kMs).empty());
  // Given up that long after its latest packet, the re-sent copy.
  const std::uint64_t due = 6 * kMs + rx.times().give_up_ns;
  EXPECT_TRUE(rx.poll(due - kMs).empty());
  const auto out = rx.poll(due);
  ASSERT_EQ(out.size(), 2u);
  const auto& lost = std::get<LostFrame>(out[0]);
  EXPECT_EQ(lost.still_missing, 0u);
  EXPECT_EQ(lost.asked_out, 1u);
  EXPECT_EQ(lost.waited_ns, rx.times().give_up_ns);
}

TEST(Assembler, AFrameThatStaysIncompleteIsGivenUpAndTheNextOnesFollow) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  auto f1 = tx.frame(1, {3000}, true, false);
  auto f2 = tx.frame(2, {400}, false, false);
  auto f3 = tx.frame(3, {400}, false, false);
  for (std::size_t i = 1; i < f1.size(); ++i) rx.take(f1[i], 1 * kMs);
  for (const auto& p : f2) rx.take(p, 2 * kMs);
  for (const auto& p : f3) rx.take(p, 3 * kMs);
  EXPECT_TRUE(rx.poll(100 * kMs).empty());
  const auto out = rx.poll(1 * kMs + rx.times().give_up_ns);
  ASSERT_EQ(out.size(), 3u);
  const auto& lost = std::get<LostFrame>(out[0]);
  EXPECT_EQ(lost.frame_id, 1u);
  EXPECT_TRUE(lost.seen);
  EXPECT_FALSE(lost.never_sent);
  EXPECT_EQ(std::get<ReadyFrame>(out[1]).frame_id, 2u);
  EXPECT_EQ(std::get<ReadyFrame>(out[2]).frame_id, 3u);
  // The first packet's request ends with the frame.
  EXPECT_EQ(rx.missing(), 0u);
}

// A key frame larger than the link carries within the give-up time: its packets keep coming
// for longer than that, and one lost on the way comes back re-sent after the last; it is
// whole, not given up. Once nothing more of it comes for the give-up time, it is given up.
TEST(Assembler, AFrameStillArrivingIsNotGivenUpButAStalledOneIs) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  const std::uint64_t give_up = rx.times().give_up_ns;
  auto key = tx.frame(1, {60'000}, true, false);
  ASSERT_GT(key.size(), 40u);
  const std::uint64_t step = give_up / 20;  // the whole frame takes three give-up times
  std::uint64_t t = kMs;
  for (std::size_t i = 0; i < key.size(); ++i, t += step) {
    if (i != 5) rx.take(key[i], t);
    EXPECT_TRUE(rx.poll(t).empty()) << i;
  }
  rx.take(resent_copy(key[5]), t + give_up - kMs);
  const auto out = rx.poll(t + give_up - kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::get<ReadyFrame>(out[0]).keyframe);
  EXPECT_EQ(std::get<ReadyFrame>(out[0]).resent, 1u);

  auto next = tx.frame(2, {60'000}, false, false);
  t += give_up;
  for (std::size_t i = 1; i < next.size(); ++i) rx.take(next[i], t);
  EXPECT_TRUE(rx.poll(t + give_up - kMs).empty());
  const auto lost = rx.poll(t + give_up);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(std::get<LostFrame>(lost[0]).seen);
}

TEST(Assembler, AWholeKeyFrameEndsTheWaitForTheFramesBeforeIt) {
  Sender tx;
  tx.fec.fec_on = false;
  FrameAssembler rx;
  auto f1 = tx.frame(1, {3000}, false, false);
  auto f2 = tx.frame(2, {3000}, true, false);
  for (std::size_t i = 1; i < f1.size(); ++i) rx.take(f1[i], 1 * kMs);
  for (const auto& p : f2) rx.take(p, 2 * kMs);
  const auto out = rx.poll(2 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LostFrame>(out[0]));
  EXPECT_TRUE(std::get<ReadyFrame>(out[1]).keyframe);
}

TEST(Assembler, FrameNumbersTheHostNeverSentAreSkippedAtOnce) {
  Sender tx;
  FrameAssembler rx;
  for (const auto& p : tx.frame(1, {800}, true, false)) rx.take(p, 1 * kMs);
  // Frames 2 and 3 were refused by the host's pacer: no sequence number is missing.
  for (const auto& p : tx.frame(4, {800}, false, false)) rx.take(p, 2 * kMs);
  const auto out = rx.poll(2 * kMs);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::get<LostFrame>(out[1]).never_sent);
  EXPECT_FALSE(std::get<LostFrame>(out[1]).seen);
  EXPECT_TRUE(std::get<LostFrame>(out[2]).never_sent);
  EXPECT_EQ(std::get<ReadyFrame>(out[3]).frame_id, 4u);

  // A frame of which every packet was lost on the way is not taken for one never sent.
  auto lost = tx.frame(5, {800}, false, false);
  for (const auto& p : tx.frame(6, {800}, false, false)) rx.take(p, 3 * kMs);
  EXPECT_TRUE(rx.poll(3 * kMs).empty());
  const auto later = rx.poll(3 * kMs + rx.times().give_up_ns);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_FALSE(std::get<LostFrame>(later[0]).never_sent);
  EXPECT_EQ(std::get<ReadyFrame>(later[1]).frame_id, 6u);
}

TEST(Assembler, ArrivalsOfFirstCopiesAreReportedOnceWithTheGaps) {
  Sender tx;
  FrameAssembler rx;
  auto f = tx.frame(1, {5000}, true, false);
  ASSERT_GE(f.size(), 5u);
  for (std::size_t i = 0; i < f.size(); ++i)
    if (i != 2) rx.take(f[i], (10 + i) * kMs);
  auto run = rx.take_arrivals();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->first_seq, seq_of(f[0]));
  ASSERT_EQ(run->arrivals_ns.size(), f.size());
  EXPECT_EQ(run->arrivals_ns[0], 10 * kMs);
  EXPECT_EQ(run->arrivals_ns[2], 0u);
  EXPECT_EQ(run->arrivals_ns[4], 14 * kMs);
  EXPECT_FALSE(rx.take_arrivals());
  // A re-sent copy is not a first arrival; the next report starts after the last one.
  rx.take(resent_copy(f[2]), 30 * kMs);
  EXPECT_FALSE(rx.take_arrivals());
  auto g = tx.frame(2, {300}, false, false);
  rx.take(g[0], 40 * kMs);
  run = rx.take_arrivals();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->first_seq, seq_of(f.back()) + 1);
  EXPECT_EQ(run->arrivals_ns.back(), 40 * kMs);
}

}  // namespace
}  // namespace zv::probe
