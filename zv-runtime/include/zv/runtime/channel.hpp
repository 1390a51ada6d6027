#pragma once
// The program's one bounded channel: a queue of fixed capacity between threads and tasks.
//
// Threads use the blocking side, whose waits end on a deadline, on a stop token, or when the
// channel closes:
//
//   zv::Channel<Command> commands(64);
//   // producer thread
//   if (!commands.send(std::move(cmd), stop)) return;                 // closed or stopped
//   // consumer thread
//   auto r = commands.recv(std::chrono::steady_clock::now() + 100ms, stop);
//   if (r) handle(*r);
//   else if (r.status == zv::runtime::RecvStatus::closed) return;    // drained and closed
//
// Tasks use the awaitable side (include "zv/runtime/channel_async.hpp"):
//
//   auto r = co_await commands.async_receive();
//
// Items leave in the order they were sent. `close()` ends the senders at once; receivers
// still take what is queued and then see `closed`. A channel made with
// `Overflow::drop_oldest` never makes a sender wait: a send into a full channel removes the
// oldest item and says so (`SendResult::evicted`), so the sender can count what it dropped.
//
// The items live in a ring allocated once at creation; sending and receiving allocate nothing
// beyond what the item itself owns. Every waiter has its own wake-up: a send wakes exactly one
// waiting receiver, a receive exactly one waiting sender.
//
// A channel is shared by its ends (typically through std::shared_ptr) and must outlive every
// operation on it; it is neither copied nor moved.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zv::runtime {

// What a full channel does with a new item.
enum class Overflow : std::uint8_t {
  wait,         // the sender waits for room (or reports `full` from a try-send)
  drop_oldest,  // the oldest queued item is removed to make room
};

enum class SendStatus : std::uint8_t {
  sent,       // the item is in the channel
  full,       // try-send only: no room; the item stays with the caller
  timed_out,  // the deadline passed first
  stopped,    // the stop token (or the task's cancellation) ended the wait
  closed,     // the channel is closed
};

enum class RecvStatus : std::uint8_t {
  value,      // an item was received
  empty,      // try-receive only: nothing queued
  timed_out,  // the deadline passed first
  stopped,    // the stop token (or the task's cancellation) ended the wait
  closed,     // the channel is closed and drained
};

// Short Russian texts for log fields ("канал закрыт", …).
std::string_view describe(SendStatus s) noexcept;
std::string_view describe(RecvStatus s) noexcept;

struct SendResult {
  SendStatus status = SendStatus::sent;
  // An older item was removed to make room for this one (drop-oldest, or an eviction chosen
  // by the sender).
  bool evicted = false;

  explicit operator bool() const noexcept { return status == SendStatus::sent; }
};

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> item;

  explicit operator bool() const noexcept { return status == RecvStatus::value; }
  T& operator*() & { return *item; }
  T&& operator*() && { return std::move(*item); }
  T* operator->() { return &*item; }
};

// The items queued in a channel, oldest first, as an eviction picker sees them.
template <typename T>
class QueuedItems {
 public:
  std::size_t size() const noexcept { return size_; }
  const T& operator[](std::size_t i) const { return ring_[(head_ + i) % capacity_]; }

 private:
  template <typename>
  friend class Channel;
  QueuedItems(const T* ring, std::size_t capacity, std::size_t head, std::size_t size)
      : ring_(ring), capacity_(capacity), head_(head), size_(size) {}
  const T* ring_;
  std::size_t capacity_, head_, size_;
};

namespace detail {

// One sender or receiver waiting for a channel. Lives on the waiting thread's stack
// (blocking side) or in the operation's own storage (awaitable side).
struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  Waiter* next_to_wake = nullptr;
  // The waker: under the channel's lock for a blocking waiter, after it for an awaitable one.
  void (*wake)(Waiter&) noexcept = nullptr;
  const void* cancel_key = nullptr;  // the awaitable's cancellation handler
  bool deferred = false;             // woken after the lock is released
  bool queued = false;               // in the channel's list of waiters
  bool woken = false;                // taken off the list by a wake it has not acted on yet
  bool gave_up = false;              // its stop token or cancellation ended the wait
  bool orphaned = false;             // the channel went away while it waited
};

