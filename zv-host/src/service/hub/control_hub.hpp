#pragma once
// The control hub: what the local control pipe and the app-host channel share with the
// accept loop and the sessions, for the life of the process (service and app-host mode).
// So far: the event broadcast, the session registry that publishes on it, and the rendezvous
// status record.

#include "service/hub/hub_events.hpp"
#include "service/hub/rendezvous_status.hpp"
#include "service/hub/session_registry.hpp"

namespace zv::host::service {

class ControlHub {
 public:
  explicit ControlHub(RegistryClock clock = RegistryClock::system(),
                      RendezvousStatusConfig rendezvous = {})
      : registry_(events_, std::move(clock)), rendezvous_(events_, std::move(rendezvous)) {}
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  HubEvents& events() noexcept { return events_; }
  SessionRegistry& registry() noexcept { return registry_; }
  const SessionRegistry& registry() const noexcept { return registry_; }
  RendezvousStatus& rendezvous() noexcept { return rendezvous_; }

 private:
  HubEvents events_;  // before the registry, which publishes on it
  SessionRegistry registry_;
  RendezvousStatus rendezvous_;
};

}  // namespace zv::host::service
