#pragma once
// What the client's source files share.

#include <cstdint>
#include <memory>
#include <string_view>

#include "zv/rendezvous/client.hpp"
#include "zv/transport/notifier.hpp"

namespace zv::rendezvous {

inline constexpr std::string_view kClientLog = "zv_rendezvous::client";

// What the connection's events tell the tasks that use it: every event moves `changed`;
// `stream_seen` records that the server sent stream data or opened a stream.
struct ConnectionWatch {
  transport::Notifier changed;
  std::atomic<bool> stream_seen{false};
};

// Registers the events of `conn` on a new watch.
std::shared_ptr<ConnectionWatch> watch_connection(quic::Connection& conn);

}  // namespace zv::rendezvous
