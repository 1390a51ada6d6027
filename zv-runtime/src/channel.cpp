/*
 * Keeps the waiter lists that channels block on, wakes their waiters, and gives the text for each
 * send and receive status. A waiter stays in a receiver or sender list until a wake, a
 * cancellation or a timeout unlinks it. One whose wake is deferred then moves to pending_, and its
 * callback runs when the DeferredWakes object is destroyed.
 */
#include "zv/runtime/channel.hpp"

namespace zv::runtime {

std::string_view describe(SendStatus s) noexcept {
  switch (s) {
    case SendStatus::sent:
      return "отправлено";
    case SendStatus::full:
      return "канал полон";
    case SendStatus::timed_out:
      return "время ожидания истекло";
    case SendStatus::stopped:
      return "ожидание остановлено";
    case SendStatus::closed:
      return "канал закрыт";
  }
  return "?";
}

std::string_view describe(RecvStatus s) noexcept {
  switch (s) {
    case RecvStatus::value:
      return "получено";
    case RecvStatus::empty:
      return "канал пуст";
    case RecvStatus::timed_out:
      return "время ожидания истекло";
    case RecvStatus::stopped:
      return "ожидание остановлено";
    case RecvStatus::closed:
      return "канал закрыт";
  }
  return "?";
}

namespace detail {

void WaiterList::push_back(Waiter& w) noexcept {
  w.next = nullptr;
  w.prev = tail_;
  if (tail_)
    tail_->next = &w;
  else
    head_ = &w;
  tail_ = &w;
}

void WaiterList::push_front(Waiter& w) noexcept {
  w.prev = nullptr;
  w.next = head_;
  if (head_)
    head_->prev = &w;
  else
    tail_ = &w;
  head_ = &w;
}

Waiter* WaiterList::pop_front() noexcept {
  Waiter* w = head_;
  if (w) remove(*w);
  return w;
}

// Constant time, with no search: `w` must be in this very list, because a missing neighbour makes
// it rewrite this list's head_ or tail_.
void WaiterList::remove(Waiter& w) noexcept {
  if (w.prev)
    w.prev->next = w.next;
  else
    head_ = w.next;
  if (w.next)
    w.next->prev = w.prev;
  else
    tail_ = w.prev;
  w.prev = w.next = nullptr;
}

Waiter* WaiterList::find_key(const void* key) const noexcept {
  for (Waiter* w = head_; w; w = w->next)
    if (w->cancel_key == key) return w;
  return nullptr;
}

DeferredWakes::~DeferredWakes() {
  while (Waiter* w = head_) {
    head_ = w->next_to_wake;
    w->next_to_wake = nullptr;
    w->wake(*w);  // may complete and free `w`
  }
}

void DeferredWakes::add(Waiter& w) noexcept {
  w.next_to_wake = nullptr;
  if (tail_)
    tail_->next_to_wake = &w;
  else
    head_ = &w;
  tail_ = &w;
}

ChannelCore::~ChannelCore() = default;

// Works on the lists without locking, so the caller holds the mutex. A deferred waiter goes to
// pending_ so that cancel_key can still find it between its wake and its resumption.
void ChannelCore::wake_one(WaiterList& list, DeferredWakes& wakes) noexcept {
  Waiter* w = list.pop_front();
  if (!w) return;
  w->queued = false;
  w->woken = true;
  if (w->deferred) {
    pending_.push_back(*w);
    wakes.add(*w);
  } else {
    w->wake(*w);
  }
}

void ChannelCore::wake_all(WaiterList& list, DeferredWakes& wakes) noexcept {
  while (!list.empty()) wake_one(list, wakes);
}

void ChannelCore::cancel_key(const void* key) noexcept {
  // Declared before the lock, so it is destroyed after the unlock and the callbacks run without
  // the mutex.
  DeferredWakes wakes;
  std::lock_guard lk(mutex_);
  for (WaiterList* list : {&receivers_, &senders_}) {
    if (Waiter* w = list->find_key(key)) {
      list->remove(*w);
      w->queued = false;
      w->gave_up = true;
      pending_.push_back(*w);
      wakes.add(*w);
      return;
    }
  }
  // Already woken: it acts on the cancellation when it resumes.
  if (Waiter* w = pending_.find_key(key)) w->gave_up = true;
}

// Looping on `queued` absorbs spurious wakes. If a waker unlinked `w` just as the deadline passed,
// `queued` is already false and the wake stands.
void ChannelCore::block(std::unique_lock<std::mutex>& lk, WaiterList& list, BlockingWaiter& w,
                        const Clock::time_point* deadline) {
  while (w.queued) {
    if (!deadline) {
      w.cv.wait(lk);
    } else if (w.cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
      if (w.queued) {
        list.remove(w);
        w.queued = false;
      }
      return;
    }
  }
}

}  // namespace detail
}  // namespace zv::runtime
