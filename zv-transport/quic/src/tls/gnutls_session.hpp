#pragma once
// Internal: GnuTLS sessions for QUIC connections, built from a TlsEndpointConfig.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/transport/tls_config.hpp"

namespace zv::transport {

struct GnutlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  GnutlsCredentials() = default;
  GnutlsCredentials(const GnutlsCredentials&) = delete;
  GnutlsCredentials& operator=(const GnutlsCredentials&) = delete;
  ~GnutlsCredentials();
};

namespace tls_detail {

// What ngtcp2_crypto_gnutls finds behind the session pointer; `conn_ref` must stay first.
struct SessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  const TlsEndpointConfig* config = nullptr;
  std::string verify_failure;  // why the verifier refused the peer, for the close reason
};

// The priority string: TLS 1.3 only, AES-128-GCM then ChaCha20-Poly1305, x25519 then
// secp256r1, the signature schemes in their fixed order; raw public keys only in that mode.
std::string priority_string(TlsCredential mode);

// GnuTLS error code (0 on success). With `keep_fixed_bit` the peer's grease_quic_bit
// transport parameter is dropped before the QUIC library sees it, so that every packet
// sent keeps bit 0x40 set.
int new_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                gnutls_session_t* out, bool keep_fixed_bit = false);

// The same credentials, verifier and ALPN rules for TLS over a byte stream (the QUIC
// hooks left out); used to check the verifiers against independent TLS peers.
int new_stream_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                       gnutls_session_t* out);

// Installs the verifier on a credential object.
void install_verifier(gnutls_certificate_credentials_t cred);

// A credential object with the verifier installed and `priority` parsed, not yet holding a
// key. GnuTLS error code (0 on success).
int new_credentials(const std::string& priority, std::shared_ptr<GnutlsCredentials>& out);
// QUIC protects its Initial packets with TLS_AES_128_GCM_SHA256: whether it is on offer.
bool offers_initial_suite(gnutls_priority_t priority);

// Set by the identity code: records a presented server key in the observer (the key is
// the DER SubjectPublicKeyInfo).
void observe_server_key(HostKeyObserver& observer, std::span<const std::uint8_t> spki);
// The SubjectPublicKeyInfo inside a DER certificate, or the reason it cannot be read.
bool certificate_spki(std::span<const std::uint8_t> der, std::span<const std::uint8_t>& spki,
                      std::string& reason);

}  // namespace tls_detail
}  // namespace zv::transport
