/*
 * Checks how the datagram channels of one connection share its link, mostly on a fake link and at
 * the end on a real loopback connection. A datagram given to the link goes to the connection's
 * demultiplexer, which checks its first byte and length, counts it and puts it in the queue of its
 * channel, where a receive call finds it. Opening the first datagram channel is what starts the
 * reading, so the tests open one before they expect any counter to move. Closing the link ends the
 * queues, but what they already hold can still be received. Sends go the other way and are checked
 * against the link's size and space first.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include <stdlib.h>

#include "quic_test_support.hpp"
#include "runtime_support.hpp"
#include "zv/transport/channel/async.hpp"
#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using quic::Bytes;
using quic::Clock;

// A datagram link whose received datagrams, maximum size and send space the test sets. A
// delivered datagram goes to the receiver at once, on the test's thread (or waits for one).
class FakeLink final : public DatagramLink {
 public:
  // An empty value stands for a link that offers no maximum, which turns the size check off.
  std::optional<std::size_t> max = 1200;
  std::size_t space = 1 << 20;
  std::vector<Bytes> sent;

  std::optional<std::size_t> max_datagram_size() const override { return max; }
  std::size_t datagram_send_space() const override { return space; }
  // Accepts whatever it gets, so a refusal in a test comes from the channel layer and not from the
  // link.
  quic::Result<void> send_datagram(std::span<const std::uint8_t> p, std::uint64_t) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  // Hands over what was held back in its order of arrival, and only then the end if the link is
  // already closed, so no datagram comes after the end.
  void start_receiving(quic::DatagramEvents events) override {
    std::lock_guard lk(mu_);
    events_ = std::move(events);
    started_ = true;
    for (auto& b : held_) events_.datagram(std::move(b));
    held_.clear();
    if (closed_) end_locked();
  }
  // From here on deliver discards datagrams instead of holding them.
  void stop_receiving() override {
    std::lock_guard lk(mu_);
    started_ = false;
    stopped_ = true;
  }
  // The callback runs with mu_ held, so it must not call back into a method of the link that takes
  // the lock.
  void deliver(Bytes b) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (started_)
      events_.datagram(std::move(b));
    else
      held_.push_back(std::move(b));
  }
  // The end is reported once, however often this is called. If receiving has not started,
  // start_receiving reports it later.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (started_) end_locked();
  }

 private:
  // The caller must hold mu_.
  void end_locked() {
    if (events_.ended) events_.ended(quic::CloseInfo{quic::ErrorKind::PeerClosed, 0, "closed"});
  }
  std::mutex mu_;
  quic::DatagramEvents events_;
  std::vector<Bytes> held_;
  bool started_ = false, stopped_ = false, closed_ = false;
};

// The first byte has the version, 1, in its upper half and the channel in its lower: Video,
// channel 5, gives 0x15. Byte 1 carries a mark by which a test recognises the datagram.
Bytes plain(Channel c, std::uint8_t mark, std::size_t len = 12) {
  Bytes b(len, 0);
  b[0] = static_cast<std::uint8_t>(0x10 | static_cast<std::uint8_t>(c));
  b[1] = mark;
  return b;
}

// 0x1A is version 1 and channel 10, Repair.
Bytes nack(std::uint8_t mark) {
  Bytes b(20, 0);
  b[0] = 0x1A;
  b[1] = mark;
  b[6] = 1;  // one range
  return b;
}

using testing::eventually;

struct DatagramChannelTest : ::testing::Test {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<TransportCounters> counters = std::make_shared<TransportCounters>();
  // link and counters must stay declared above this member, since its initialiser uses them. The
  // false makes it the accepting side, the host.
  TransportConnectionPtr conn = new_transport_connection({}, link, false, counters);
  void TearDown() override { link->close(); }
};

TEST(DatagramQueueBound, PerChannel) {
  const std::pair<Channel, std::size_t> cases[] = {
      {Channel::CursorPosition, 64}, {Channel::Audio, 256}, {Channel::Video, 2048},
      {Channel::TileRefine, 2048},   {Channel::Repair, 64}, {Channel::Control, 0}};
  for (auto [c, n] : cases) EXPECT_EQ(datagram_queue_bound(c), n) << channel_name(c);
}

TEST_F(DatagramChannelTest, StreamChannelsAreRefusedWithoutStartingTheDemultiplexer) {
  for (Channel c : {Channel::Input, Channel::Control, Channel::CursorShape, Channel::Clipboard,
                    Channel::Files}) {
    // Refused by the kind of channel, before the connection does anything with its link.
    auto r = open_datagram_channel(*conn, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::WrongMsgKind);
    EXPECT_EQ(r.error().text_field(), "datagram");
  }
  // Nothing reads the link yet: a delivered datagram stays with it.
  link->deliver(plain(Channel::Audio, 1));
  // Gives a reader started by mistake the time to count the datagram.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read(counters->channel(Channel::Audio).packets_recv), 0u);
}

TEST_F(DatagramChannelTest, SecondOpenIsChannelClosed) {
  auto v = open_datagram_channel(*conn, Channel::Video);
  ASSERT_TRUE(v);
  // A channel can be opened once per connection, even while the first handle is still there.
  auto again = open_datagram_channel(*conn, Channel::Video);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TransportError::Kind::ChannelClosed);
  EXPECT_EQ(again.error().message(), "канал Video закрыт");
}

TEST_F(DatagramChannelTest, RefusedDatagramsAreCountedByKind) {
  auto audio = open_datagram_channel(*conn, Channel::Audio);
  ASSERT_TRUE(audio);
  // One byte short of the 12 that plain uses by default and that the last datagram shows to be
  // accepted.
  Bytes short11 = plain(Channel::Audio, 0, 11);
  Bytes v2 = plain(Channel::Audio, 0);
  // Version 2 with channel 4: the channel is right and only the version is refused.
  v2[0] = 0x24;
  // CursorShape is a stream channel, so its number is unknown among datagrams.
  Bytes ch6 = plain(Channel::CursorShape, 0);
  // Long enough for Audio but not for Video, which needs a longer header.
  Bytes short_video = plain(Channel::Video, 0, 20);
  for (auto* b : {&short11, &v2, &ch6, &short_video}) link->deliver(*b);
  link->deliver(plain(Channel::Audio, 9));  // a good one last, to know all were seen
  ASSERT_TRUE(
      eventually([&] { return read(counters->channel(Channel::Audio).packets_recv) == 1; }));
  // The 11-byte Audio datagram and the 20-byte Video one.
  EXPECT_EQ(read(counters->malformed_datagram), 2u);
  EXPECT_EQ(read(counters->wrong_ver_datagram), 1u);
  EXPECT_EQ(read(counters->unknown_datagram_ch), 1u);
  EXPECT_EQ(read(counters->channel(Channel::Video).packets_recv), 0u);
  auto e = recv_channel_datagram(*audio);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload[1], 9);
}

TEST_F(DatagramChannelTest, FullQueueDropsTheOldest) {
  auto repair = open_datagram_channel(*conn, Channel::Repair);
  ASSERT_TRUE(repair);
  // One more than the queue's 64 places. The datagram with mark 0 is the oldest and makes room for
  // mark 64.
  for (int i = 0; i < 65; ++i) link->deliver(nack(static_cast<std::uint8_t>(i)));
  auto& cc = counters->channel(Channel::Repair);
  // The dropped datagram counts as received too, both here and in the bytes.
  ASSERT_TRUE(eventually([&] { return read(cc.packets_recv) == 65; }));
  EXPECT_EQ(read(cc.recv_dropped), 1u);
  EXPECT_EQ(read(cc.bytes_recv), 65u * 20);
  EXPECT_EQ(repair->queue()->size(), 64u);
  for (int i = 1; i <= 64; ++i) {
    auto e = recv_channel_datagram(*repair);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload[1], i);
  }
}

TEST_F(DatagramChannelTest, NackOnClientSideIsUnknownChannel) {
  // A second connection on the fixture's link, this time as the client. The fixture's own has
  // opened no channel and so does not read the link.
  auto client_conn = new_transport_connection({}, link, true, counters);
  auto repair = open_datagram_channel(*client_conn, Channel::Repair);
  ASSERT_TRUE(repair);
  link->deliver(nack(1));
  ASSERT_TRUE(eventually([&] { return read(counters->unknown_datagram_ch) == 1; }));
  EXPECT_EQ(read(counters->channel(Channel::Repair).packets_recv), 0u);
}

TEST_F(DatagramChannelTest, DroppedReaderCountsEveryFurtherDatagram) {
  {
    // The channel is destroyed at the end of this block, which leaves its queue without a reader.
    auto audio = open_datagram_channel(*conn, Channel::Audio);
    ASSERT_TRUE(audio);
  }
  for (int i = 0; i < 3; ++i) link->deliver(plain(Channel::Audio, 0, 30));
  auto& cc = counters->channel(Channel::Audio);
  ASSERT_TRUE(eventually([&] { return read(cc.recv_dropped) == 3; }));
  // Three datagrams of 30 bytes are counted as received and as dropped.
  EXPECT_EQ(read(cc.packets_recv), 3u);
  EXPECT_EQ(read(cc.bytes_recv), 90u);
}

TEST_F(DatagramChannelTest, UnopenedChannelsFillUpToTheirBound) {
  // Opening Video starts the reading for all channels; CursorPosition stays unopened, yet its
  // datagrams are kept for a later open.
  auto video = open_datagram_channel(*conn, Channel::Video);
  ASSERT_TRUE(video);
  for (int i = 0; i < 66; ++i) link->deliver(plain(Channel::CursorPosition, 0));
  auto& cc = counters->channel(Channel::CursorPosition);
  ASSERT_TRUE(eventually([&] { return read(cc.packets_recv) == 66; }));
  // 66 datagrams for a bound of 64.
  EXPECT_EQ(read(cc.recv_dropped), 2u);
}

TEST_F(DatagramChannelTest, ClosedConnectionDeliversQueuedEntriesThenChannelClosed) {
  auto audio = open_datagram_channel(*conn, Channel::Audio);
  ASSERT_TRUE(audio);
  link->deliver(plain(Channel::Audio, 5));
  ASSERT_TRUE(
      eventually([&] { return read(counters->channel(Channel::Audio).packets_recv) == 1; }));
  // The link closes while the entry is still queued: the entry has to come out first and the error
  // after it.
  link->close();
  auto first = recv_channel_datagram(*audio);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload[1], 5);
  auto end = recv_channel_datagram(*audio, Clock::now() + 5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::ChannelClosed);
}

TEST_F(DatagramChannelTest, SendLimits) {
  auto video = open_datagram_channel(*conn, Channel::Video);
  ASSERT_TRUE(video);
  auto& cc = counters->channel(Channel::Video);
  struct Case {
    std::optional<std::size_t> max;
    std::size_t space;
    std::size_t len;
    std::optional<TransportError::Kind> error;
  };
  // The last two cases show the reserve: a datagram of 1000 bytes is sent only if 8192 bytes of
  // space would be left, so 9192 is enough and 9191 is not.
  const Case cases[] = {
      {1200, 1 << 20, 1200, std::nullopt},
      {1200, 1 << 20, 1201, TransportError::Kind::DatagramTooLarge},
      {std::nullopt, 1 << 20, 5000, std::nullopt},  // no maximum offered: no size check
      {1200, 1000 + 8192, 1000, std::nullopt},
      {1200, 1000 + 8191, 1000, TransportError::Kind::DatagramBufferFull},
  };
  // Running totals over all the cases, so a counter that moves on the wrong outcome is noticed at
  // once.
  std::uint64_t sent = 0, blocked = 0, bytes = 0;
  for (const auto& c : cases) {
    link->max = c.max;
    link->space = c.space;
    auto r = send_channel_datagram(*video, Bytes(c.len, 0x15));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      ++sent;
      bytes += c.len;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      if (*c.error == TransportError::Kind::DatagramBufferFull) {
        ++blocked;
        EXPECT_EQ(r.error().field(0), c.len);
        EXPECT_EQ(r.error().field(1), c.space);
      } else {
        EXPECT_EQ(r.error().field(0), c.len);
        EXPECT_EQ(r.error().field(1), *c.max);
      }
    }
    EXPECT_EQ(read(cc.packets_sent), sent);
    EXPECT_EQ(read(cc.bytes_sent), bytes);
    // Only a full buffer counts as blocked; a datagram that is too large leaves all three counters
    // alone.
    EXPECT_EQ(read(cc.send_blocked), blocked);
  }
  // The refused datagrams did not reach the link.
  EXPECT_EQ(link->sent.size(), sent);
}

// A task waits for an entry and then for the end; a receive cut short by its time limit
// leaves nothing behind.
TEST_F(DatagramChannelTest, TaskAwaitsAnEntryThenTheEnd) {
  auto audio = open_datagram_channel(*conn, Channel::Audio);
  ASSERT_TRUE(audio);
  // Nothing is delivered, so the wait ends empty after 30 ms. If its receive stayed registered, it
  // could take the entry meant for the next task.
  auto idle = testing::start_task(runtime::wait_at_most(30ms, async_recv_channel_datagram(*audio)));
  EXPECT_FALSE(idle.get());
  auto first = testing::start_task(async_recv_channel_datagram(*audio));
  link->deliver(plain(Channel::Audio, 3));
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->payload[1], 3);
  auto end = testing::start_task(async_recv_channel_datagram(*audio));
  link->close();
  auto closed = end.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), TransportError::Kind::ChannelClosed);
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    ::setenv(name.c_str(), value, 1);
  }
  // Removes the variable; a value it had before is not put back.
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// The frame number is in bytes 8 to 11 and the fragment number in bytes 12 and 13, lowest byte
// first. Fragment 299, or 0x12B, is stored as 0x2B, 0x01.
Bytes video_fragment(std::uint32_t frame, std::uint16_t fragment) {
  Bytes d(100, 0);
  d[0] = 0x15;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
  d[12] = static_cast<std::uint8_t>(fragment);
  d[13] = static_cast<std::uint8_t>(fragment >> 8);
  return d;
}

// Feeds 300 Video and 20 Audio datagrams through a demultiplexer and answers which Video
// fragments reached the channel.
std::vector<std::uint16_t> video_through_demux(bool is_client) {
  auto link = std::make_shared<FakeLink>();
  auto counters = std::make_shared<TransportCounters>();
  auto conn = new_transport_connection({}, link, is_client, counters);
  auto video = open_datagram_channel(*conn, Channel::Video);
  auto audio = open_datagram_channel(*conn, Channel::Audio);
  EXPECT_TRUE(video && audio);
  for (std::uint16_t i = 0; i < 300; ++i) {
    // Ten fragments to a frame, but i itself goes in as the fragment number, so each of the 300
    // can be told apart.
    link->deliver(video_fragment(i / 10, i));
    if (i % 15 == 0) link->deliver(plain(Channel::Audio, 1));
  }
  // An Audio datagram follows fragments 0, 15 and so on up to 285, which makes 20. All must arrive
  // even with dropping on, as it concerns Video only.
  EXPECT_TRUE(
      eventually([&] { return read(counters->channel(Channel::Audio).packets_recv) == 20; }));
  link->close();
  std::vector<std::uint16_t> got;
  for (;;) {
    // Three outcomes: an error is the end of the queue, an empty value means the 5 s ran out, and
    // otherwise there is an entry.
    auto e = recv_channel_datagram(*video, Clock::now() + 5s);
    if (!e) break;
    if (!*e) {
      ADD_FAILURE() << "no end of the queue";
      break;
    }
    got.push_back(static_cast<std::uint16_t>((*e)->payload[12] | (*e)->payload[13] << 8));
  }
  // A fragment discarded for the test is neither counted as received nor as dropped by the queue.
  EXPECT_EQ(read(counters->channel(Channel::Video).packets_recv), got.size());
  EXPECT_EQ(read(counters->channel(Channel::Video).recv_dropped), 0u);
  return got;
}

TEST(RxDropInTheDemultiplexer, ClientSideDropsTheSameVideoFragmentsForOneSeed) {
  // Both variables are set before the connections are made and stay set for all three runs.
  ScopedEnv pct("ZV_TEST_RX_DROP_PCT", "20");
  ScopedEnv seed("ZV_TEST_RX_DROP_SEED", "7");
  const auto first = video_through_demux(true);
  const auto again = video_through_demux(true);
  EXPECT_EQ(first, again);
  // About 240 are expected to arrive; 201 to 274 are accepted.
  EXPECT_GT(first.size(), 300u - 100);  // about 20 % of 300 discarded
  EXPECT_LT(first.size(), 300u - 25);
  // Connections the local side accepted never drop anything.
  EXPECT_EQ(video_through_demux(false).size(), 300u);
}

// Over a real loopback connection: the host's Video datagram reaches the viewer's Video
// channel, and the viewer's Nack reaches the host's Repair channel.
TEST(DatagramChannelLoopback, BothDirections) {
  testing::LoopbackPair pair(false);
  auto [viewer_q, host_q] = pair.establish();
  ASSERT_TRUE(viewer_q && host_q);
  auto host_counters = std::make_shared<TransportCounters>();
  auto viewer_counters = std::make_shared<TransportCounters>();
  auto host = new_transport_connection(host_q, false, host_counters);
  auto viewer = new_transport_connection(viewer_q, true, viewer_counters);
  auto host_video = open_datagram_channel(*host, Channel::Video);
  auto host_repair = open_datagram_channel(*host, Channel::Repair);
  auto viewer_video = open_datagram_channel(*viewer, Channel::Video);
  auto viewer_repair = open_datagram_channel(*viewer, Channel::Repair);
  ASSERT_TRUE(host_video && host_repair && viewer_video && viewer_repair);

  // The maximum can still be 0 right after the connection is made, and a send needs it.
  ASSERT_TRUE(eventually([&] { return host_q.max_datagram_size() > 0; }));
  Bytes video = plain(Channel::Video, 0x42, 100);
  auto s = send_channel_datagram(*host_video, video);
  ASSERT_TRUE(s) << s.error().message();
  auto got = recv_channel_datagram(*viewer_video, Clock::now() + 5s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, video);

  auto n = send_channel_datagram(*viewer_repair, nack(7));
  ASSERT_TRUE(n) << n.error().message();
  auto g2 = recv_channel_datagram(*host_repair, Clock::now() + 5s);
  ASSERT_TRUE(g2 && *g2);
  EXPECT_EQ((*g2)->payload[1], 7);

  const std::size_t max = host_q.max_datagram_size();
  // One byte over the connection's real maximum.
  auto big = send_channel_datagram(*host_video, Bytes(max + 1, 0x15));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), TransportError::Kind::DatagramTooLarge);

  // The viewer's close has to end the host's channel as well, although no Video datagram ever came
  // in there.
  viewer_q.close();
  auto end = recv_channel_datagram(*host_video, Clock::now() + 5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TransportError::Kind::ChannelClosed);
}

}  // namespace
}  // namespace zv::transport
