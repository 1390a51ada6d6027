#pragma once
// The host registered with its rendezvous servers. `start_rendezvous_host` starts one task
// per configured server (in list order) and hands back the receiving end of the channel of
// relayed connections; each task runs registration sessions one after another: connect,
// Register, heartbeats every 17–23 s, the server's pushes handed to the offer handler, and
// after a failure a jittered back-off of 1, 2, 4 … 60 s before it reconnects. The host's
// shutdown ends every wait at once through its wake-up channel.
//
//   auto relayed = start_rendezvous_host(scope, inputs);   // closed at once without a server

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "service/hub/rendezvous_status.hpp"
#include "service/rendezvous/backoff.hpp"
#include "service/rendezvous/offers.hpp"
#include "service/rendezvous/registrations.hpp"
#include "zv/app/config.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/rendezvous/envelope.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/path/socket.hpp"

namespace zv::host::service::rendezvous {

namespace rdv = zv::rendezvous;

inline constexpr std::string_view kRendezvousLog = "zv_host::service::rendezvous";
inline constexpr std::size_t kRelayedCapacity = 2;
inline constexpr auto kRecheckPeriod = std::chrono::seconds(300);
inline constexpr std::uint16_t kRendezvousPort = 7301;

struct WarmLegHolder;

// A viewer's connection that came through a relay, as a relay accept hands it to the accept
// loop: the endpoint and the path socket must live as long as the connection is served.
struct RelayedConnection {
  std::string session;  // the offer's label
  transport::TransportConnectionPtr connection;
  std::shared_ptr<transport::path::PathSocket> path;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::optional<sockaddr_storage> peer_address;  // the client address the server reported
  std::array<std::uint8_t, 16> session_id{};     // the relay session's
};
using RelayedChannel = runtime::Channel<RelayedConnection>;

// A sending end of the relayed-connection channel: the channel closes when the last one goes.
class RelayedSender {
 public:
  explicit RelayedSender(std::shared_ptr<RelayedChannel> channel) : channel_(std::move(channel)) {}
  RelayedSender(const RelayedSender&) = delete;
  RelayedSender& operator=(const RelayedSender&) = delete;
  ~RelayedSender() { channel_->close(); }
  RelayedChannel& channel() noexcept { return *channel_; }

 private:
  std::shared_ptr<RelayedChannel> channel_;
};

// Where an offer came from: the pushing server's warm-leg holder and whether that server was
// reached on loopback.
struct OfferSource {
  std::shared_ptr<WarmLegHolder> holder;
  bool server_on_loopback = false;
};
// What a connection offer is handed to besides the relay accepts (tests count them).
using OfferHandler = std::function<void(const rdv::ConnectionOffer&, const OfferSource&)>;

struct RendezvousHostInputs {
  std::string server_text;  // the configured `rendezvous.server`
  std::string relay_override;
  identity::SharedIdentity identity;
  app::TlsCredential credential = app::TlsCredential::RawPublicKey;
  std::shared_ptr<std::atomic<bool>> shutdown;
  // Closed when the shutdown flag is set.
  std::shared_ptr<runtime::Channel<bool>> shutdown_wake;
  // The hub's record; none without a hub.
  std::shared_ptr<RendezvousStatus> status;
  std::optional<std::filesystem::path> cache_path;  // rendezvous-addr.toml
  // Without one, offers start relay accepts.
  OfferHandler offers;
};

// What one server's task and its sessions hold.
struct ServerTaskInputs {
  std::string server;  // one entry of the server list
  std::size_t slot = 0;
  std::string relay_override;
  identity::SharedIdentity identity;
  app::TlsCredential credential = app::TlsCredential::RawPublicKey;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<runtime::Channel<bool>> shutdown_wake;
  std::shared_ptr<RelayedSender> relayed;
  std::shared_ptr<ServerRegistrations> registrations;
  std::shared_ptr<RelayAcceptRegistry> accepts;
  std::optional<std::filesystem::path> cache_path;
  OfferHandler offers;
  std::shared_ptr<WarmLegHolder> holder;  // made by the task when none is given
};

struct Stopped {};
struct Moved {
  rdv::RendezvousConnection connection;
};
struct Failed {
  rdv::RendezvousError error;
};
using RegistrationEnd = std::variant<Stopped, Moved, Failed>;

// One registration session on `prepared` (or a new connection); `registered_once` is set after
// its first Ack.
runtime::Task<RegistrationEnd> run_rendezvous_registration(
    std::optional<rdv::RendezvousConnection> prepared, const ServerTaskInputs& in,
    bool& registered_once);

// Sessions one after another until the shutdown flag is set.
runtime::Task<void> run_rendezvous_host(ServerTaskInputs in);

// Starts one task per server on `spawn`; the receiver of relayed connections, already closed
// when the configuration names no server.
std::shared_ptr<RelayedChannel> start_rendezvous_host(
    const std::function<bool(runtime::Task<void>)>& spawn, RendezvousHostInputs in);

// Starts the relay accept of an offer (handle_connection_offer with the task's inputs).
void start_relay_accept(const ServerTaskInputs& in, const rdv::ConnectionOffer& offer,
                        const OfferSource& source, const runtime::Executor& executor);

}  // namespace zv::host::service::rendezvous
