#pragma once
// The TLS side of a QUIC endpoint as the engine consumes it: the credential kind, the
// one ALPN protocol, the restricted cipher/group/signature set and the verifier's
// policy. Built by `build_quic_crypto_config` (server) and `build_unpinned_client_config`
// (client) in tls_identity.hpp, and for relay legs by `make_leg_crypto_config`
// (relay_leg_config.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zv::transport {

// Kind of credential each end presents: an RFC 7250 raw public key or a self-signed
// X.509 certificate. The same kind is required from the peer.
enum class TlsCredential : std::uint8_t { RawPublicKey = 0, SelfSignedX509 = 1 };

class HostKeyObserver;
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

// Server-certificate verifier of relay legs. Every certificate passes, whatever its issuer,
// names, validity dates or extensions; the TLS library still verifies the relay's TLS 1.3
// CertificateVerify with the certificate's key, by one of the provider's signature schemes,
// and fails the handshake when it does not verify. It never asks for raw public keys and
// names no root certificates.
class AnyRelayCert {
 public:
  explicit AnyRelayCert(std::shared_ptr<const CryptoProvider> provider)
      : provider_(std::move(provider)) {}

  // A TLS 1.2 handshake signature is never accepted: "TLS 1.2 не поддерживается".
  std::expected<void, std::string> verify_tls12_signature() const;
  // The provider's signature schemes, in its order.
  const std::vector<std::string>& signature_schemes() const { return provider_->signature_schemes; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }
  // "AnyRelayCert(" + the provider's text + ")".
  std::string text() const;

 private:
  std::shared_ptr<const CryptoProvider> provider_;
};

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
