#pragma once
// TLS identities: the device's Ed25519 key as an RFC 7250 raw public key or as a
// self-signed X.509 certificate, the 20-byte SPKI fingerprint with its text form, the
// certificate reader, the verifiers' policy and the TLS configurations of QUIC endpoints.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/identity/spki_fingerprint.hpp"
#include "zv/transport/error.hpp"
#include "zv/transport/tls_config.hpp"

namespace zv::transport::quic {
class Connection;
}

namespace zv::transport {

// The fingerprint of a key (zv/identity/spki_fingerprint.hpp).
using identity::debug_spki_fingerprint;
using identity::format_spki_fingerprint;
using identity::spki_fingerprint;
using identity::SpkiFingerprint;

template <class T>
using IdentityResult = std::expected<T, TransportError>;

// The identity's reader, refusing with BadFingerprint.
IdentityResult<SpkiFingerprint> parse_spki_fingerprint(std::string_view text);

// The SubjectPublicKeyInfo element (tag, length, content) of a DER X.509 certificate,
// as a sub-range of the input.
IdentityResult<std::span<const std::uint8_t>> extract_spki(std::span<const std::uint8_t> der);

// Write-once cell: the first fingerprint stored stays.
class HostKeyObserver {
 public:
  void store(const SpkiFingerprint& fp);
  std::optional<SpkiFingerprint> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<SpkiFingerprint> value_;
};

enum class ClientPolicy : std::uint8_t { AnyDevice };
enum class ServerTrust : std::uint8_t { TrustFirst };

struct EndpointIdentity {
  ClientPolicy policy = ClientPolicy::AnyDevice;
  // One entry: the certificate DER (X.509) or the SubjectPublicKeyInfo DER (raw key).
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> private_key_pkcs8;
  SpkiFingerprint fingerprint;
  TlsCredential mode = TlsCredential::RawPublicKey;
};

// The 16-byte PKCS#8 prefix that wraps a 32-byte Ed25519 seed (RFC 8410).
inline constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
std::vector<std::uint8_t> wrap_ed25519_seed(std::span<const std::uint8_t, 32> seed);

inline constexpr std::string_view kSelfSignedName = "zv-device";
inline constexpr std::int64_t kCertNotBefore = 1767225600;  // 2026-01-01 00:00:00 UTC
inline constexpr std::int64_t kCertNotAfter = 2082758400;   // 2036-01-01 00:00:00 UTC

IdentityResult<EndpointIdentity> generate_self_signed_identity(
    std::span<const std::uint8_t> pkcs8_der, bool x509);

// Server side: TLS 1.3 only, the restricted suites/groups/signatures, a client key
// required (any key accepted, no CA names sent), exactly one ALPN protocol (a client
// offering none or another is refused with no_application_protocol), no early data.
IdentityResult<std::shared_ptr<const TlsEndpointConfig>> build_quic_crypto_config(
    const EndpointIdentity& identity, std::string_view alpn);
// Client side: trusts the server's key on first use and records its fingerprint.
IdentityResult<std::shared_ptr<const TlsEndpointConfig>> build_unpinned_client_config(
    const EndpointIdentity& identity, std::shared_ptr<HostKeyObserver> observer,
    std::string_view alpn);

// Fingerprint of the key the peer presented on an established connection.
std::optional<SpkiFingerprint> spki_fingerprint_of_cert(const quic::Connection& conn, bool x509);

inline constexpr std::string_view kSessionAlpn = "zv/1";
inline constexpr std::string_view kRendezvousAlpn = "zv-rdv/1";
inline constexpr std::string_view kPathExporterLabel = "EXPORTER-zv-path/v1";

}  // namespace zv::transport
