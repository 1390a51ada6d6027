#pragma once
// The TLS side of a QUIC endpoint as the engine consumes it: the credential kind, the
// one ALPN protocol, the restricted cipher/group/signature set and the verifier's
// policy. Built by `build_quic_crypto_config` (server) and `build_unpinned_client_config`
// (client) in tls_identity.hpp.

#include <cstdint>
#include <memory>
#include <string>

namespace zv::transport {

// Kind of credential each end presents: an RFC 7250 raw public key or a self-signed
// X.509 certificate. The same kind is required from the peer.
enum class TlsCredential : std::uint8_t { RawPublicKey = 0, SelfSignedX509 = 1 };

class HostKeyObserver;
struct GnutlsCredentials;  // owns the library's credential object

struct TlsEndpointConfig {
  bool server = true;
  TlsCredential mode = TlsCredential::RawPublicKey;
  std::string alpn;      // exactly one protocol
  std::string priority;  // the library's priority string (suites, groups, signatures)
  std::shared_ptr<GnutlsCredentials> credentials;
  // Client side: where the server's key fingerprint is recorded (trust on first use).
  std::shared_ptr<HostKeyObserver> observer;
};

}  // namespace zv::transport
