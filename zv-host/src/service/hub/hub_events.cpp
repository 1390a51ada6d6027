#include "service/hub/hub_events.hpp"

#include <algorithm>

namespace zv::host::service {

std::shared_ptr<HubEvents::Queue> HubEvents::subscribe() {
  auto q = std::make_shared<Queue>(kSlots, runtime::Overflow::drop_oldest);
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
  subscribers_.push_back(q);
  return q;
}

std::size_t HubEvents::publish(const HubEvent& event) {
  std::vector<std::shared_ptr<Queue>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
    live.reserve(subscribers_.size());
    for (const auto& w : subscribers_)
      if (auto q = w.lock()) live.push_back(std::move(q));
  }
  std::size_t reached = 0;
  for (const auto& q : live)
    if (q->try_send(event)) ++reached;
  return reached;
}

}  // namespace zv::host::service
