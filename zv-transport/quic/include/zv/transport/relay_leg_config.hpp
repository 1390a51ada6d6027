#pragma once
// The QUIC client configuration of a relay leg (the host's connection to a relay server)
// and how the outcome of a leg's connection attempt reads as a `RelayError`.
//
// A leg runs TLS 1.3 with the restricted crypto provider, presents no certificate, offers
// exactly the ALPN "zv-relay/1" and takes the relay's certificate whatever it says: the
// leg only needs the relay to hold the key of the certificate it sent, because the session
// packets it carries are protected end to end by the session's own connection.

#include <netinet/in.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zv/transport/quic.hpp"
#include "zv/transport/relay_errors.hpp"
#include "zv/transport/tls_config.hpp"
#include "zv/transport/transport_settings.hpp"

namespace zv::transport {

// One leg's client configuration (QUIC version 1): the TLS side and the transport settings.
// Immutable once built; connections keep shared references to both parts.
struct LegClientConfig {
  std::shared_ptr<const TlsEndpointConfig> tls;
  std::shared_ptr<const TransportSettings> transport;
};

// The leg's transport settings: no peer-opened streams, idle 30000 ms, keep-alive 5 s,
// initial RTT 100 ms, a fixed 1252-byte MTU without path-MTU discovery, the ACK-frequency
// request (10, 2, 25 ms), datagram buffers 1 MiB in and 256 KiB out, windows 1250000 /
// 2^62 - 1 / 10000000, crypto buffer 16 KiB, loss thresholds 3, 9/8 and 3. A new shared
// value on each call.
std::shared_ptr<const TransportSettings> build_leg_transport_config();

// Built afresh each time a leg is opened. The only refusals (the TLS library rejecting the
// provider for TLS 1.3, no TLS_AES_128_GCM_SHA256 for QUIC's Initial packets) are `LegFailed`
// with the library's text.
std::expected<LegClientConfig, RelayError> make_leg_crypto_config();

// The endpoint options a leg's client endpoint runs with.
quic::EndpointOptions leg_endpoint_options(const LegClientConfig& config);

// A failed attempt to connect a leg to `relay`: no handshake in time or an idle timeout →
// Unanswered; the TLS alert no_application_protocol (0x178), sent by the relay or raised here →
// AlpnRefused; anything else → LegFailed with the connection error's text.
RelayError map_leg_error(const quic::Error& error, const sockaddr_storage& relay);

// The outcome of a leg's connection attempt as the leg opener reports it: a failure as in
// `map_leg_error`; an established leg whose largest datagram is below 1208 bytes
// (0 without datagram support) is closed (application code 0, no reason) and reported as
// DatagramsTooSmall; otherwise the connection.
std::expected<quic::Connection, RelayError> finish_leg_connect(
    quic::Result<quic::Connection> attempt, const sockaddr_storage& relay);

}  // namespace zv::transport
