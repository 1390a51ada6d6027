// The channel table as the protocol has it: the channel sets, the open-side rule, the
// names and the pacer queues generated from channels.def.

#include <gtest/gtest.h>

#include "zv/transport/channel_id.hpp"
#include "zv/transport/pacer/pacer.hpp"

namespace zv::transport {
namespace {

// Each set is a bit mask in which bit n stands for channel number n. The datagram set, for
// example, is 0x8 + 0x10 + 0x20 + 0x80 + 0x400 = 0x4B8, for channels 3, 4, 5, 7 and 10.
TEST(ChannelTable, SetsAsTheWireUsesThem) {
  EXPECT_EQ(kDatagramChannels, 0x4B8);     // 3, 4, 5, 7, 10
  EXPECT_EQ(kUniStreamChannels, 0x340);    // 6, 8, 9
  EXPECT_EQ(kPeerOpenableStreams, 0x346);  // 1, 2, 6, 8, 9
  // Channel 16 lies one past the highest bit, so even a set with bits 0 to 15 all on must not
  // contain it.
  EXPECT_FALSE(in_set(0xFFFF, static_cast<Channel>(16)));
}

TEST(ChannelTable, OpenSideNamesAndPacerQueues) {
  struct Case {
    Channel c;
    std::string_view name;
    bool client_opens, host_opens;
    std::size_t queue;
  };
  const Case cases[] = {
      {Channel::Input, "Input", true, false, 0},
      {Channel::Control, "Control", true, false, 0},
      {Channel::CursorPosition, "CursorPosition", false, false, 1},
      {Channel::Audio, "Audio", false, false, 2},
      {Channel::Video, "Video", false, false, 3},
      {Channel::CursorShape, "CursorShape", false, true, 4},
      {Channel::TileRefine, "TileRefine", false, false, 5},
      {Channel::Clipboard, "Clipboard", true, true, 6},
      {Channel::Files, "Files", true, true, 7},
      {Channel::Repair, "Repair", false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_name(c.c), c.name);
    EXPECT_EQ(may_open_stream(c.c, true), c.client_opens) << c.name;
    EXPECT_EQ(may_open_stream(c.c, false), c.host_opens) << c.name;
    // Repair shares queue 0 with Input and Control; the other seven channels have a queue each.
    EXPECT_EQ(pacer::queue_of(static_cast<std::uint8_t>(c.c)), c.queue) << c.name;
  }
  // Numbers just below and above the table, and the largest byte, get the name "?", no right to
  // open and queue 0.
  for (std::uint8_t raw : {0, 11, 255}) {
    EXPECT_EQ(channel_name(static_cast<Channel>(raw)), "?");
    EXPECT_FALSE(may_open_stream(static_cast<Channel>(raw), true));
    EXPECT_EQ(pacer::queue_of(raw), 0u);
  }
}

}  // namespace
}  // namespace zv::transport
