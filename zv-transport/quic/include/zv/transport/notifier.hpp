#pragma once
// A wake-up signal that many parties wait on: every notification moves a generation counter
// and wakes each party waiting at that moment exactly once. Threads wait with a deadline and
// a stop token, tasks await it, and a socket poller registers its waker:
//
//   // thread
//   const auto seen = n.generation();
//   if (!ready()) n.wait_until(seen, deadline, stop);  // then look again
//   // task (include "zv/transport/notifier_async.hpp")
//   co_await async_wait(n, seen);
//
// Reading the generation before looking at the state closes the race with a notification
// in between: the wait then returns at once. Each waiter has its own wake-up (a channel of
// capacity 1); there is no broadcast on a shared condition variable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "zv/runtime/channel.hpp"
#include "zv/transport/endpoint_socket.hpp"

namespace zv::transport {

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  // One waiter's wake-up: it receives the generation that woke it.
  using Wake = runtime::Channel<std::uint64_t>;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Moves the generation and wakes every waiter and registered waker.
  void notify_waiters();
  std::uint64_t generation() const;

  // Waits until the generation is no longer `seen`, the deadline passes or `stop` is
  // requested; returns the generation then.
  std::uint64_t wait_until(std::uint64_t seen, Clock::time_point deadline,
                           std::stop_token stop = {}) const;

  // A poller's waker, woken once by the next notification.
  void register_waker(const std::shared_ptr<Waker>& w);

  // One wake-up for `to` at the next notification, or at once when the generation has
  // already moved past `seen`. A waiter that gives up takes its wake-up back.
  void subscribe(const std::shared_ptr<Wake>& to, std::uint64_t seen) const;
  void unsubscribe(const Wake* to) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t gen_ = 0;
  mutable std::vector<std::shared_ptr<Wake>> waiters_;
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace zv::transport
