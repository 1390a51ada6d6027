#include "zv/runtime/channel_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "wait_support.hpp"
#include "zv/runtime/task.hpp"

namespace zv::runtime {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Runs what is ready on a context the test drives itself. (A waiting operation counts as
// work, so run() would wait for it.)
void run_ready(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// An awaitable receive started by hand on a context the test runs itself, with a
// cancellation signal the test holds: every step is in the test's order.
struct ManualReceive {
  asio::cancellation_signal cancel;
  std::optional<RecvResult<int>> result;

  void start(asio::io_context& ctx, Channel<int>& ch) {
    ch.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(ctx, [this](RecvResult<int> r) { result = r; })));
  }
};

TEST(ChannelAsync, CompletesOnItsExecutorNeverInsideTheSender) {
  asio::io_context ctx;
  Channel<int> ch(2);
  ManualReceive rx;
  rx.start(ctx, ch);
  ch.try_send(7);
  EXPECT_FALSE(rx.result);  // the sender's call does not run the receiver
  run_ready(ctx);
  ASSERT_TRUE(rx.result);
  EXPECT_EQ(**rx.result, 7);

  // A value already queued still completes through the executor.
  ch.try_send(8);
  ManualReceive again;
  again.start(ctx, ch);
  EXPECT_FALSE(again.result);
  run_ready(ctx);
  EXPECT_EQ(**again.result, 8);
}

TEST(ChannelAsync, CancelledReceiveEndsStoppedAndNeverTakesTheItem) {
  asio::io_context ctx;
  Channel<int> ch(2);
  // Cancelled while waiting.
  ManualReceive waiting;
  waiting.start(ctx, ch);
  waiting.cancel.emit(asio::cancellation_type::terminal);
  run_ready(ctx);
  ASSERT_TRUE(waiting.result);
  EXPECT_EQ(waiting.result->status, RecvStatus::stopped);

  // Woken by an item, then cancelled before it resumed: the item stays queued.
  ManualReceive woken;
  woken.start(ctx, ch);
  ch.try_send(1);
  woken.cancel.emit(asio::cancellation_type::terminal);
  run_ready(ctx);
  EXPECT_EQ(woken.result->status, RecvStatus::stopped);
  EXPECT_EQ(*ch.try_recv(), 1);

  // A late signal for an operation that ended does nothing.
  woken.cancel.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(ch.try_send(2).status, SendStatus::sent);
}

// An operation that ends takes its cancellation handler out of the slot before its
// completion runs, however it ends: the slot is free for the next operation, and a signal
// emitted after the channel is gone touches nothing.
TEST(ChannelAsync, AnEndedOperationLeavesItsSlotEmpty) {
  enum class End { received, sent, cancelled, closed };
  for (const End end : {End::received, End::sent, End::cancelled, End::closed}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    bool completed = false;
    bool slot_empty_on_completion = false;
    auto handler = [&](auto) {
      completed = true;
      slot_empty_on_completion = !cancel.slot().has_handler();
    };
    {
      Channel<int> ch(1);
      if (end == End::sent) {
        ch.try_send(1);
        ch.async_send(
            2, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ctx, handler)));
      } else {
        ch.async_receive(
            asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ctx, handler)));
      }
      run_ready(ctx);
      ASSERT_FALSE(completed);  // waiting, with its handler in the slot
      ASSERT_TRUE(cancel.slot().has_handler());
      switch (end) {
        case End::received:
          ch.try_send(1);
          break;
        case End::sent:
          (void)ch.try_recv();
          break;
        case End::cancelled:
          cancel.emit(asio::cancellation_type::terminal);
          break;
        case End::closed:
          ch.close();
          break;
      }
      run_ready(ctx);
      ASSERT_TRUE(completed);
    }
    EXPECT_TRUE(slot_empty_on_completion);
    cancel.emit(asio::cancellation_type::terminal);  // the channel is gone
  }
}

// A receiver that gives up after it was woken hands the wake on: the next waiter (here a
// blocked thread) gets the item instead of sleeping past it.
TEST(ChannelAsync, AWakeIsPassedOnWhenTheWokenWaiterGivesUp) {
  asio::io_context ctx;
  Channel<int> ch(2);
  ManualReceive first;
  first.start(ctx, ch);
  std::atomic<int> tid{0};
  RecvResult<int> second;
  std::thread t([&] {
    tid = this_tid();
    second = ch.recv(10s);
  });
  ASSERT_TRUE(eventually([&] { return tid != 0; }));
  ASSERT_TRUE(blocks_soon(tid));
  ch.try_send(5);  // wakes `first`, queued before the thread
  first.cancel.emit(asio::cancellation_type::terminal);
  run_ready(ctx);
  t.join();
  EXPECT_EQ(first.result->status, RecvStatus::stopped);
  ASSERT_TRUE(second) << describe(second.status);
  EXPECT_EQ(*second, 5);
}

