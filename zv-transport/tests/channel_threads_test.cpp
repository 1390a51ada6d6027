// Threads and the end of connections: no channel of a connection has a thread of its own,
// and a connection, with its channels, ends at once when its last handle goes.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic_test_support.hpp"
#include "zv/transport/channel/stream_channel.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using quic::Bytes;
using quic::Clock;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

SharedChunk shared(Bytes b) {
  return std::make_shared<const Bytes>(std::move(b));
}

// One session connection as the channel layer wraps it, both ends.
struct Pair {
  TransportConnectionPtr host, viewer;
};

Pair connect_pair(testing::LoopbackPair& p) {
  auto [viewer_q, host_q] = p.establish();
  EXPECT_TRUE(viewer_q && host_q);
  return {new_transport_connection(host_q, false, nullptr),
          new_transport_connection(viewer_q, true, nullptr)};
}

// The viewer opens `n` stream channels (Input and Control on bidirectional streams,
// Clipboard and Files on unidirectional ones), sends on each, and the host accepts them.
struct Channels {
  std::vector<StreamChannel> viewer, host;
};

Channels open_streams(Pair& c, int n) {
  Channels ch;
  const Channel kinds[] = {Channel::Input, Channel::Control, Channel::Clipboard, Channel::Files};
  for (int i = 0; i < n; ++i) {
    auto tx = open_stream_channel(*c.viewer, kinds[i % 4]);
    EXPECT_TRUE(tx) << (tx ? "" : tx.error().message());
    if (!tx) return ch;
    EXPECT_TRUE(send_on_stream_channel(*tx, {MessageKind::Stream, shared({1, 2})}));
    auto rx = accept_stream_channel(*c.host, Clock::now() + 5s);
    EXPECT_TRUE(rx) << (rx ? "" : rx.error().message());
    if (!rx) return ch;
    auto got = recv_on_stream_channel(*rx, Clock::now() + 5s);
    EXPECT_TRUE(got && *got);
    ch.viewer.push_back(std::move(*tx));
    ch.host.push_back(std::move(*rx));
  }
  return ch;
}

TEST(ChannelThreads, AConnectionWithEightStreamsUsesNoMoreThreadsThanOneWithOne) {
  testing::LoopbackPair p(false);
  auto one = connect_pair(p);
  auto one_ch = open_streams(one, 1);
  auto dg = open_datagram_channel(*one.host, Channel::Video);
  ASSERT_TRUE(dg);
  const std::size_t with_one = thread_count();
  auto eight = connect_pair(p);
  auto eight_ch = open_streams(eight, 8);
  ASSERT_EQ(eight_ch.host.size(), 8u);
  auto dg8 = open_datagram_channel(*eight.host, Channel::Video);
  ASSERT_TRUE(dg8);
  EXPECT_EQ(thread_count(), with_one);
}

TEST(ChannelThreads, HundredConnectionsOpenAndCloseAtOnceAndLeaveNoThreads) {
  testing::LoopbackPair p(false);
  const std::size_t before = thread_count();
  std::vector<Clock::duration> drops;
  for (int i = 0; i < 100; ++i) {
    auto c = connect_pair(p);
    auto ch = open_streams(c, 2);
    ASSERT_EQ(ch.host.size(), 2u) << i;
    auto video = open_datagram_channel(*c.viewer, Channel::Video);
    auto repair = open_datagram_channel(*c.host, Channel::Repair);
    ASSERT_TRUE(video && repair);
    const auto t0 = Clock::now();
    {
      auto gone = std::move(c);
      auto gone_ch = std::move(ch);
      auto gone_video = std::move(*video);
      auto gone_repair = std::move(*repair);
    }
    drops.push_back(Clock::now() - t0);
  }
  // Ending a connection waits for nothing on the network: a drop that waited for the peer
  // or for a timer would do so every time, so the typical drop shows it. A single drop may
  // also wait for the I/O thread's turn (it holds the endpoint's lock), and on a loaded
  // machine the scheduler can hold that turn up for tens of milliseconds; the slowest drop
  // is bounded so that only a wait for a time-out would pass it.
  std::sort(drops.begin(), drops.end());
  EXPECT_LT(drops[drops.size() / 2], 50ms)
      << "median " << std::chrono::duration_cast<std::chrono::microseconds>(drops[50]).count()
      << " us";
  EXPECT_LT(drops.back(), 1s);
  EXPECT_EQ(thread_count(), before);
  // The endpoints stop at once (their threads are woken, not left to a time-out: without
  // connections they have none), and their threads go with them. A joined thread leaves
  // /proc/self/task a moment after the join returns, so the count is waited for.
  ASSERT_TRUE(p.host->wait_idle(Clock::now() + 5s));
  const auto t0 = Clock::now();
  p.host->shutdown();
  p.viewer->shutdown();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(testing::eventually([&] { return thread_count() == before - 2; }))
      << thread_count() << " threads, " << before - 2 << " expected";
}

}  // namespace
}  // namespace zv::transport
