#include "service/rendezvous/registrations.hpp"

#include <algorithm>

namespace zv::host::service::rendezvous {

ServerRegistrations::ServerRegistrations(std::size_t servers,
                                         std::shared_ptr<RendezvousStatus> record)
    : flags_(servers, false), record_(std::move(record)) {}

void ServerRegistrations::note_server_registered(std::size_t i, std::uint64_t now_unix) {
  bool before = false;
  {
    std::lock_guard lock(mutex_);
    before = std::ranges::any_of(flags_, [](bool f) { return f; });
    flags_.at(i) = true;
  }
  if (!before && record_) record_->stamp(now_unix);
}

void ServerRegistrations::note_server_lost(std::size_t i,
                                           const zv::rendezvous::RendezvousError& error) {
  bool still = false;
  {
    std::lock_guard lock(mutex_);
    flags_.at(i) = false;
    still = std::ranges::any_of(flags_, [](bool f) { return f; });
  }
  if (!still && record_)
    record_->update(error.kind == zv::rendezvous::RendezvousError::Kind::Rejected
                        ? RendezvousFailure::Rejected
                        : RendezvousFailure::ConnectFailed);
}

void ServerRegistrations::mark_connecting_if_none() {
  if (!any_registered() && record_) record_->mark_connecting();
}

void ServerRegistrations::note_heartbeat(std::uint64_t now_unix) {
  if (record_) record_->note_heartbeat(now_unix);
}

bool ServerRegistrations::any_registered() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(flags_, [](bool f) { return f; });
}

}  // namespace zv::host::service::rendezvous
