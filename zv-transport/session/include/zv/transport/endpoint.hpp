#pragma once
// The host's QUIC endpoints over the engine of quic.hpp:
// - `Endpoint::server`: the listening endpoint on the host's UDP address, whose socket is the
//   listening stack (outage layer while that test switch is on, transient-error filter, raw
//   UDP socket);
// - `server_over_relay`: a listening endpoint over a path socket, for a viewer that comes
//   through a relay; every packet it sends keeps the QUIC fixed bit set;
// - `Endpoint::client`: a client endpoint for the rendezvous connection and relay legs.
// One `TransportCounters` record per listening endpoint serves its socket layer and every
// connection accepted on it.
//
// The engine runs its own I/O thread, so these constructors need no asynchronous runtime
// around them and never fail for the want of one; tasks on the run time use the awaitable
// forms of channel/async.hpp.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "zv/transport/channel/datagram_channel.hpp"
#include "zv/transport/counters.hpp"
#include "zv/transport/error.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::transport {

namespace path {
class PathSocket;
}

// What a listening endpoint serves with: the TLS server configuration (ALPN "zv/1") and
// the session transport settings. Client address migration is allowed.
struct ServerSettings {
  std::shared_ptr<const TlsEndpointConfig> tls;
  TransportSettings transport = make_transport_config();
};

// The server settings of the host's session endpoints for its device identity.
IdentityResult<ServerSettings> make_server_settings(const EndpointIdentity& identity);

class Endpoint {
 public:
  // Binds the listening socket stack to `listen` and starts the endpoint. `Bind` when the
  // socket cannot be created or bound (nothing is left open), `Io` when the endpoint
  // cannot be started.
  static std::expected<Endpoint, TransportError> server(const sockaddr_storage& listen,
                                                        ServerSettings settings);
  // A client endpoint (no server role) bound to `local`; an IPv6 address gives a
  // dual-stack socket. While the outage test switch is on, its socket goes through the
  // outage layer. Each connect brings its own client configuration.
  static std::expected<std::shared_ptr<quic::Endpoint>, std::error_code> client(
      const sockaddr_storage& local);
  // The same with the transport settings of its connections (the rendezvous connection's).
  static std::expected<std::shared_ptr<quic::Endpoint>, std::error_code> client(
      const sockaddr_storage& local, TransportSettings settings);

  const std::shared_ptr<quic::Endpoint>& quic() const { return quic_; }
  // Shared with the socket layer and every connection accepted here; outlives the
  // endpoint while any of them holds it.
  const std::shared_ptr<TransportCounters>& counters() const { return counters_; }
  bool over_relay() const { return over_relay_; }
  sockaddr_storage local_address() const { return quic_->local_address(); }
  // Closes every connection with `app_code`; a waiting `accept_incoming` ends with
  // `EndpointClosed`.
  void close(std::uint64_t app_code = 0) const { quic_->shutdown(app_code); }

  Endpoint(std::shared_ptr<quic::Endpoint> quic, std::shared_ptr<TransportCounters> counters,
           bool over_relay);

 private:
  std::shared_ptr<quic::Endpoint> quic_;
  std::shared_ptr<TransportCounters> counters_;
  bool over_relay_ = false;
};

// A listening endpoint over `socket` with the identity's server settings; packets keep the
// fixed bit 0x40. The TLS errors of `make_server_settings` are passed on; `Io` when the
// endpoint cannot be started. On failure the socket is released here (which tells the
// relay that the session is over, unless the caller keeps another reference).
std::expected<Endpoint, TransportError> server_over_relay(std::shared_ptr<path::PathSocket> socket,
                                                          const EndpointIdentity& identity);

// The next incoming connection with its handshake complete, as a server-side
// `TransportConnection` counting into the endpoint's counters. A failed attempt (a
// viewer without a key among them) is `Connection` with the QUIC error; the endpoint
// keeps accepting. `EndpointClosed` once the endpoint is closed. Tasks await
// `async_accept_incoming` (channel/async.hpp).
std::expected<TransportConnectionPtr, TransportError> accept_incoming(const Endpoint& endpoint);
// The same without waiting: none while nothing has come.
std::expected<std::optional<TransportConnectionPtr>, TransportError> try_accept_incoming(
    const Endpoint& endpoint);
// The same with a deadline: none when it passes first (the attempt waits for the next
// call).
std::expected<std::optional<TransportConnectionPtr>, TransportError> accept_incoming(
    const Endpoint& endpoint, quic::Clock::time_point deadline);

// Returns once the endpoint has no connections left (handshaking, open, closing or
// draining); with a deadline, false when it passes first.
void wait_endpoint_idle(const Endpoint& endpoint);
bool wait_endpoint_idle(const Endpoint& endpoint, quic::Clock::time_point deadline);

}  // namespace zv::transport
