#pragma once
// A clock for the tests of tasks with deadlines (zv/runtime/task_clock.hpp) that moves only when
// the test moves it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "zv/runtime/task_clock.hpp"

namespace zv::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it. Sleepers wait on timers that never expire
// by themselves; advancing wakes those whose deadline has come. A sleep counts as pending
// from the moment it is asked for (before the task that awaits it even starts), so a test
// can tell when nothing is about to wait on a near deadline.
class VirtualClock final : public runtime::TaskClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  runtime::Task<void> sleep_until(time_point deadline) override {
    return sleep(deadline, Pending(this, deadline));
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto& [key, s] : sleepers_)
      if (s.deadline <= now_)
        if (auto t = s.timer.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  // Pending sleeps whose deadline lies at most `d` ahead.
  std::size_t sleepers_within(std::chrono::milliseconds d) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, deadline] : pending_)
      if (deadline <= now_ + d) ++n;
    return n;
  }
  // Pending sleeps that moving the clock by `d` would wake: their deadline is still ahead and
  // at most `d` away. A sleep whose deadline has passed but whose task has not yet ended (its
  // race was decided by the other branch) is not counted: moving the clock cannot wake it.
  std::size_t sleepers_ahead_within(std::chrono::milliseconds d) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, deadline] : pending_)
      if (deadline > now_ && deadline <= now_ + d) ++n;
    return n;
  }
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Sleeps asked for since the clock was made (a task that races each of its steps against a
  // deadline asks for one per step: a test waits for the one it means before it moves time).
  std::size_t sleeps_asked() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  class Pending {
   public:
    Pending(VirtualClock* c, time_point deadline) : clock_(c) {
      std::lock_guard lock(c->mutex_);
      key_ = ++c->next_;
      c->pending_.emplace(key_, deadline);
    }
    Pending(Pending&& o) noexcept : clock_(std::exchange(o.clock_, nullptr)), key_(o.key_) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (!clock_) return;
      std::lock_guard lock(clock_->mutex_);
      clock_->pending_.erase(key_);
    }

   private:
    VirtualClock* clock_;
    std::uint64_t key_ = 0;
  };

  runtime::Task<void> sleep(time_point deadline, Pending pending) {
    (void)pending;
    auto ex = co_await asio::this_coro::executor;
    auto timer =
        std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (now_ >= deadline) co_return;
        sleepers_.emplace(timer.get(), Sleeper{deadline, timer});
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex_);
        sleepers_.erase(timer.get());
      }
      if (ec && ec != asio::error::operation_aborted) co_return;
      // A wake by the clock looks again; a cancellation ends the task at its next wait.
      co_await asio::post(ex, asio::use_awaitable);
    }
  }

  struct Sleeper {
    time_point deadline;
    std::weak_ptr<asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
  std::map<void*, Sleeper> sleepers_;
  std::map<std::uint64_t, time_point> pending_;
  std::uint64_t next_ = 0;
};

}  // namespace zv::testing
