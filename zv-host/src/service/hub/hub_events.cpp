#include "service/hub/hub_events.hpp"

#include <algorithm>

#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

EventSubscription::EventSubscription(std::size_t slots, std::uint64_t first_seq)
    : queue_(slots, runtime::Overflow::drop_oldest), next_seq_(first_seq) {}

EventSubscription::Result EventSubscription::take(runtime::RecvResult<Stamped> got) {
  if (!got) return Result{got.status, std::nullopt};
  Stamped s = std::move(*got);
  if (s.seq > next_seq_) {
    // The queue dropped the events between the last one taken and this one.
    const std::uint64_t dropped = s.seq - next_seq_;
    next_seq_ = s.seq + 1;
    held_ = *s.event;
    return Result{runtime::RecvStatus::value, HubEvent{zv::control::Lagged{dropped}}};
  }
  next_seq_ = s.seq + 1;
  return Result{runtime::RecvStatus::value, *s.event};
}

runtime::Task<EventSubscription::Result> EventSubscription::async_receive() {
  if (held_) {
    Result r{runtime::RecvStatus::value, std::move(held_)};
    held_.reset();
    co_return r;
  }
  co_return take(co_await queue_.async_receive());
}

EventSubscription::Result EventSubscription::recv(std::chrono::steady_clock::duration timeout) {
  if (held_) {
    Result r{runtime::RecvStatus::value, std::move(held_)};
    held_.reset();
    return r;
  }
  return take(queue_.recv(timeout));
}

EventSubscription::Result EventSubscription::try_recv() {
  if (held_) {
    Result r{runtime::RecvStatus::value, std::move(held_)};
    held_.reset();
    return r;
  }
  return take(queue_.try_recv());
}

HubEvents::~HubEvents() {
  std::lock_guard lock(mutex_);
  for (const auto& w : subscribers_)
    if (auto s = w.lock()) s->queue_.close();
}

std::shared_ptr<EventSubscription> HubEvents::subscribe() {
  std::lock_guard lock(mutex_);
  auto s = std::make_shared<EventSubscription>(kSlots, next_seq_);
  std::erase_if(subscribers_,
                [](const std::weak_ptr<EventSubscription>& w) { return w.expired(); });
  subscribers_.push_back(s);
  return s;
}

std::size_t HubEvents::publish(const HubEvent& event) {
  // The stamp and the hand-over happen under one lock so that every subscriber sees the
  // events in one order; a send into a full queue drops its oldest and never waits.
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_,
                [](const std::weak_ptr<EventSubscription>& w) { return w.expired(); });
  if (subscribers_.empty()) return 0;
  const std::uint64_t seq = next_seq_++;
  // One copy for all: a full queue's eviction then moves small records only.
  const auto shared = std::make_shared<const HubEvent>(event);
  std::size_t reached = 0;
  for (const auto& w : subscribers_)
    if (auto s = w.lock())
      if (s->queue_.try_send(EventSubscription::Stamped{seq, shared})) ++reached;
  return reached;
}

}  // namespace zv::host::service
