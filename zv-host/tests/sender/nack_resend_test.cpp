// A viewer's Nack, served by the session's NACK service, re-sends the packets the video
// sender still holds through the pacing loop; packets it no longer holds, or asked for under
// another frame's tag, are refused and counted.
#include <gtest/gtest.h>

#include "sender_rig.hpp"
#include "service/control/nack.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using transport::Channel;

struct Range {
  std::uint32_t first;
  std::uint16_t count;
  std::uint16_t tag;
};

// A Nack as the viewer writes it: channel, flags, range count, request time, then the ranges.
std::vector<std::uint8_t> nack_bytes(const std::vector<Range>& ranges) {
  std::vector<std::uint8_t> b{2, 0, static_cast<std::uint8_t>(ranges.size()), 0, 0, 0, 0, 0};
  const auto put = [&b](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& r : ranges) {
    put(r.first, 4);
    put(r.count, 2);
    put(r.tag, 2);
  }
  return b;
}

TEST(NackResend, CachedPacketsAskedForAreSentAgainThroughThePacingLoop) {
  LoopRig rig;
  rig.start();
  rig.feed(make_frame(1, {3000}, true));  // packets 0..2, frame tag 1
  rig.run_for(5);
  const auto first = rig.link->of(Channel::Video);
  ASSERT_EQ(first.size(), 3u);

  int wakes = 0;
  control::ChannelRepairQueue queue(rig.setup.repairs, [&] {
    ++wakes;
    rig.setup.video->wake_slot().wake();
  });
  control::NackLimiters limiters;
  // Packets 0 and 2 under their own tag; 1 under another frame's; 40..41 never sent.
  const auto bytes = nack_bytes({{0, 1, 1}, {2, 1, 1}, {1, 1, 9}, {40, 2, 1}});
  const proto::NackView nack{proto::RecordView<proto::NackHeader>(std::span(bytes).subspan<0, 8>()),
                             std::span(bytes).subspan(8)};
  EXPECT_EQ(control::serve_nack(nack, true, queue, limiters, 0), (control::NackServed{5, 0}));
  EXPECT_EQ(wakes, 5);
  rig.run_for(2);

  const auto sent = rig.link->of(Channel::Video);
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) {
    const auto& copy = sent[i].bytes;
    const auto seq = header_of(copy).seq;
    SCOPED_TRACE(seq);
    ASSERT_TRUE(seq == 0 || seq == 2);
    EXPECT_TRUE(copy[1] & media::kFlagRetransmit);
    EXPECT_TRUE(std::equal(copy.begin() + 24, copy.end(), first[seq].bytes.begin() + 24,
                           first[seq].bytes.end()));
  }
  EXPECT_NE(header_of(sent[3].bytes).seq, header_of(sent[4].bytes).seq);
  EXPECT_EQ(rig.setup.counters->retx_sent.get(), 2u);
  EXPECT_EQ(rig.setup.counters->retx_rejected.get(), 3u);
}

}  // namespace
}  // namespace zv::host::service
