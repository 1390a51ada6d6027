/*
 * Runs the control stream's I/O task on a real two-worker runtime and checks it from both ends.
 * Chunks put into `from_viewer` pass through the task to `queues.inbound`, while frames given to
 * `send_on_control_io` or the port pass through `queues.outgoing` and come out in `written`. The
 * fake stream shares its channels and flags by `shared_ptr`, because the task owns the stream and
 * destroys it when it ends. Checks made after the task's end first wait for the scope to have no
 * live tasks. Delayed closes are timed through the recording closer.
 */
#include "zv/session/control_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "zv/proto/control.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

SharedBytes shared(Bytes b) {
  return SharedBytes(std::move(b));
}
Bytes bytes_of(const SharedBytes& b) {
  return Bytes(b.data(), b.data() + b.size());
}

// A Control stream whose two sides the test holds: what the viewer sends arrives through
// `from_viewer` (its end ends the stream's inbound side), what the task writes lands in
// `written`.
struct FakeStream : ControlStream {
  std::shared_ptr<runtime::Channel<SharedBytes>> from_viewer =
      std::make_shared<runtime::Channel<SharedBytes>>(256);
  std::shared_ptr<runtime::Channel<SharedBytes>> written =
      std::make_shared<runtime::Channel<SharedBytes>>(256);
  std::shared_ptr<std::atomic<bool>> refuse_writes = std::make_shared<std::atomic<bool>>(false);
  // Set by the destructor and held outside the object, so a test can still read it after the task
  // has destroyed the stream.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

  ~FakeStream() override { dropped->store(true); }
  runtime::Task<std::expected<SharedBytes, std::string>> receive() override {
    // A closed channel gives an empty result, which becomes the error that tells the task the
    // viewer's side has ended.
    auto r = co_await from_viewer->async_receive();
    if (!r) co_return std::unexpected(std::string("канал Control закрыт"));
    co_return std::move(*r);
  }
  // A frame counts as written once it is in `written`. The result of `try_send` is ignored, so a
  // test must leave fewer than 256 frames unread.
  std::expected<void, std::string> send(SharedBytes bytes) override {
    if (refuse_writes->load()) return std::unexpected(std::string("канал Control закрыт"));
    (void)written->try_send(std::move(bytes));
    return {};
  }
};

struct RecordingCloser : ConnectionCloser {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  // Written under the mutex together with `closes`. Tests read both without the lock, but after
  // `count()` has seen the close: taking the same mutex there makes the writes visible.
  Clock::time_point at{};
  void close(std::uint32_t code, std::string_view reason) override {
    std::lock_guard lock(mutex);
    closes.emplace_back(code, std::string(reason));
    at = Clock::now();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return closes.size();
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// Member order matters: the strand is built from the runtime and the scope from the strand, and
// destruction runs in reverse, so the runtime goes last.
struct ControlIoRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-ctlio-test", .workers = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_session=debug"};
  runtime::Strand strand = runtime::make_strand(rt);
  runtime::TaskScope scope{strand};
  FakeStream* stream = nullptr;
  std::shared_ptr<runtime::Channel<SharedBytes>> from_viewer, written;
  std::shared_ptr<std::atomic<bool>> refuse_writes, stream_dropped;
  ControlIoQueues queues;
  std::shared_ptr<RecordingCloser> closer = std::make_shared<RecordingCloser>();

  // The handles are copied out before the stream is moved into the task; afterwards the rig has no
  // other way to reach it.
  void SetUp() override {
    auto s = std::make_unique<FakeStream>();
    from_viewer = s->from_viewer;
    written = s->written;
    refuse_writes = s->refuse_writes;
    stream_dropped = s->dropped;
    queues = spawn_control_io(scope, std::move(s));
  }
  // Waits for the scope's tasks before the members they use are destroyed. A test that closed the
  // scope itself makes this a second close.
  void TearDown() override { runtime::block_on(rt, scope.close()); }
  ControlIo io() { return new_control_io(closer, queues.outgoing, OpenRequestSender{}, scope); }
  std::optional<Bytes> next_written(std::chrono::milliseconds limit = 3000ms) {
    auto r = written->recv(limit);
    if (!r) return std::nullopt;
    return bytes_of(*r);
  }
  // `live()` counts all tasks of the scope, so a close still waiting out its delay would also keep
  // this false.
  bool task_ended() {
    return eventually([&] { return scope.live() == 0; });
  }
};

// Order is checked within each direction; nothing is claimed about how reads and writes
// interleave.
TEST_F(ControlIoRig, BytesMoveBothWaysUnchangedAndInOrder) {
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(from_viewer->try_send(shared({i, i, i})));
  auto c = io();
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(send_on_control_io(c, 2, Bytes{0xAA, i}));
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto in = queues.inbound->recv(3000ms);
    ASSERT_TRUE(in);
    EXPECT_EQ(bytes_of(*in), (Bytes{i, i, i}));
    EXPECT_EQ(next_written(), (Bytes{0xAA, i}));
  }
}

