// The control-stream I/O task on a real Control stream.
#include <gtest/gtest.h>

#include <numeric>

#include "loopback.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/control_io.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using transport::Channel;
using Bytes = std::vector<std::uint8_t>;

struct ControlRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-ctlq-test", .workers = 2});
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  transport::StreamChannel viewer_control = net.open(Channel::Control);
  session::ControlIoQueues queues;
  std::optional<session::ControlIo> io;

  void SetUp() override {
    Loopback::send(viewer_control, {0x01});  // a stream is seen by the host with its bytes
    auto accepted = runtime::block_on(rt, net.host->accept_stream());
    ASSERT_TRUE(accepted) << accepted.error().error.message();
    ASSERT_EQ((*accepted)->channel(), Channel::Control);
    queues = session::spawn_control_io(scope, std::move(*accepted));
    io.emplace(session::new_control_io(std::make_shared<SessionConnection>(*net.host),
                                       queues.outgoing, {}, scope));
  }
  void TearDown() override { runtime::block_on(rt, scope.close()); }

  // Takes inbound chunks until `n` bytes came.
  Bytes take_inbound(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      auto r = queues.inbound->recv(5000ms);
      if (!r) break;
      out.insert(out.end(), r->data(), r->data() + r->size());
    }
    return out;
  }
  Bytes viewer_reads(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    Bytes out;
    const auto end = Clock::now() + limit;
    while (out.size() < n && Clock::now() < end) {
      auto r = transport::recv_on_stream_channel(viewer_control, end);
      if (!r || !*r) break;
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
    return out;
  }
};

TEST_F(ControlRig, BytesGoBothWays) {
  EXPECT_EQ(take_inbound(1), Bytes{0x01});
  Loopback::send(viewer_control, {2, 3, 4});
  EXPECT_EQ(take_inbound(3), (Bytes{2, 3, 4}));
  ASSERT_TRUE(session::send_on_control_io(*io, 2, Bytes{0xC0, 16, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(session::send_on_control_io(*io, 2, Bytes{32, 1}));
  EXPECT_EQ(viewer_reads(9), (Bytes{0xC0, 16, 0, 0, 0, 0, 0, 32, 1}));

  // A close scheduled after a last frame lets the frame leave first.
  ASSERT_TRUE(session::send_on_control_io(*io, 2, Bytes{0xBB}));
  session::close_control_io(*io, 0, "bye");
  EXPECT_EQ(viewer_reads(1), Bytes{0xBB});
  auto info = net.closed_by_host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "bye");
}

TEST_F(ControlRig, AScheduledCloseKeepsItsCodeAgainstALaterCloseOfTheSession) {
  // The state machine refuses (a wrong PIN: its AuthResult, then 32 in 250 ms), and the
  // session ends before that time has passed; the end's own close (0 "bye") must not take
  // the place of the refusal's code, whichever of the two closes runs first.
  ASSERT_TRUE(session::send_on_control_io(*io, 2, Bytes{0xAA}));
  session::close_control_io(*io, 32, "wrong pin");
  SessionConnection(*net.host).close(0, "bye");
  auto info = net.closed_by_host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 32u);
  EXPECT_EQ(info->reason, "wrong pin");
}

TEST_F(ControlRig, AConsumerThatFallsBehindHoldsUpTheStream) {
  // The viewer sends pieces with pauses, so that they arrive as separate chunks, until the
  // inbound queue is full; then the host's frames wait too.
  std::uint8_t next = 0;
  Bytes all{0x01};
  auto send_piece = [&] {
    Bytes piece(64);
    for (auto& b : piece) b = next++;
    all.insert(all.end(), piece.begin(), piece.end());
    Loopback::send(viewer_control, piece);
    std::this_thread::sleep_for(2ms);
  };
  for (int i = 0; i < 400 && queues.inbound->size() < session::kControlInboundCapacity; ++i)
    send_piece();
  ASSERT_EQ(queues.inbound->size(), session::kControlInboundCapacity);
  // A few more: the task takes the first of them and waits with it for room.
  for (int i = 0; i < 10; ++i) send_piece();
  ASSERT_TRUE(session::send_on_control_io(*io, 2, Bytes{0x77}));
  EXPECT_TRUE(viewer_reads(1, 200ms).empty()) << "the task waits for the consumer";
  EXPECT_EQ(queues.inbound->size(), session::kControlInboundCapacity);

  // The consumer catches up: every byte arrives in order, and the frame leaves.
  EXPECT_EQ(take_inbound(all.size()), all);
  EXPECT_EQ(viewer_reads(1), Bytes{0x77});
}

}  // namespace
}  // namespace zv::host::service