TEST(ChannelAsync, SendWaitsForRoomAndCloseEndsWaiters) {
  asio::io_context ctx;
  Channel<int> ch(1);
  ch.try_send(1);
  std::optional<SendResult> sent;
  ch.async_send(2, asio::bind_executor(ctx, [&](SendResult r) { sent = r; }));
  run_ready(ctx);
  EXPECT_FALSE(sent);  // still waiting for room
  EXPECT_EQ(*ch.try_recv(), 1);
  run_ready(ctx);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(*ch.try_recv(), 2);

  ManualReceive rx;
  rx.start(ctx, ch);
  ch.try_send(3);  // wakes `rx`; 3 waits for it in the channel
  std::optional<SendResult> blocked;
  ch.async_send(4, asio::bind_executor(ctx, [&](SendResult r) { blocked = r; }));
  ch.close();
  run_ready(ctx);
  EXPECT_EQ(**rx.result, 3);  // what was queued is still received
  EXPECT_EQ(blocked->status, SendStatus::closed);
  ManualReceive end;
  end.start(ctx, ch);
  run_ready(ctx);
  EXPECT_EQ(end.result->status, RecvStatus::closed);
}

TEST(ChannelAsync, DroppedChannelEndsItsWaitersClosed) {
  asio::io_context ctx;
  ManualReceive rx;
  {
    Channel<int> ch(1);
    rx.start(ctx, ch);
  }
  run_ready(ctx);
  ASSERT_TRUE(rx.result);
  EXPECT_EQ(rx.result->status, RecvStatus::closed);
}

class RuntimeHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::start({.name = "zv-test-rt", .workers = 2, .blocking = 1});
    ASSERT_TRUE(r) << r.error().message();
    rt_.emplace(std::move(*r));
  }
  std::optional<Runtime> rt_;
};

// Thread to task and back: an edge thread feeds a task that answers on a second channel.
TEST_F(RuntimeHandOff, ThreadToTaskAndTaskToThread) {
  constexpr int kCount = 2000;
  Channel<int> to_task(8), to_thread(8);
  auto strand = make_strand(*rt_);
  auto echo = [&]() -> Task<int> {
    int n = 0;
    for (;;) {
      auto r = co_await to_task.async_receive();
      if (!r) break;
      EXPECT_TRUE(strand.running_in_this_thread());
      EXPECT_TRUE(co_await to_thread.async_send(*r * 2));
      ++n;
    }
    to_thread.close();
    co_return n;
  };
  auto done = asio::co_spawn(strand, echo(), asio::use_future);
  std::thread feeder([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(to_task.send(int{i}, 5s));
    to_task.close();
  });
  for (int i = 0; i < kCount; ++i) {
    auto r = to_thread.recv(5s);
    ASSERT_TRUE(r) << describe(r.status);
    EXPECT_EQ(*r, i * 2);
  }
  feeder.join();
  EXPECT_EQ(to_thread.recv(5s).status, RecvStatus::closed);
  EXPECT_EQ(done.get(), kCount);
}

// Many tasks and threads on one channel: nothing lost, nothing twice.
TEST_F(RuntimeHandOff, TasksAndThreadsShareAChannel) {
  constexpr int kPerProducer = 3000;
  Channel<int> ch(16);
  std::vector<std::atomic<int>> seen(4 * kPerProducer);
  auto consume = [&]() -> Task<void> {
    while (auto r = co_await ch.async_receive()) ++seen[*r];
  };
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(asio::co_spawn(make_strand(*rt_), consume(), asio::use_future));
  std::thread blocking_consumer([&] {
    while (auto r = ch.recv(10s)) ++seen[*r];
  });
  auto produce = [&](int p) -> Task<void> {
    for (int i = 0; i < kPerProducer; ++i)
      EXPECT_TRUE(co_await ch.async_send(p * kPerProducer + i));
  };
  auto p0 = asio::co_spawn(make_strand(*rt_), produce(0), asio::use_future);
  auto p1 = asio::co_spawn(make_strand(*rt_), produce(1), asio::use_future);
  std::thread t2([&] {
    for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(2 * kPerProducer + i, 10s));
  });
  std::thread t3([&] {
    for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(3 * kPerProducer + i, 10s));
  });
  p0.get();
  p1.get();
  t2.join();
  t3.join();
  ch.close();
  for (auto& f : tasks) f.get();
  blocking_consumer.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

// "At most T" over a receive: the item is either delivered or left queued, never lost.
TEST_F(RuntimeHandOff, ReceiveWithATimeLimitLosesNothing) {
  Channel<int> ch(4);
  auto strand = make_strand(*rt_);
  EXPECT_FALSE(block_on(*rt_, [&]() -> Task<bool> {
    co_return (co_await wait_at_most(5ms, ch.async_receive())).has_value();
  }()));
  constexpr int kCount = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ch.send(int{i}, 5s));
  });
  auto receiver = [&]() -> Task<int> {
    int next = 0;
    while (next < kCount) {
      // Limits short enough that many of them end together with a send.
      auto r = co_await wait_at_most(std::chrono::microseconds(next % 7 * 10), ch.async_receive());
      if (!r) continue;
      EXPECT_TRUE(*r);
      EXPECT_EQ(**r, next);
      if (**r != next) co_return next;
      ++next;
    }
    co_return next;
  };
  EXPECT_EQ(asio::co_spawn(strand, receiver(), asio::use_future).get(), kCount);
  sender.join();
}

}  // namespace
}  // namespace zv::runtime
