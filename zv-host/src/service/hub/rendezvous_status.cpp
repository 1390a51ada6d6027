#include "service/hub/rendezvous_status.hpp"

#include <chrono>

#include "service/hub/hub_events.hpp"

namespace zv::host::service {

namespace {

bool same(const Rendezvous& a, const Rendezvous& b) {
  return a.enabled == b.enabled && a.server == b.server && a.state == b.state &&
         a.registered_since_unix == b.registered_since_unix &&
         a.last_heartbeat_unix == b.last_heartbeat_unix && a.error == b.error;
}

}  // namespace

RendezvousStatus::RendezvousStatus(HubEvents& events, RendezvousStatusConfig config)
    : events_(events) {
  record_.enabled = config.enabled;
  record_.server = std::move(config.server);
  record_.state = config.enabled ? RendezvousState::Connecting : RendezvousState::Off;
}

template <class F>
void RendezvousStatus::change(F&& apply) {
  std::optional<Rendezvous> changed;
  {
    std::lock_guard lock(mutex_);
    const Rendezvous before = record_;
    apply(record_);
    if (!same(record_, before)) changed = record_;
  }
  // Published outside the lock: a subscriber's queue never waits on the record.
  if (changed) (void)events_.publish(RendezvousChanged{std::move(*changed)});
}

void RendezvousStatus::stamp(std::uint64_t now_unix) {
  change([now_unix](Rendezvous& r) {
    r.state = RendezvousState::Registered;
    r.error.reset();
    r.registered_since_unix = now_unix;
    r.last_heartbeat_unix = now_unix;
  });
}

void RendezvousStatus::update(RendezvousFailure reason) {
  change([reason](Rendezvous& r) {
    r.state = RendezvousState::Error;
    r.error = reason;
    r.registered_since_unix.reset();
  });
}

void RendezvousStatus::mark_connecting() {
  change([](Rendezvous& r) { r.state = RendezvousState::Connecting; });
}

void RendezvousStatus::note_heartbeat(std::uint64_t now_unix) {
  std::lock_guard lock(mutex_);
  record_.last_heartbeat_unix = now_unix;
}

Rendezvous RendezvousStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::uint64_t wall_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace zv::host::service
