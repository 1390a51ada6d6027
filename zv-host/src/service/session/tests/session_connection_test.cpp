// The session's connection as its tasks use it: streams accepted and read by tasks, with no
// thread of a stream's or of the connection's own; waits cut short that lose nothing; the end
// of the connection reaching every wait at once.
#include "service/connection/session_connection.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using transport::Channel;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// What the host's tasks saw, in the order they saw it: "<channel> <bytes>" for a chunk,
// "<channel> end" when a stream's inbound side ended, "accept end" when the connection did.
using Seen = runtime::Channel<std::string>;

std::string text_of(const SharedBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

runtime::Task<void> read_stream(SessionStreamPtr stream, std::shared_ptr<Seen> seen) {
  const std::string name(transport::channel_name(stream->channel()));
  for (;;) {
    auto chunk = co_await stream->receive();
    (void)seen->try_send(name + " " + (chunk ? text_of(*chunk) : std::string("end")));
    if (!chunk) co_return;
  }
}

// The stream acceptor's shape: every stream the viewer opens gets a reading task.
runtime::Task<void> accept_all(SessionConnection connection, runtime::TaskScope& scope,
                               std::shared_ptr<Seen> seen) {
  for (;;) {
    auto accepted = co_await connection.accept_stream();
    if (!accepted) {
      if (!accepted.error().connection_ended) continue;
      (void)seen->try_send("accept end");
      co_return;
    }
    scope.spawn(read_stream(std::move(*accepted), seen));
  }
}

struct ConnectionRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-conn-test", .workers = 2});
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>(256);
  std::vector<transport::StreamChannel> viewer_streams;

  void TearDown() override { runtime::block_on(rt, scope.close()); }

  void start_accepting() { ASSERT_TRUE(scope.spawn(accept_all(*net.host, scope, seen))); }
  // The viewer opens a stream and sends `text` on it.
  void open_and_send(Channel channel, const std::string& text) {
    viewer_streams.push_back(net.open(channel));
    Loopback::send(viewer_streams.back(), std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // The next thing the host's tasks saw ("" if nothing within a generous time).
  std::string next() {
    auto r = seen->recv(10000ms);
    return r ? std::move(*r) : std::string();
  }
};

TEST_F(ConnectionRig, EightStreamsBeingReadUseNoMoreThreadsThanOne) {
  start_accepting();
  open_and_send(Channel::Input, "first");
  ASSERT_EQ(next(), "Input first");
  const std::size_t with_one = thread_count();

  const Channel kinds[] = {Channel::Input, Channel::Control, Channel::Clipboard, Channel::Files};
  std::vector<std::string> want;
  for (int i = 1; i < 8; ++i) {
    const Channel c = kinds[i % 4];
    open_and_send(c, std::to_string(i));
    want.push_back(std::string(transport::channel_name(c)) + " " + std::to_string(i));
  }
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); ++i) got.push_back(next());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Eight streams with a read waiting on each, and an accept waiting for the next.
  EXPECT_EQ(thread_count(), with_one);

  // The viewer leaving ends every wait: each stream's and the accept.
  net.viewer_quic.close();
  std::vector<std::string> ends;
  for (int i = 0; i < 9; ++i) ends.push_back(next());
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "accept end"), 1)
      << ::testing::PrintToString(ends);
  EXPECT_EQ(std::count_if(ends.begin(), ends.end(),
                          [](const std::string& s) { return s.ends_with(" end"); }),
            9);
  EXPECT_TRUE(eventually([&] { return scope.live() == 0; }));
  EXPECT_EQ(thread_count(), with_one);
}

TEST_F(ConnectionRig, WaitsCutShortLoseNothing) {
  using namespace std::chrono_literals;
  // An accept cut short by its time limit, then the stream that comes after it.
  auto none = runtime::block_on(rt, runtime::wait_at_most(50ms, net.host->accept_stream()));
  EXPECT_FALSE(none);
  open_and_send(Channel::Control, "hello");
  auto accepted = runtime::block_on(rt, net.host->accept_stream());
  ASSERT_TRUE(accepted);
  ASSERT_EQ((*accepted)->channel(), Channel::Control);
  // A receive cut short in the same way; the chunk sent after it is the next one read, and
  // the one already there is read first.
  auto& stream = **accepted;
  auto first = runtime::block_on(rt, stream.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "hello");
  EXPECT_FALSE(runtime::block_on(rt, runtime::wait_at_most(50ms, stream.receive())));
  Loopback::send(viewer_streams.back(), {'a', 'g', 'a', 'i', 'n'});
  auto second = runtime::block_on(rt, stream.receive());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text_of(*second), "again");
}

TEST_F(ConnectionRig, AClosedConnectionEndsAcceptingAtOnceAndForGood) {
  start_accepting();
  const auto t0 = Clock::now();
  net.host->close(67, "disconnected by host");
  EXPECT_EQ(next(), "accept end");
  // Within a scheduling turn; the bound is loose for a loaded machine.
  EXPECT_LT(Clock::now() - t0, 2s);
  // Every later accept gives the same end without waiting.
  auto again = runtime::block_on(rt, net.host->accept_stream());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().connection_ended);
  auto info = net.closed_by_host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 67u);
  EXPECT_EQ(info->reason, "disconnected by host");
}

}  // namespace
}  // namespace zv::host::service
