#include "zv/transport/relay_leg_config.hpp"

#include <gnutls/gnutls.h>

#include "tls/gnutls_session.hpp"
#include "zv/transport/unlimited_controller.hpp"

namespace zv::transport {

std::shared_ptr<const TransportSettings> build_leg_transport_config() {
  using namespace std::chrono_literals;
  TransportSettings t;
  t.max_concurrent_bidi_streams = 0;
  t.max_concurrent_uni_streams = 0;
  t.max_idle_timeout = 30'000ms;
  t.keep_alive_interval = 5s;
  t.initial_rtt = 100ms;
  t.initial_mtu = kLegMtu;
  t.min_mtu = kLegMtu;
  t.mtu_discovery.enabled = false;  // the MTU stays 1252 for the life of the leg
  t.ack_frequency = AckFrequency{10, 2, 25ms};
  t.datagram_receive_buffer = 1'048'576;
  t.datagram_send_buffer = 262'144;
  t.stream_receive_window = 1'250'000;
  t.receive_window = (std::uint64_t{1} << 62) - 1;  // the largest QUIC variable-length integer
  t.send_window = 10'000'000;
  t.crypto_buffer = 16'384;
  t.packet_threshold = 3;
  t.time_threshold = 9.0 / 8.0;
  t.persistent_congestion_threshold = 3;
  t.congestion_controller = std::make_shared<UnlimitedControllerFactory>();
  return std::make_shared<const TransportSettings>(std::move(t));
}

std::expected<LegClientConfig, RelayError> make_leg_crypto_config() {
  auto provider = make_crypto_provider();
  std::shared_ptr<GnutlsCredentials> creds;
  // TLS 1.3 only is part of the provider's priority string; no key is loaded, so the leg
  // presents no certificate.
  if (const int rv = tls_detail::new_credentials(provider->priority, creds); rv != 0)
    return std::unexpected(RelayError::leg_failed(gnutls_strerror(rv)));
  if (!tls_detail::offers_initial_suite(creds->priority))
    return std::unexpected(RelayError::leg_failed("no initial cipher suite found"));
  auto tls = std::make_shared<TlsEndpointConfig>();
  tls->server = false;
  tls->mode = TlsCredential::SelfSignedX509;  // relays present X.509 certificates
  tls->alpn = std::string(kRelayAlpn);
  tls->priority = provider->priority;
  tls->credentials = std::move(creds);
  tls->any_relay_cert = std::make_shared<const AnyRelayCert>(std::move(provider));
  return LegClientConfig{std::move(tls), build_leg_transport_config()};
}

quic::EndpointOptions leg_endpoint_options(const LegClientConfig& config) {
  quic::EndpointOptions o;
  o.settings = *config.transport;
  o.tls_client = config.tls;
  return o;
}

RelayError map_leg_error(const quic::Error& error, const sockaddr_storage& relay) {
  switch (error.kind) {
    case quic::ErrorKind::TimedOut:
    case quic::ErrorKind::HandshakeTimeout:
    case quic::ErrorKind::IdleTimeout:
      return RelayError::unanswered(relay);
    case quic::ErrorKind::Handshake:
    case quic::ErrorKind::PeerClosed:
      if (error.code == kNoApplicationProtocolError) return RelayError::alpn_refused();
      break;
    default:
      break;
  }
  return RelayError::leg_failed(error.message());
}

std::expected<quic::Connection, RelayError> finish_leg_connect(
    quic::Result<quic::Connection> attempt, const sockaddr_storage& relay) {
  if (!attempt) return std::unexpected(map_leg_error(attempt.error(), relay));
  const std::size_t max_datagram = attempt->max_datagram_size();
  if (!leg_datagram_large_enough(max_datagram)) {
    attempt->close(0, {});
    return std::unexpected(RelayError::datagrams_too_small(max_datagram));
  }
  return std::move(*attempt);
}

}  // namespace zv::transport
