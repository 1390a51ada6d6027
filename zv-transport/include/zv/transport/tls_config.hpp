#pragma once
// The TLS side of a QUIC endpoint as the engine consumes it: the credential kind, the
// one ALPN protocol, the restricted cipher/group/signature set and the verifier's
// policy. Built by `build_quic_crypto_config` (server) and `build_unpinned_client_config`
// (client) in tls_identity.hpp, and for relay legs by `make_leg_crypto_config`
// (relay_leg_config.hpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zv::transport {

// Kind of credential each end presents: an RFC 7250 raw public key or a self-signed
// X.509 certificate. The same kind is required from the peer.
enum class TlsCredential : std::uint8_t { RawPublicKey = 0, SelfSignedX509 = 1 };

class HostKeyObserver;
class AnyRelayCert;
struct GnutlsCredentials;  // owns the library's credential object

// The restricted crypto provider: TLS 1.3 with AES-128-GCM then ChaCha20-Poly1305,
// x25519 then secp256r1, and the fixed list of signature schemes, as the TLS library's
// priority string. The lists are the ones the library reads out of that string, by the
// library's names, in its order.
struct CryptoProvider {
  std::string priority;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> kx_groups;
  std::vector<std::string> signature_schemes;
  // "CryptoProvider { cipher_suites: [...], kx_groups: [...], signature_schemes: [...] }"
  std::string text() const;
};

// A new provider on each call, shared by the configurations and verifiers made from it.
std::shared_ptr<const CryptoProvider> make_crypto_provider();

struct TlsEndpointConfig {
  bool server = true;
  TlsCredential mode = TlsCredential::RawPublicKey;
  std::string alpn;      // exactly one protocol
  std::string priority;  // the library's priority string (suites, groups, signatures)
  std::shared_ptr<GnutlsCredentials> credentials;
  // Client side: where the server's key fingerprint is recorded (trust on first use).
  std::shared_ptr<HostKeyObserver> observer;
  // Client side of a relay leg: the relay's certificate is taken whatever it says, and its
  // key is not recorded (the session inside the leg has its own verifiers).
  std::shared_ptr<const AnyRelayCert> any_relay_cert;
  // Server side: a client key is required (every endpoint of the host asks for one).
  bool require_client_key = true;
};

}  // namespace zv::transport
