#include "service/session/input_link.hpp"

namespace zv::host::service {

OfferResult InProcessInputLink::offer(InputTick& tick) {
  const std::size_t events = tick.events.size();
  const auto r = sender_.try_send(std::move(tick));
  switch (r.status) {
    case runtime::SendStatus::sent:
      counters().ticks_queued.fetch_add(1, std::memory_order_relaxed);
      counters().events_queued.fetch_add(events, std::memory_order_relaxed);
      return OfferResult::Accepted;
    case runtime::SendStatus::full:
      return OfferResult::Full;
    default:
      return OfferResult::Closed;
  }
}

OfferResult AgentPipeInputLink::offer(InputTick& tick) {
  auto r = control::input_queue_push(*pipe_, counters(), std::move(tick));
  switch (r.status) {
    case control::InputPush::Sent:
      return OfferResult::Accepted;
    case control::InputPush::Full:
      tick = std::move(*r.returned);
      return OfferResult::Full;
    case control::InputPush::Closed:
      break;
  }
  return OfferResult::Closed;
}

}  // namespace zv::host::service
