#include "service/session/cursor_channel.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/control_io.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using transport::Channel;
using Bytes = std::vector<std::uint8_t>;

cursor::PointerShape shape(std::uint8_t mark) {
  cursor::PointerShape s;
  s.bytes = SharedBytes(Bytes(16, mark));
  s.width = s.height = 2;
  s.pitch = 8;
  return s;
}

struct CursorRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-cursor-test", .workers = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_host::service=debug"};
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<OpenRequests> requests =
      std::make_shared<OpenRequests>(session::kOpenRequestSlots);
  session::OpenRequestSender ask{requests};
  std::shared_ptr<CursorSenderState> cursor = std::make_shared<CursorSenderState>();

  void SetUp() override {
    // The shape's wire form here: its first pixel byte, as one byte.
    cursor->write = [](SessionStream& s, const cursor::PointerShape& p) {
      ASSERT_TRUE(s.send_bytes(SharedBytes(Bytes{p.bytes[0]})));
    };
    ASSERT_TRUE(scope.spawn(open_cursor_channel(*net.host, requests, cursor)));
  }
  void TearDown() override { runtime::block_on(rt, scope.close()); }

  void from_capture(std::uint8_t mark) {
    std::lock_guard lock(cursor->mutex);
    send_cursor_shape(*cursor, shape(mark));
  }
  // The next stream the host opened, as the viewer accepts it.
  transport::StreamChannel host_stream() {
    auto s = transport::accept_stream_channel(*net.viewer, Clock::now() + 5s);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      std::abort();
    }
    return std::move(*s);
  }
  // What the viewer reads on `s` until `n` bytes came (or the stream ended).
  static Bytes read(transport::StreamChannel& s, std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      auto r = transport::recv_on_stream_channel(s, Clock::now() + 5s);
      if (!r || !*r) break;
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
    return out;
  }
};

TEST_F(CursorRig, OnlyTheNewestWaitingShapeIsSentOnceTheChannelOpens) {
  from_capture(1);
  from_capture(2);
  EXPECT_EQ(log.count("канал 6 ещё не открыт — жду"), 2u);
  ASSERT_EQ(ask.push(6), session::OpenRequestSender::Push::Queued);
  auto stream = host_stream();
  EXPECT_EQ(stream.channel(), Channel::CursorShape);
  EXPECT_EQ(read(stream, 1), Bytes{2});
  EXPECT_NE(log.wait_for("канал открыт").find("id=\"CursorShape\""), std::string::npos);

  // Shapes after the opening go straight out.
  from_capture(3);
  EXPECT_EQ(read(stream, 1), Bytes{3});
  std::lock_guard lock(cursor->mutex);
  EXPECT_FALSE(cursor->waiting);
}

TEST_F(CursorRig, AStreamThatDoesNotOpenIsForgottenAndTheNextRequestServed) {
  from_capture(9);
  ASSERT_EQ(ask.push(1), session::OpenRequestSender::Push::Queued);  // the viewer's channel
  ASSERT_EQ(ask.push(6), session::OpenRequestSender::Push::Queued);
  auto stream = host_stream();
  EXPECT_EQ(read(stream, 1), Bytes{9});
  const auto warning = log.wait_for("канал не открылся");
  EXPECT_NE(warning.find("id=\"Input\""), std::string::npos) << warning;
  EXPECT_NE(warning.find("error="), std::string::npos) << warning;
}

TEST_F(CursorRig, TheClosedQueueEndsTheTaskAndReleasesTheStreamsItKept) {
  ASSERT_EQ(ask.push(8), session::OpenRequestSender::Push::Queued);  // a Clipboard stream
  auto clip = host_stream();
  EXPECT_EQ(clip.channel(), Channel::Clipboard);
  ask = session::OpenRequestSender{};  // the last sender: the queue closes
  ASSERT_TRUE(eventually([&] { return scope.live() == 0; }));
  // The stream the task kept is given up: the viewer sees its end.
  auto end = transport::recv_on_stream_channel(clip, Clock::now() + 5s);
  EXPECT_FALSE(end) << "the stream ended";
}

}  // namespace
}  // namespace zv::host::service
