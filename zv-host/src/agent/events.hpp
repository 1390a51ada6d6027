#pragma once
// The encode loop's end of the agent-event channel. Events never make the encode thread wait:
// a closed channel drops them silently (the link has gone), a full one drops them with a
// warning at powers of two of the drop count. Only the last event of the thread, its stop
// notice, may wait a little for room.
#include <chrono>
#include <cstdint>
#include <memory>

#include "ipc/msg.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::agent {

using EventChannel = runtime::Channel<ipc::AgentEvent>;

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

  void send(ipc::AgentEvent event);
  // Waits up to `wait` for room (a closed channel still drops it).
  void send_last(ipc::AgentEvent event, std::chrono::milliseconds wait);
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::shared_ptr<EventChannel> channel_;
  std::uint64_t dropped_ = 0;
};

}  // namespace zv::host::agent