class WaiterList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(Waiter& w) noexcept;
  void push_front(Waiter& w) noexcept;
  Waiter* pop_front() noexcept;
  void remove(Waiter& w) noexcept;
  Waiter* find_key(const void* key) const noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Awaitable waiters woken under the lock, run once it is released (declare before the lock).
class DeferredWakes {
 public:
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes();
  void add(Waiter& w) noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

struct BlockingWaiter : Waiter {
  BlockingWaiter() noexcept {
    wake = [](Waiter& w) noexcept { static_cast<BlockingWaiter&>(w).cv.notify_one(); };
  }
  std::condition_variable cv;
};

// The lock and the waiter lists, independent of the item type.
class ChannelCore {
 public:
  ChannelCore() = default;
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

 protected:
  ~ChannelCore();
  using Clock = std::chrono::steady_clock;

  // Takes the first waiter off `list` and wakes it: a blocking one at once, an awaitable one
  // through `wakes` (it moves to the pending list until it has acted on the wake).
  void wake_one(WaiterList& list, DeferredWakes& wakes) noexcept;
  void wake_all(WaiterList& list, DeferredWakes& wakes) noexcept;
  // Cancels the awaitable waiter whose cancellation handler is `key` (awaitable side).
  void cancel_key(const void* key) noexcept;
  // Waits on `w`, already queued on `list`, until it is woken, its stop callback gives it up
  // or `deadline` passes (then it leaves the list).
  static void block(std::unique_lock<std::mutex>& lk, WaiterList& list, BlockingWaiter& w,
                    const Clock::time_point* deadline);

  mutable std::mutex mutex_;
  WaiterList receivers_;
  WaiterList senders_;
  WaiterList pending_;  // awaitable waiters woken and not yet resumed
  bool closed_ = false;
};

}  // namespace detail

