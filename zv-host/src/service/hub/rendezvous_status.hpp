#pragma once
// The rendezvous status record held by the control hub: whether the host can be found through
// its rendezvous servers. It has a lock of its own; every operation that changes it publishes
// exactly one `RendezvousChanged` with the new record, and one that changes nothing publishes
// nothing. Times are whole Unix seconds handed in by the caller.
//
//   hub.rendezvous().stamp(now_unix);           // registered
//   hub.rendezvous().update(RendezvousFailure::Rejected);
//   auto copy = hub.rendezvous().snapshot();

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zv/control/reply.hpp"

namespace zv::host::service {

class HubEvents;

using RendezvousState = zv::control::RendezvousState;
using RendezvousFailure = zv::control::RendezvousFailure;
using Rendezvous = zv::control::Rendezvous;
using RendezvousChanged = zv::control::RendezvousChanged;

// The configuration the record is created from.
struct RendezvousStatusConfig {
  bool enabled = false;
  std::optional<std::string> server;  // the configured server text; none when not set
};

class RendezvousStatus {
 public:
  RendezvousStatus(HubEvents& events, RendezvousStatusConfig config);
  RendezvousStatus(const RendezvousStatus&) = delete;
  RendezvousStatus& operator=(const RendezvousStatus&) = delete;

  // The host became registered at `now_unix`: both times set to it, the error cleared.
  void stamp(std::uint64_t now_unix);
  // The host lost its last registration, or never had a server.
  void update(RendezvousFailure reason);
  // A connection attempt starts while no server is registered.
  void mark_connecting();
  // A heartbeat was acknowledged at `now_unix`: advances `last_heartbeat_unix` and publishes
  // nothing for that alone.
  void note_heartbeat(std::uint64_t now_unix);

  Rendezvous snapshot() const;

 private:
  template <class F>
  void change(F&& apply);

  HubEvents& events_;
  mutable std::mutex mutex_;
  Rendezvous record_;
};

// Whole Unix seconds of the wall clock; 0 before 1970.
std::uint64_t wall_unix_seconds();

}  // namespace zv::host::service
