/*
 * Exercises the task run time against real threads, strands and signals: thread naming, the
 * closing order of task scopes, failures kept by a scope, the blocking pool, time limits and stop
 * signals. Test bodies run on the test thread and enter the run time through block_on. The scope
 * tests share one pattern: tasks append lines to the fixture's locked log, and the test compares
 * the whole log with an exact sequence, so a missing, extra or reordered line fails it. Signals
 * are raised in the test process itself.
 */
#include "zv/runtime/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "wait_support.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::runtime {
namespace {

using namespace testing;

// Reads the names from the kernel, independent of the run time's own registry. A thread that ends
// between the listing and the read gives an empty string, which matches no name looked for.
std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string s;
    std::getline(in, s);
    names.push_back(s);
  }
  return names;
}

long count_named(const std::vector<std::string>& names, const std::string& name) {
  return std::count(names.begin(), names.end(), name);
}

TEST(Runtime, WorkersAndPoolThreadsAreNamedEdgeThreads) {
  {
    auto rt = Runtime::start({.name = "zv-test-rt", .workers = 3, .blocking = 2});
    ASSERT_TRUE(rt) << rt.error().message();
    EXPECT_EQ(rt->workers(), 3u);
    const auto live = live_edge_threads();
    auto registered = [&](const std::string& n) {
      return std::count_if(live.begin(), live.end(), [&](auto& t) { return t.name == n; });
    };
    EXPECT_EQ(registered("zv-test-rt"), 3);
    EXPECT_EQ(registered("zv-test-rt-blk"), 2);
    const auto names = kernel_names();
    EXPECT_EQ(count_named(names, "zv-test-rt"), 3);
    // The kernel keeps at most 15 characters of a thread name; this one has 14, so it compares
    // whole.
    EXPECT_EQ(count_named(names, "zv-test-rt-blk"), 2);
    // The test thread only drives the run time; the task in the next line runs on a worker and so
    // sees the opposite.
    EXPECT_FALSE(Runtime::on_runtime_thread());
    EXPECT_TRUE(block_on(*rt, []() -> Task<bool> { co_return Runtime::on_runtime_thread(); }()));
  }
  // All of them are gone with the run time.
  EXPECT_EQ(count_named(kernel_names(), "zv-test-rt"), 0);
  EXPECT_EQ(count_named(kernel_names(), "zv-test-rt-blk"), 0);
}

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::start({.name = "zv-test-rt", .workers = 2, .blocking = 2});
    ASSERT_TRUE(r) << r.error().message();
    rt_.emplace(std::move(*r));
  }
  // Members are destroyed in reverse order, so log_ and mutex_ would go before rt_. Ending the run
  // time here keeps both alive for as long as a worker could still call note().
  void TearDown() override { rt_.reset(); }

  // Log lines written by tasks (on several strands).
  void note(std::string s) {
    std::lock_guard lk(mutex_);
    log_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> log() {
    std::lock_guard lk(mutex_);
    return log_;
  }

  // A task that waits until cancelled, then needs a few turns of the strand to wind down.
  Task<void> waits_until_cancelled(int i, Channel<int>& never) {
    try {
      co_await never.async_receive();
      co_await never.async_receive();  // the first ends `stopped`; this one throws
    } catch (const boost::system::system_error&) {
      note("cancel " + std::to_string(i));
    }
    // The coroutine stays marked as cancelled after the catch, and its next co_await would throw
    // again. Turning that off lets the turns below run and "end" be logged.
    co_await asio::this_coro::throw_if_cancelled(false);
    // These turns leave room for interleaving: if a scope cancelled its tasks together, another
    // task's "cancel" line could land before this one's "end".
    for (int k = 0; k < 3; ++k) co_await asio::post(asio::use_awaitable);
    note("end " + std::to_string(i));
  }

  std::optional<Runtime> rt_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(Tasks, ScopeCancelsAndAwaitsInReverseOrderOfStart) {
  Channel<int> never(1);
  auto strand = make_strand(*rt_);
  block_on(*rt_, [&]() -> Task<void> {
    TaskScope scope(strand);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(scope.spawn(waits_until_cancelled(i, never)));
    EXPECT_TRUE(co_await wait_at_most(5s, [&]() -> Task<void> {
      while (scope.live() != 3) co_await asio::post(asio::use_awaitable);
    }()));
    co_await scope.close();
    EXPECT_EQ(scope.live(), 0u);
    // Number 9 must not show up in the log either; the exact comparison below would catch it.
    EXPECT_FALSE(scope.spawn(waits_until_cancelled(9, never)));  // closed: starts nothing
  }());
  EXPECT_EQ(log(), (std::vector<std::string>{"cancel 2", "end 2", "cancel 1", "end 1", "cancel 0",
                                             "end 0"}));
}

// An owner task cancelled by its own owner still closes its scope: the inner task ends before
// the owner does, although the owner is being cancelled while it closes.
TEST_F(Tasks, AScopeClosesInsideACancelledTask) {
  Channel<int> never(1);
  auto outer_strand = make_strand(*rt_);
  auto inner_strand = make_strand(*rt_);
  // The closure is a named variable because the coroutine reads its captures through it; it
  // outlives the task, which ends in outer.close().
  auto owner = [&]() -> Task<void> {
    try {
      co_await with_task_scope(inner_strand, [&](TaskScope& inner) -> Task<void> {
        inner.spawn(waits_until_cancelled(1, never));
        co_await never.async_receive();
        // The exception leaves the body here, yet reaches the catch below only after the inner
        // scope has closed, hence "end 1" before "owner end".
        co_await never.async_receive();  // throws: the owner is cancelled
      });
    } catch (const boost::system::system_error&) {
      note("owner end");
    }
  };
  block_on(*rt_, [&]() -> Task<void> {
    TaskScope outer(outer_strand);
    outer.spawn(owner());
    EXPECT_TRUE(co_await wait_at_most(5s, [&]() -> Task<void> {
      while (outer.live() != 1) co_await asio::post(asio::use_awaitable);
    }()));
    co_await outer.close();
  }());
  EXPECT_EQ(log(), (std::vector<std::string>{"cancel 1", "end 1", "owner end"}));
}

TEST_F(Tasks, WithTaskScopeReturnsTheBodysResultAfterItsTasks) {
  Channel<int> never(1);
  auto strand = make_strand(*rt_);
  const int r = block_on(*rt_, with_task_scope(strand, [&](TaskScope& scope) -> Task<int> {
    scope.spawn(waits_until_cancelled(0, never));
    co_await asio::post(asio::use_awaitable);
    co_return 42;
  }));
  EXPECT_EQ(r, 42);
  EXPECT_EQ(log(), (std::vector<std::string>{"cancel 0", "end 0"}));
}

// No close() is called: the scope's destructor, run on the test thread, has to block until both
// tasks have ended, since the log is read right after the block.
TEST_F(Tasks, ScopeDroppedOffTheRunTimeCancelsAndWaits) {
  Channel<int> never(1);
  {
    TaskScope scope(make_strand(*rt_));
    scope.spawn(waits_until_cancelled(0, never));
    scope.spawn(waits_until_cancelled(1, never));
    EXPECT_EQ(scope.live(), 2u);
  }
  EXPECT_EQ(log(), (std::vector<std::string>{"cancel 1", "end 1", "cancel 0", "end 0"}));
}

TEST_F(Tasks, ScopeKeepsTheFirstFailure) {
  auto strand = make_strand(*rt_);
  std::exception_ptr failure;
  block_on(*rt_, [&]() -> Task<void> {
    TaskScope scope(strand);
    scope.spawn([]() -> Task<void> {
      throw std::runtime_error("сбой задачи");
      // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task
      // and not while the argument of spawn is being evaluated.
      co_return;
    }());
    scope.spawn([]() -> Task<void> { co_return; }());
    co_await scope.close();
    // Read after close(), when the tasks have ended; the exception_ptr keeps the exception alive
    // beyond the scope.
    failure = scope.first_failure();
  }());
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "сбой задачи");
  }
}

