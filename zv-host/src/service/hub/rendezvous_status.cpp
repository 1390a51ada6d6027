#include "service/hub/rendezvous_status.hpp"

#include <chrono>

#include "service/hub/hub_events.hpp"

namespace zv::host::service {

std::string_view rendezvous_state_word(RendezvousState s) noexcept {
  switch (s) {
    case RendezvousState::Off:
      return "off";
    case RendezvousState::Connecting:
      return "connecting";
    case RendezvousState::Registered:
      return "registered";
    case RendezvousState::Error:
      return "error";
  }
  return "off";
}

std::string_view rendezvous_failure_word(RendezvousFailure f) noexcept {
  switch (f) {
    case RendezvousFailure::ConnectFailed:
      return "connect_failed";
    case RendezvousFailure::Tls:
      return "tls";
    case RendezvousFailure::Rejected:
      return "rejected";
    case RendezvousFailure::Timeout:
      return "timeout";
  }
  return "connect_failed";
}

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
    if (!(record_ == before)) changed = record_;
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
