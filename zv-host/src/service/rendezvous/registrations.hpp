#pragma once
// One registered flag per configured rendezvous server, and the hub's status record derived
// from them: the record shows "registered" while any server holds the host's registration.
// The flags' lock and the record's lock are never held together.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "service/hub/rendezvous_status.hpp"
#include "zv/rendezvous/error.hpp"

namespace zv::host::service::rendezvous {

class ServerRegistrations {
 public:
  // `record` is none where the host has no control hub.
  ServerRegistrations(std::size_t servers, std::shared_ptr<RendezvousStatus> record);

  // Server `i` accepted the registration at `now_unix`; the record is stamped when no server
  // was registered before.
  void note_server_registered(std::size_t i, std::uint64_t now_unix);
  // Server `i`'s session ended with `error`; the record shows the error once no server is
  // registered any more ("rejected" for the server's refusal, else "connect_failed").
  void note_server_lost(std::size_t i, const zv::rendezvous::RendezvousError& error);
  // A connection attempt starts: the record shows "connecting" when no server is registered.
  void mark_connecting_if_none();
  // A heartbeat was acknowledged at `now_unix`.
  void note_heartbeat(std::uint64_t now_unix);

  bool any_registered() const;
  std::size_t size() const noexcept { return flags_.size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> flags_;
  std::shared_ptr<RendezvousStatus> record_;
};

}  // namespace zv::host::service::rendezvous
