#pragma once
// The control hub's event broadcast: what the control pipe and the app-host channel learn
// about the host without asking (a viewer's session became active, a session ended, the
// agent or the encoder changed, wrong PINs). The events are the control protocol's own
// replies. Every subscriber gets every event published after it subscribed, in publishing
// order. The broadcast keeps the last 64 events in one ring; each subscriber keeps its own
// position in it. A subscriber that falls more than 64 events behind learns how many it
// missed: its next receive is `Lagged{n}`, then the oldest event still held. Publishing
// writes one slot and wakes the subscribers; it never waits for one.
//
//   auto events = hub.events().subscribe();
//   auto e = co_await events->async_receive();   // or events->recv(timeout) on a thread
//   if (e && std::holds_alternative<control::Lagged>(*e)) ...

#include <array>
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

namespace detail {
// The ring and its subscribers' wake-ups, shared by the hub and every subscription.
struct BroadcastRing;
}  // namespace detail

// One subscriber's end of the broadcast. Receives are for one consumer at a time.
class EventSubscription {
 public:
  using Result = runtime::RecvResult<HubEvent>;

  EventSubscription(std::shared_ptr<detail::BroadcastRing> ring, std::uint64_t position);

  // The next event, a lag report, or the broadcast's end (`closed`) once the hub is gone and
  // every event still held was taken.
  runtime::Task<Result> async_receive();
  Result recv(std::chrono::steady_clock::duration timeout);
  Result try_recv();

 private:
  friend class HubEvents;
  // What is there to take now: an event, a lag report, `closed`, or `empty`.
  Result take();

  std::shared_ptr<detail::BroadcastRing> ring_;
  std::uint64_t position_;  // the number of the next event to take
  // Holds a token whenever something was published (or the broadcast ended) since the last
  // look; one slot, the newest token kept.
  runtime::Channel<bool> wake_{1, runtime::Overflow::drop_oldest};
};

class HubEvents {
 public:
  static constexpr std::size_t kSlots = 64;

  HubEvents();
  HubEvents(const HubEvents&) = delete;
  HubEvents& operator=(const HubEvents&) = delete;
  // Ends every subscription (after the events it has not taken yet).
  ~HubEvents();

  // A new subscriber that sees what is published from now on; dropping it unsubscribes.
  std::shared_ptr<EventSubscription> subscribe();
  // Stores the event for the current subscribers and wakes them; returns how many there
  // were. With none the event is lost.
  std::size_t publish(const HubEvent& event);

 private:
  std::shared_ptr<detail::BroadcastRing> ring_;
};

namespace detail {
struct BroadcastRing {
  std::mutex mutex;
  std::array<std::shared_ptr<const HubEvent>, HubEvents::kSlots> slots;
  std::uint64_t published = 0;  // the number the next event gets
  bool ended = false;
  std::vector<std::weak_ptr<EventSubscription>> subscribers;
};
}  // namespace detail

}  // namespace zv::host::service