template <typename T>
class Channel : private detail::ChannelCore {
  static_assert(std::is_move_constructible_v<T> && std::is_move_assignable_v<T>);

 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` items at most (at least 1).
  explicit Channel(std::size_t capacity, Overflow overflow = Overflow::wait)
      : capacity_(capacity == 0 ? 1 : capacity),
        overflow_(overflow),
        ring_(std::allocator<T>().allocate(capacity_), RingStorage{capacity_}) {}
  // Awaitable operations still waiting end with `closed`.
  ~Channel();

  std::size_t capacity() const noexcept { return capacity_; }
  Overflow overflow() const noexcept { return overflow_; }
  std::size_t size() const;
  bool closed() const;
  // Items removed to make room since creation.
  std::uint64_t evicted() const;

  // Ends the channel: waiting and later senders get `closed`; receivers take what is left,
  // then get `closed`. Closing twice does nothing.
  void close();

  // Blocking side. A send takes `value` only when it succeeds: an rvalue is moved from and an
  // lvalue copied then; a failed send leaves it as it was. A wait ends at once when `stop` is
  // requested.
  template <typename U = T>
  requires std::constructible_from<T, U> SendResult send(U&& value, std::stop_token stop = {}) {
    return send_wait<U>(value, nullptr, std::move(stop));
  }
  template <typename U = T>
  requires std::constructible_from<T, U> SendResult send(U&& value, Clock::time_point deadline,
                                                         std::stop_token stop = {}) {
    return send_wait<U>(value, &deadline, std::move(stop));
  }
  template <typename Rep, typename Period, typename U = T>
  requires std::constructible_from<T, U> SendResult send(U&& value,
                                                         std::chrono::duration<Rep, Period> timeout,
                                                         std::stop_token stop = {}) {
    const auto deadline = deadline_after(timeout);
    return send_wait<U>(value, &deadline, std::move(stop));
  }
  RecvResult<T> recv(std::stop_token stop = {});
  RecvResult<T> recv(Clock::time_point deadline, std::stop_token stop = {});
  template <typename Rep, typename Period>
  RecvResult<T> recv(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return recv(deadline_after(timeout), std::move(stop));
  }

  // Never waits: `full` (value kept by the caller) or `empty` instead.
  template <typename U = T>
  requires std::constructible_from<T, U> SendResult try_send(U&& value);
  RecvResult<T> try_recv();

  // Never waits. When the channel is full, `pick` chooses the queued item to remove for the
  // new one, under the channel's lock: either a predicate `bool(const T&)` (the oldest match
  // goes) or a picker `std::optional<std::size_t>(const QueuedItems<T>&)` returning the index,
  // oldest first. When it chooses none the result is `full` and the value stays with the
  // caller. Items behind the removed one keep their order.
  //
  //   ch.try_send_evicting(std::move(frame), [](const Event& e) { return e.is_idle(); });
  template <typename U = T, typename Pick>
  requires std::constructible_from<T, U> SendResult try_send_evicting(U&& value, Pick&& pick);

  // Awaitable side, defined in "zv/runtime/channel_async.hpp". The operations complete on
  // the task's executor (run tasks on a strand) with a SendResult / RecvResult<T>; a
  // cancellation through the operation's cancellation slot ends them with `stopped`, and an
  // item is never lost to it: a receive either completes with the item or leaves it queued.
  // `async_send` takes the item; if the send fails the item is dropped. With a completion
  // token they always complete through the executor; the forms without one return an
  // asio::awaitable that takes a queued item (or room) at once and waits only when it must.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token);
  auto async_receive();  // asio::awaitable<RecvResult<T>>
  template <typename CompletionToken>
  auto async_send(T value, CompletionToken&& token);
  auto async_send(T value);  // asio::awaitable<SendResult>

 private:
  template <typename Op, typename Handler>
  class AsyncOp;
  template <typename Handler>
  class ReceiveOp;
  template <typename Handler>
  class SendOp;
  template <typename Handler>
  void start_receive(Handler&& handler);
  template <typename Handler>
  void start_send(T&& value, Handler&& handler);
  class CancelHandler;

  template <typename Rep, typename Period>
  static Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
    const auto now = Clock::now();
    if (d <= decltype(d)::zero()) return now;
    if (d >= std::chrono::duration_cast<decltype(d)>(Clock::time_point::max() - now))
      return Clock::time_point::max();
    return now + std::chrono::ceil<Clock::duration>(d);
  }

  // `value` is forwarded as U&&.
  template <typename U>
  SendResult send_wait(U& value, const Clock::time_point* deadline, std::stop_token stop);
  RecvResult<T> recv_wait(const Clock::time_point* deadline, std::stop_token stop);
  // A blocking send or receive: `attempt` (under the lock) returns the result once the
  // operation is done, else the caller waits on `list` until a wake, its stop or `deadline`.
  template <typename R, typename Attempt, typename PassOn>
  R wait_for(detail::WaiterList& list, const Clock::time_point* deadline, std::stop_token stop,
             Attempt attempt, PassOn pass_on, R stopped, R timed_out);

  // Under the lock.
  bool has_room() const noexcept { return size_ < capacity_; }
  template <typename U>
  void push_locked(U&& value, detail::DeferredWakes& wakes);
  bool take_locked(std::optional<T>& out, detail::DeferredWakes& wakes);
  void remove_at_locked(std::size_t index, std::optional<T>& victim);
  // A waiter that consumed a wake and then gave up hands it to the next one.
  void pass_on_receive(detail::DeferredWakes& wakes) noexcept {
    if (size_ > 0 && !receivers_.empty()) wake_one(receivers_, wakes);
  }
  void pass_on_send(detail::DeferredWakes& wakes) noexcept {
    if (has_room() && !senders_.empty()) wake_one(senders_, wakes);
  }

  // Room for `capacity_` items, an item constructed in it only while it is queued: a channel
  // of large capacity takes its memory as it fills, not all of it when it is made.
  struct RingStorage {
    std::size_t slots;
    void operator()(T* ring) const noexcept { std::allocator<T>().deallocate(ring, slots); }
  };

  const std::size_t capacity_;
  const Overflow overflow_;
  std::unique_ptr<T, RingStorage> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t evicted_ = 0;
};

// ---- implementation ------------------------------------------------------------------------

template <typename T>
Channel<T>::~Channel() {
  std::unique_lock lk(mutex_);
  for (auto* list : {&receivers_, &senders_}) {
    while (auto* w = list->pop_front()) {
      w->queued = false;
      w->orphaned = true;
      w->wake(*w);
    }
  }
  lk.unlock();  // what is still queued goes without the lock held, as a received item does
  for (std::size_t i = 0; i < size_; ++i) std::destroy_at(ring_.get() + (head_ + i) % capacity_);
}

template <typename T>
std::size_t Channel<T>::size() const {
  std::lock_guard lk(mutex_);
  return size_;
}

template <typename T>
bool Channel<T>::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

template <typename T>
std::uint64_t Channel<T>::evicted() const {
  std::lock_guard lk(mutex_);
  return evicted_;
}

template <typename T>
void Channel<T>::close() {
  detail::DeferredWakes wakes;
  std::lock_guard lk(mutex_);
  if (closed_) return;
  closed_ = true;
  wake_all(receivers_, wakes);
  wake_all(senders_, wakes);
}

template <typename T>
template <typename U>
void Channel<T>::push_locked(U&& value, detail::DeferredWakes& wakes) {
  std::construct_at(ring_.get() + (head_ + size_) % capacity_, std::forward<U>(value));
  ++size_;
  if (!receivers_.empty()) wake_one(receivers_, wakes);
}

template <typename T>
bool Channel<T>::take_locked(std::optional<T>& out, detail::DeferredWakes& wakes) {
  if (size_ == 0) return false;
  T* slot = ring_.get() + head_;
  out.emplace(std::move(*slot));
  std::destroy_at(slot);
  head_ = (head_ + 1) % capacity_;
  --size_;
  if (!senders_.empty()) wake_one(senders_, wakes);
  return true;
}

template <typename T>
void Channel<T>::remove_at_locked(std::size_t index, std::optional<T>& victim) {
  T* ring = ring_.get();
  victim.emplace(std::move(ring[(head_ + index) % capacity_]));
  for (std::size_t i = index; i + 1 < size_; ++i)
    ring[(head_ + i) % capacity_] = std::move(ring[(head_ + i + 1) % capacity_]);
  std::destroy_at(ring + (head_ + size_ - 1) % capacity_);
  --size_;
  ++evicted_;
}

template <typename T>
template <typename U>
requires std::constructible_from<T, U> SendResult Channel<T>::try_send(U&& value) {
  std::optional<T> victim;  // released after the lock
  detail::DeferredWakes wakes;
  std::lock_guard lk(mutex_);
  if (closed_) return {SendStatus::closed};
  bool evicted = false;
  if (!has_room()) {
    if (overflow_ == Overflow::wait) return {SendStatus::full};
    remove_at_locked(0, victim);
    evicted = true;
  }
  push_locked(std::forward<U>(value), wakes);
  return {SendStatus::sent, evicted};
}

template <typename T>
template <typename U, typename Pick>
requires std::constructible_from<T, U> SendResult Channel<T>::try_send_evicting(U&& value,
                                                                                Pick&& pick) {
  std::optional<T> victim;
  detail::DeferredWakes wakes;
  std::lock_guard lk(mutex_);
  if (closed_) return {SendStatus::closed};
  bool evicted = false;
  if (!has_room()) {
    const QueuedItems<T> items(ring_.get(), capacity_, head_, size_);
    std::optional<std::size_t> chosen;
    if constexpr (std::is_invocable_r_v<bool, Pick&, const T&>) {
      for (std::size_t i = 0; i < items.size() && !chosen; ++i)
        if (pick(items[i])) chosen = i;
    } else {
      static_assert(std::is_invocable_r_v<std::optional<std::size_t>, Pick&, const QueuedItems<T>&>,
                    "pick is a predicate over an item or a picker over the queued items");
      chosen = pick(items);
    }
    if (!chosen || *chosen >= size_) return {SendStatus::full};
    remove_at_locked(*chosen, victim);
    evicted = true;
  }
  push_locked(std::forward<U>(value), wakes);
  return {SendStatus::sent, evicted};
}

template <typename T>
RecvResult<T> Channel<T>::try_recv() {
  RecvResult<T> r;
  detail::DeferredWakes wakes;
  std::lock_guard lk(mutex_);
  if (take_locked(r.item, wakes))
    r.status = RecvStatus::value;
  else
    r.status = closed_ ? RecvStatus::closed : RecvStatus::empty;
  return r;
}

template <typename T>
RecvResult<T> Channel<T>::recv(std::stop_token stop) {
  return recv_wait(nullptr, std::move(stop));
}

template <typename T>
RecvResult<T> Channel<T>::recv(Clock::time_point deadline, std::stop_token stop) {
  return recv_wait(&deadline, std::move(stop));
}

template <typename T>
template <typename R, typename Attempt, typename PassOn>
R Channel<T>::wait_for(detail::WaiterList& list, const Clock::time_point* deadline,
                       std::stop_token stop, Attempt attempt, PassOn pass_on, R stopped,
                       R timed_out) {
  {
    detail::DeferredWakes wakes;
    std::lock_guard lk(mutex_);
    if (auto r = attempt(wakes)) return std::move(*r);
    if (stop.stop_requested()) return stopped;
    if (deadline && Clock::now() >= *deadline) return timed_out;
  }
  // The stop callback takes the lock, so it is registered before the lock is taken.
  detail::BlockingWaiter w;
  std::stop_callback on_stop(stop, [this, &w, &list]() noexcept {
    std::lock_guard g(mutex_);
    w.gave_up = true;
    if (w.queued) {
      list.remove(w);
      w.queued = false;
    }
    w.cv.notify_one();
  });
  detail::DeferredWakes wakes;
  std::unique_lock lk(mutex_);
  for (bool retry = false;; retry = true) {
    if (auto r = attempt(wakes)) return std::move(*r);
    if (w.gave_up || (deadline && Clock::now() >= *deadline)) {
      if (w.woken) pass_on(wakes);
      return w.gave_up ? stopped : timed_out;
    }
    w.woken = false;
    w.queued = true;
    if (retry)
      list.push_front(w);  // it was first in line: it stays first
    else
      list.push_back(w);
    block(lk, list, w, deadline);
  }
}

template <typename T>
template <typename U>
SendResult Channel<T>::send_wait(U& value, const Clock::time_point* deadline,
                                 std::stop_token stop) {
  if (overflow_ == Overflow::drop_oldest) return try_send(std::forward<U>(value));
  return wait_for<SendResult>(
      senders_, deadline, std::move(stop),
      [&](detail::DeferredWakes& wakes) -> std::optional<SendResult> {
        if (closed_) return SendResult{SendStatus::closed};
        if (!has_room()) return std::nullopt;
        push_locked(std::forward<U>(value), wakes);
        return SendResult{SendStatus::sent};
      },
      [this](detail::DeferredWakes& wakes) { pass_on_send(wakes); },
      SendResult{SendStatus::stopped}, SendResult{SendStatus::timed_out});
}

// g++ 12 at -O3 takes the members of an item never placed in the result (its optional stays
// empty when nothing was taken) for maybe uninitialized once the result's destructor is
// inlined (a vector inside a variant, for one); an empty optional reads nothing of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <typename T>
RecvResult<T> Channel<T>::recv_wait(const Clock::time_point* deadline, std::stop_token stop) {
  return wait_for<RecvResult<T>>(
      receivers_, deadline, std::move(stop),
      [this](detail::DeferredWakes& wakes) -> std::optional<RecvResult<T>> {
        RecvResult<T> r;
        if (take_locked(r.item, wakes))
          r.status = RecvStatus::value;
        else if (closed_)
          r.status = RecvStatus::closed;
        else
          return std::nullopt;
        return r;
      },
      [this](detail::DeferredWakes& wakes) { pass_on_receive(wakes); },
      RecvResult<T>{RecvStatus::stopped}, RecvResult<T>{RecvStatus::timed_out});
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zv::runtime

namespace zv {
using runtime::Channel;
}
