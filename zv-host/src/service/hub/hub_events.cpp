#include "service/hub/hub_events.hpp"

#include <algorithm>

#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

EventSubscription::EventSubscription(std::shared_ptr<detail::BroadcastRing> ring,
                                     std::uint64_t position)
    : ring_(std::move(ring)), position_(position) {}

EventSubscription::Result EventSubscription::take() {
  std::lock_guard lock(ring_->mutex);
  const std::uint64_t published = ring_->published;
  const std::uint64_t oldest = published > HubEvents::kSlots ? published - HubEvents::kSlots : 0;
  if (position_ < oldest) {
    const std::uint64_t dropped = oldest - position_;
    position_ = oldest;
    return Result{runtime::RecvStatus::value, HubEvent{zv::control::Lagged{dropped}}};
  }
  if (position_ < published) {
    const auto& event = ring_->slots[position_ % HubEvents::kSlots];
    ++position_;
    return Result{runtime::RecvStatus::value, *event};
  }
  return Result{ring_->ended ? runtime::RecvStatus::closed : runtime::RecvStatus::empty,
                std::nullopt};
}

runtime::Task<EventSubscription::Result> EventSubscription::async_receive() {
  for (;;) {
    // A publish after this look leaves a token, so the wait below cannot miss it.
    auto r = take();
    if (r.status != runtime::RecvStatus::empty) co_return r;
    (void)co_await wake_.async_receive();
  }
}

EventSubscription::Result EventSubscription::recv(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = take();
    if (r.status != runtime::RecvStatus::empty) return r;
    auto woke = wake_.recv(deadline);
    if (!woke) return Result{woke.status, std::nullopt};
  }
}

EventSubscription::Result EventSubscription::try_recv() {
  return take();
}

HubEvents::HubEvents() : ring_(std::make_shared<detail::BroadcastRing>()) {}

HubEvents::~HubEvents() {
  std::vector<std::shared_ptr<EventSubscription>> live;
  {
    std::lock_guard lock(ring_->mutex);
    ring_->ended = true;
    for (const auto& w : ring_->subscribers)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& s : live) (void)s->wake_.try_send(true);
}

std::shared_ptr<EventSubscription> HubEvents::subscribe() {
  std::lock_guard lock(ring_->mutex);
  auto s = std::make_shared<EventSubscription>(ring_, ring_->published);
  std::erase_if(ring_->subscribers,
                [](const std::weak_ptr<EventSubscription>& w) { return w.expired(); });
  ring_->subscribers.push_back(s);
  return s;
}

std::size_t HubEvents::publish(const HubEvent& event) {
  auto stored = std::make_shared<const HubEvent>(event);
  std::vector<std::shared_ptr<EventSubscription>> live;
  {
    std::lock_guard lock(ring_->mutex);
    std::erase_if(ring_->subscribers,
                  [](const std::weak_ptr<EventSubscription>& w) { return w.expired(); });
    if (ring_->subscribers.empty()) return 0;  // lost, and the ring does not move
    live.reserve(ring_->subscribers.size());
    for (const auto& w : ring_->subscribers)
      if (auto s = w.lock()) live.push_back(std::move(s));
    std::swap(ring_->slots[ring_->published % kSlots], stored);
    ++ring_->published;
  }
  // `stored` now holds the slot's previous event, released here outside the lock.
  for (const auto& s : live) (void)s->wake_.try_send(true);
  return live.size();
}

}  // namespace zv::host::service
