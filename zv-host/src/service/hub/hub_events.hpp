#pragma once
// The control hub's event broadcast: what the control pipe and the app-host channel learn
// about the host without asking (a viewer's session became active, a session ended, the
// agent or the encoder changed, wrong PINs). The events are the control protocol's own
// replies. Every subscriber gets every event published after it subscribed, in publishing
// order, through its own queue of 64 slots. A subscriber that falls more than 64 events
// behind loses the oldest ones and learns how many: its next receive is `Lagged{n}`, then
// the oldest event it still holds. Publishing never waits for a subscriber.
//
//   auto events = hub.events().subscribe();
//   auto e = co_await events->async_receive();   // or events->recv(timeout) on a thread
//   if (e && std::holds_alternative<zv::control::Lagged>(*e)) ...

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zv/control/reply.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

using HubEvent = zv::control::Reply;

// One subscriber's end of the broadcast. Receives are for one consumer at a time; the queue
// behind it may be filled from any thread.
class EventSubscription {
 public:
  // One published event, shared by every queue it was handed to (it is never changed).
  struct Stamped {
    std::uint64_t seq = 0;
    std::shared_ptr<const HubEvent> event;
  };
  using Queue = runtime::Channel<Stamped>;
  using Result = runtime::RecvResult<HubEvent>;

  EventSubscription(std::size_t slots, std::uint64_t first_seq);

  // The next event, a lag report, or the broadcast's end (`closed`) once the hub is gone and
  // everything queued was taken.
  runtime::Task<Result> async_receive();
  Result recv(std::chrono::steady_clock::duration timeout);
  Result try_recv();

 private:
  friend class HubEvents;
  Result take(runtime::RecvResult<Stamped> got);

  Queue queue_;
  std::uint64_t next_seq_;
  std::optional<HubEvent> held_;  // the event that follows a lag report
};

class HubEvents {
 public:
  static constexpr std::size_t kSlots = 64;

  HubEvents() = default;
  HubEvents(const HubEvents&) = delete;
  HubEvents& operator=(const HubEvents&) = delete;
  // Ends every subscription (after what it still holds).
  ~HubEvents();

  // A new subscriber that sees what is published from now on; dropping it unsubscribes.
  std::shared_ptr<EventSubscription> subscribe();
  // Hands a copy of the event to every live subscriber and returns how many it reached; with
  // none the event is lost.
  std::size_t publish(const HubEvent& event);

 private:
  std::mutex mutex_;
  std::uint64_t next_seq_ = 0;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
};

}  // namespace zv::host::service