TEST_F(ControlIoRig, AFullInboundQueueStopsBothReadingAndWriting) {
  // One more than the queue holds: 64 fit, and the 65th leaves the stream but stays in the task's
  // hands, blocked on the full queue.
  for (std::size_t i = 0; i < kControlInboundCapacity + 1; ++i)
    ASSERT_TRUE(from_viewer->try_send(shared({static_cast<std::uint8_t>(i)})));
  // 64 chunks wait in the queue and the 65th is held by the task.
  ASSERT_TRUE(eventually([&] { return from_viewer->size() == 0; }));
  // Both conditions are needed: an empty `from_viewer` shows the 65th chunk was taken, a full
  // queue shows the task has nowhere to put it.
  ASSERT_TRUE(eventually([&] { return queues.inbound->size() == kControlInboundCapacity; }));

  auto c = io();
  ASSERT_TRUE(send_on_control_io(c, 2, Bytes{0xEE}));
  ASSERT_TRUE(from_viewer->try_send(shared({0xFF})));
  EXPECT_FALSE(next_written(150ms)) << "no frame leaves while the consumer is behind";
  EXPECT_EQ(from_viewer->size(), 1u) << "and the stream is not read";

  // Taking chunks frees the task; the frame leaves once it is its turn.
  std::vector<Bytes> got;
  // 66 chunks in all: the 65 sent first, then the 0xFF that waited in the stream. Each `recv`
  // frees a slot and lets the blocked task go on.
  while (got.size() < kControlInboundCapacity + 2) {
    auto in = queues.inbound->recv(3000ms);
    ASSERT_TRUE(in);
    got.push_back(bytes_of(*in));
  }
  EXPECT_EQ(next_written(), Bytes{0xEE});
  for (std::size_t i = 0; i <= kControlInboundCapacity; ++i)
    EXPECT_EQ(got[i], Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(got.back(), Bytes{0xFF});
}

TEST_F(ControlIoRig, WhatSendOnControlIoQueues) {
  auto c = io();
  // Encodes a complete SessionConfig envelope; the epoch is the field that `send_on_control_io`
  // picks out of a passing frame.
  const auto config = [](std::uint64_t epoch) {
    proto::SessionConfig sc;
    sc.epoch_ns = epoch;
    sc.fps = 60;
    return *proto::encode_control_envelope(sc);
  };
  // Another channel: refused, nothing queued, epoch untouched.
  auto refused = send_on_control_io(c, 1, config(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ControlIoError{ControlIoError::Kind::WrongMsgKind, 1}));
  EXPECT_EQ(refused.error().message(), "канал Input не принимает сообщения вида control-only io");
  EXPECT_EQ(c.epoch->load(), 0u);

  struct Case {
    const char* name;
    Bytes frame;
    std::uint64_t epoch_after;
  };
  // Byte 3 is the low byte of the declared body length. Raising it by one makes the header promise
  // a byte that the frame does not have.
  Bytes long_declared = config(7);
  long_declared[3] = static_cast<std::uint8_t>(long_declared[3] + 1);  // body one byte longer
  // The declared length 2 matches the two body bytes, so the length check passes and it is the
  // decoding that fails.
  Bytes undecodable = {0xC0, 8, 0, 2, 0, 0, 0, 0xFF, 0xFF};
  Bytes with_tail = config(9);
  with_tail.push_back(0x20);
  // The cases share one `ControlIo` and run in order, so the epoch carries over: it stays 0
  // through the first three, then becomes 1234567, 9 and 42.
  const Case cases[] = {
      {"an empty frame is queued as an empty buffer", {}, 0},
      {"a declared body longer than the frame", long_declared, 0},
      {"a body that does not decode", undecodable, 0},
      {"a SessionConfig fixes the epoch", config(1'234'567), 1'234'567},
      {"bytes after the envelope are allowed", with_tail, 9},
      {"a second SessionConfig replaces it", config(42), 42},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(send_on_control_io(c, 2, k.frame)) << k.name;
    // The frame leaves byte for byte even when it cannot be parsed; parsing serves the epoch and
    // does not decide whether a frame is sent.
    EXPECT_EQ(next_written(), k.frame) << k.name;
    EXPECT_EQ(c.epoch->load(), k.epoch_after) << k.name;
  }
  EXPECT_NE(log.wait_for("epoch сессии зафиксирован").find("epoch_ns=1234567"), std::string::npos);
  EXPECT_FALSE(written->try_recv()) << "the refused frame never arrived";
}

TEST_F(ControlIoRig, ThePortCarriesTheStateMachinesActions) {
  auto requests = std::make_shared<runtime::Channel<std::uint8_t>>(kOpenRequestSlots);
  ControlIoPort port(new_control_io(closer, queues.outgoing, OpenRequestSender(requests), scope));
  // A frame for another channel comes back as the control I/O's text.
  auto refused = port.send_frame(1, Bytes{1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "канал Input не принимает сообщения вида control-only io");
  ASSERT_TRUE(port.send_frame(2, Bytes{3, 4}));
  EXPECT_EQ(next_written(), (Bytes{3, 4}));
  EXPECT_TRUE(port.push_frame(Bytes{5}));
  EXPECT_EQ(next_written(), (Bytes{5}));
  EXPECT_TRUE(port.request_stream(6));
  auto request = requests->try_recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, 6);
  // Taken before the call, so the measured gap covers the whole delay of the close.
  const auto asked = Clock::now();
  ASSERT_TRUE(port.close_connection(22, "flow violation"));
  ASSERT_TRUE(eventually([&] { return closer->count() == 1; }));
  EXPECT_GE(closer->at - asked, 240ms);
  // Once the I/O task has ended, pushes and sends find the queue closed.
  from_viewer->close();
  // The queue is closed by the task's end, so the refusals below are certain only after this wait.
  ASSERT_TRUE(task_ended());
  EXPECT_FALSE(port.push_frame(Bytes{6}));
  EXPECT_FALSE(port.send_frame(2, Bytes{7}));
  requests->close();
  EXPECT_FALSE(port.request_stream(6));
}

TEST_F(ControlIoRig, AfterTheTaskEndedSendsFailAndACloseStillComes) {
  auto c = io();
  from_viewer->close();  // the viewer's side of the stream ended
  ASSERT_TRUE(task_ended());
  EXPECT_FALSE(log.wait_for("control-стрим закрыт").empty());
  EXPECT_TRUE(stream_dropped->load());

  proto::SessionConfig sc;
  sc.epoch_ns = 77;
  auto r = send_on_control_io(c, 2, *proto::encode_control_envelope(sc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "канал Control закрыт");
  // The epoch is stored although the send failed, so a nonzero epoch does not prove that the
  // config was delivered.
  EXPECT_EQ(c.epoch->load(), 77u) << "the epoch stays stored";

  const auto asked = Clock::now();
  close_control_io(c, 22, "flow violation");
  // The call only schedules the close; at this moment nothing has reached the closer.
  EXPECT_EQ(closer->count(), 0u);
  ASSERT_TRUE(eventually([&] { return closer->count() == 1; }));
  EXPECT_GE(closer->at - asked, 240ms);
  EXPECT_EQ(closer->closes[0], (std::pair<std::uint32_t, std::string>{22, "flow violation"}));
  // The consumer saw the end of the inbound queue.
  EXPECT_EQ(queues.inbound->recv(1000ms).status, runtime::RecvStatus::closed);
}

TEST_F(ControlIoRig, AScheduledCloseOutlastsItsScopesClosing) {
  auto c = io();
  const auto asked = Clock::now();
  close_control_io(c, 0, "bye");
  // Closing the scope does not cancel the waiting close: `block_on` returns after the delay has
  // run out and the closer was called.
  runtime::block_on(rt, scope.close());
  EXPECT_EQ(closer->count(), 1u) << "the close waited for its delay and then came";
  EXPECT_GE(closer->at - asked, 240ms);
  // A close asked for once the scope takes no tasks comes at once.
  close_control_io(c, 64, "host shutdown");
  // No waiting here: with no task to carry the delay, the closer runs inside the call itself.
  EXPECT_EQ(closer->count(), 2u);
}

TEST_F(ControlIoRig, AFailedWriteEndsTheTask) {
  refuse_writes->store(true);
  auto c = io();
  // Succeeds because it only queues the frame; the refusal is met later, inside the task, and ends
  // it.
  ASSERT_TRUE(send_on_control_io(c, 2, Bytes{1}));
  ASSERT_TRUE(task_ended());
  EXPECT_NE(log.wait_for("control-сообщение не отправлено").find("error="), std::string::npos);
  EXPECT_FALSE(send_on_control_io(c, 2, Bytes{2}));
}

TEST_F(ControlIoRig, TheTaskEndsWhenEverySenderIsGone) {
  // Drops the rig's sender. The test makes no `ControlIo`, which would hold a sender too and keep
  // the task alive.
  queues.outgoing = FrameSender{};
  ASSERT_TRUE(task_ended());
  EXPECT_EQ(log.count("control-"), 0u) << "no record";
}

TEST_F(ControlIoRig, AGoneConsumerEndsTheTaskOnlyAtTheNextChunk) {
  auto c = io();
  // The task does not watch for the receiver's loss, so frames keep leaving until a chunk arrives
  // that cannot be handed on.
  queues.inbound = InboundReceiver{};
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(send_on_control_io(c, 2, Bytes{i}));
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(next_written(), Bytes{i});
  EXPECT_EQ(scope.live(), 1u);
  ASSERT_TRUE(from_viewer->try_send(shared({9})));
  ASSERT_TRUE(task_ended());
}

}  // namespace
}  // namespace zv::session
