#include "zv/transport/endpoint.hpp"

#include "zv/transport/outage.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport {
namespace {

constexpr auto kLongWait = std::chrono::hours(1);

quic::EndpointOptions listening_options(ServerSettings settings) {
  quic::EndpointOptions o;
  o.settings = std::move(settings.transport);
  o.tls_server = std::move(settings.tls);
  o.report_failed_handshakes = true;
  return o;
}

TransportError engine_error(TransportError::Kind kind, const quic::Error& e) {
  return TransportError::wrap(kind, quic::library_error(e));
}

std::error_code engine_io_error(const quic::Error& e) {
  if (e.kind == quic::ErrorKind::Io && e.code != 0)
    return {static_cast<int>(e.code), std::system_category()};
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

IdentityResult<ServerSettings> make_server_settings(const EndpointIdentity& identity) {
  auto tls = build_quic_crypto_config(identity, kSessionAlpn);
  if (!tls) return std::unexpected(tls.error());
  return ServerSettings{std::move(*tls), make_transport_config()};
}

Endpoint::Endpoint(std::shared_ptr<quic::Endpoint> quic,
                   std::shared_ptr<TransportCounters> counters, bool over_relay)
    : quic_(std::move(quic)), counters_(std::move(counters)), over_relay_(over_relay) {}

std::expected<Endpoint, TransportError> Endpoint::server(const sockaddr_storage& listen,
                                                         ServerSettings settings) {
  auto counters = std::make_shared<TransportCounters>();
  auto socket = outage::bind_listening_socket(listen, counters);
  if (!socket)
    return std::unexpected(
        TransportError::wrap(TransportError::Kind::Bind, os_library_error(socket.error())));
  auto ep = quic::Endpoint::over_socket(std::move(*socket), listening_options(std::move(settings)));
  if (!ep) return std::unexpected(engine_error(TransportError::Kind::Io, ep.error()));
  return Endpoint(std::move(*ep), std::move(counters), false);
}

std::expected<std::shared_ptr<quic::Endpoint>, std::error_code> Endpoint::client(
    const sockaddr_storage& local) {
  return client(local, quic::EndpointOptions{}.settings);
}

std::expected<std::shared_ptr<quic::Endpoint>, std::error_code> Endpoint::client(
    const sockaddr_storage& local, TransportSettings settings) {
  quic::EndpointOptions options;
  options.settings = std::move(settings);
  if (!outage::outage_enabled()) {
    auto ep = quic::Endpoint::bind(local, std::move(options));
    if (!ep) return std::unexpected(engine_io_error(ep.error()));
    return std::move(*ep);
  }
  auto raw = udp::RawUdpSocket::bind(local);
  if (!raw) return std::unexpected(raw.error());
  auto ep =
      quic::Endpoint::over_socket(outage::wrap_outage_socket(std::move(*raw)), std::move(options));
  if (!ep) return std::unexpected(engine_io_error(ep.error()));
  return std::move(*ep);
}

std::expected<Endpoint, TransportError> server_over_relay(std::shared_ptr<path::PathSocket> socket,
                                                          const EndpointIdentity& identity) {
  auto settings = make_server_settings(identity);
  if (!settings) return std::unexpected(settings.error());  // `socket` is released on return
  auto options = listening_options(std::move(*settings));
  // The path layer tells QUIC from its own probe and relay packets by the fixed bit.
  options.keep_fixed_bit = true;
  auto ep = quic::Endpoint::over_socket(std::move(socket), std::move(options));
  if (!ep) return std::unexpected(engine_error(TransportError::Kind::Io, ep.error()));
  return Endpoint(std::move(*ep), std::make_shared<TransportCounters>(), true);
}

namespace {

std::expected<std::optional<TransportConnectionPtr>, TransportError> taken(
    const Endpoint& endpoint, quic::Result<std::optional<quic::Connection>> conn) {
  if (!conn) {
    if (conn.error().kind == quic::ErrorKind::EndpointClosed)
      return std::unexpected(TransportError::endpoint_closed());
    return std::unexpected(engine_error(TransportError::Kind::Connection, conn.error()));
  }
  if (!*conn) return std::optional<TransportConnectionPtr>{};
  return std::optional(new_transport_connection(std::move(**conn), false, endpoint.counters()));
}

}  // namespace

std::expected<std::optional<TransportConnectionPtr>, TransportError> try_accept_incoming(
    const Endpoint& endpoint) {
  return taken(endpoint, endpoint.quic()->try_accept());
}

std::expected<std::optional<TransportConnectionPtr>, TransportError> accept_incoming(
    const Endpoint& endpoint, quic::Clock::time_point deadline) {
  auto conn = endpoint.quic()->accept(deadline);
  if (!conn && conn.error().kind == quic::ErrorKind::TimedOut)
    return std::optional<TransportConnectionPtr>{};
  if (!conn) return taken(endpoint, std::unexpected(std::move(conn.error())));
  return taken(endpoint, std::optional(std::move(*conn)));
}

std::expected<TransportConnectionPtr, TransportError> accept_incoming(const Endpoint& endpoint) {
  for (;;) {
    auto r = accept_incoming(endpoint, quic::Clock::now() + kLongWait);
    if (!r) return std::unexpected(r.error());
    if (*r) return std::move(**r);
  }
}

bool wait_endpoint_idle(const Endpoint& endpoint, quic::Clock::time_point deadline) {
  return endpoint.quic()->wait_idle(deadline);
}

void wait_endpoint_idle(const Endpoint& endpoint) {
  while (!wait_endpoint_idle(endpoint, quic::Clock::now() + kLongWait)) {
  }
}

}  // namespace zv::transport
