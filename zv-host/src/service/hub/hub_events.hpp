#pragma once
// The control hub's event broadcast: what the control pipe and the app-host channel learn
// about the host without asking (a viewer's session became active, a session ended, the
// rendezvous status changed). Every
// subscriber gets every event published after it subscribed, through its own queue of 64
// slots; a subscriber that falls 64 events behind loses the oldest ones (its queue counts
// them as evicted), and nothing a publisher does ever waits for a subscriber.
//
//   auto events = hub.events().subscribe();
//   auto e = co_await events->async_receive();   // or events->recv(deadline) on a thread

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/hub/rendezvous_status.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// The control protocol's status record of one viewer.
struct Client {
  std::uint64_t session = 0;
  std::string client_fingerprint;      // empty for a viewer without a key
  std::string path;                    // "relay" or "direct"
  std::optional<std::string> peer_ip;  // the viewer's address, when known
  std::uint64_t since_unix = 0;        // seconds since 1970 when the session became active
  std::uint64_t duration_s = 0;        // whole seconds active
  friend bool operator==(const Client&, const Client&) = default;
};

struct ClientConnected {
  Client client;
  friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
};
struct ClientDisconnected {
  std::uint64_t session = 0;
  std::string reason;  // "client", "host", "timeout", "error" or "shutdown"
  friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
};

using HubEvent = std::variant<ClientConnected, ClientDisconnected, RendezvousChanged>;

class HubEvents {
 public:
  static constexpr std::size_t kSlots = 64;
  using Queue = runtime::Channel<HubEvent>;

  // A new subscriber's queue; dropping it unsubscribes.
  std::shared_ptr<Queue> subscribe();
  // Hands a copy of the event to every live subscriber; returns how many it reached.
  std::size_t publish(const HubEvent& event);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Queue>> subscribers_;
};

}  // namespace zv::host::service
