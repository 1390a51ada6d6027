#include "agent/events.hpp"

#include <bit>

#include "zv/app/log.hpp"

namespace zv::host::agent {

void EventSender::send(ipc::AgentEvent event) {
  if (!channel_) return;
  const auto r = channel_->try_send(std::move(event));
  if (r.status != runtime::SendStatus::full) return;
  ++dropped_;
  if (std::has_single_bit(dropped_))
    ZV_WARN("zv_host::agent", "канал событий агента полон — событие выброшено",
            app::log::field("dropped", dropped_));
}

void EventSender::send_last(ipc::AgentEvent event, std::chrono::milliseconds wait) {
  if (!channel_) return;
  (void)channel_->send(std::move(event), wait);
}

}  // namespace zv::host::agent