TEST_F(Tasks, BlockingPoolRunsCallsOffTheWorkers) {
  auto result = block_on(*rt_, []() -> Task<std::pair<std::string, std::string>> {
    auto inside = co_await run_blocking([] { return current_thread_name(); });
    co_return std::pair{inside, current_thread_name()};
  }());
  EXPECT_EQ(result.first, "zv-test-rt-blk");
  EXPECT_EQ(result.second, "zv-test-rt");  // resumed on a worker

  // Both pool threads work at once: two calls that each wait for the other.
  Channel<int> a(1), b(1);
  // Each call fills its own channel, then waits up to 5 s for the other's. With a single pool
  // thread, the call that ran first would time out and return false, because the second could not
  // start to send.
  auto both = block_on(*rt_, [&]() -> Task<bool> {
    using namespace operators;
    auto [x, y] = co_await (run_blocking([&] {
                              a.try_send(1);
                              return b.recv(5s).status == RecvStatus::value;
                            }) &&
                            run_blocking([&] {
                              b.try_send(1);
                              return a.recv(5s).status == RecvStatus::value;
                            }));
    co_return x&& y;
  }());
  EXPECT_TRUE(both);
}

TEST_F(Tasks, WaitAtMostEndsWhicheverComesFirst) {
  Channel<int> ch(1);
  const auto t0 = Clock::now();
  EXPECT_FALSE(block_on(*rt_, wait_at_most(20ms, ch.async_receive())));
  EXPECT_GE(Clock::now() - t0, 20ms);
  // Queued after the timed-out receive: that abandoned wait must not swallow the item, or the next
  // receive would not return 4.
  ch.try_send(4);
  auto r = block_on(*rt_, wait_at_most(5s, ch.async_receive()));
  ASSERT_TRUE(r);
  // The first * unwraps the time limit's result, the second the received item.
  EXPECT_EQ(**r, 4);
  EXPECT_TRUE(block_on(*rt_, wait_at_most(5s, timer(1ms))));
  EXPECT_FALSE(block_on(*rt_, wait_at_most(1ms, timer(5s))));
}

TEST_F(Tasks, StopSignalsAreAwaitable) {
  // Has to exist before the raise: by default SIGTERM and SIGINT end the process. The same object
  // then serves both waits, one signal at a time.
  StopSignals signals(rt_->context().get_executor());
  ASSERT_EQ(::raise(SIGTERM), 0);  // kept for the wait below
  EXPECT_EQ(block_on(*rt_, signals.wait()), SIGTERM);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(block_on(*rt_, signals.wait()), SIGINT);
}

}  // namespace
}  // namespace zv::runtime
