// Device key → TLS credential (raw public key or self-signed certificate) and the TLS
// configurations of QUIC endpoints.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>

#include "tls/gnutls_session.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::transport {
namespace {

LibraryError gnutls_error(int rv) {
  return LibraryError{"GnutlsError", rv, gnutls_strerror(rv)};
}
TransportError tls_error(int rv) {
  return TransportError::wrap(TransportError::Kind::Tls, gnutls_error(rv));
}
TransportError certgen_error(int rv) {
  return TransportError::wrap(TransportError::Kind::CertGen, gnutls_error(rv));
}

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

std::vector<std::uint8_t> take(gnutls_datum_t& d) {
  std::vector<std::uint8_t> v(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return v;
}

template <class T, void (*Free)(T)>
struct Owned {
  T v = nullptr;
  ~Owned() {
    if (v) Free(v);
  }
};

IdentityResult<std::vector<std::uint8_t>> self_signed_certificate(
    std::span<const std::uint8_t> pkcs8) {
  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv == 0) {
    auto d = datum(pkcs8);
    rv = gnutls_x509_privkey_import_pkcs8(key.v, &d, GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN);
  }
  if (rv != 0) return std::unexpected(certgen_error(rv));
  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if ((rv = gnutls_x509_crt_init(&crt.v)) != 0) return std::unexpected(certgen_error(rv));
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  serial[0] &= 0x7F;  // a positive INTEGER
  serial[0] |= 0x01;
  const auto name = kSelfSignedName;
  // The common name goes in pre-encoded, so that it is a UTF8String (tag 0x0C).
  std::vector<std::uint8_t> cn_utf8{0x0C, static_cast<std::uint8_t>(name.size())};
  cn_utf8.insert(cn_utf8.end(), name.begin(), name.end());
  if ((rv = gnutls_x509_crt_set_version(crt.v, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.v, serial, sizeof(serial))) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.v, static_cast<time_t>(kCertNotBefore))) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.v, static_cast<time_t>(kCertNotAfter))) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 1, cn_utf8.data(),
                                          static_cast<unsigned>(cn_utf8.size()))) != 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_SET)) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt.v, key.v)) != 0 ||
      (rv = gnutls_x509_crt_sign2(crt.v, crt.v, key.v, GNUTLS_DIG_SHA512, 0)) != 0)
    return std::unexpected(certgen_error(rv));
  gnutls_datum_t out{};
  if ((rv = gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_DER, &out)) != 0)
    return std::unexpected(certgen_error(rv));
  return take(out);
}

IdentityResult<std::vector<std::uint8_t>> raw_public_key(std::span<const std::uint8_t> pkcs8) {
  Owned<gnutls_privkey_t, gnutls_privkey_deinit> key;
  int rv = gnutls_privkey_init(&key.v);
  if (rv == 0) {
    auto d = datum(pkcs8);
    rv = gnutls_privkey_import_x509_raw(key.v, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  }
  if (rv != 0) return std::unexpected(tls_error(rv));
  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  gnutls_datum_t out{};
  if (gnutls_pubkey_init(&pub.v) != 0 || gnutls_pubkey_import_privkey(pub.v, key.v, 0, 0) != 0 ||
      gnutls_pubkey_export2(pub.v, GNUTLS_X509_FMT_DER, &out) != 0 || out.size == 0)
    return std::unexpected(
        TransportError::bad_certificate("криптопровайдер не выдал SubjectPublicKeyInfo ключа"));
  return take(out);
}

IdentityResult<std::shared_ptr<const TlsEndpointConfig>> build_config(
    const EndpointIdentity& id, bool server, std::shared_ptr<HostKeyObserver> observer,
    std::string_view alpn) {
  const std::string prio = tls_detail::priority_string(id.mode);
  std::shared_ptr<GnutlsCredentials> creds;
  int rv = tls_detail::new_credentials(prio, creds);
  if (rv != 0) return std::unexpected(tls_error(rv));
  if (!tls_detail::offers_initial_suite(creds->priority))
    return std::unexpected(TransportError::no_initial_cipher_suite(false));
  if (!id.chain.empty() && !id.private_key_pkcs8.empty()) {
    auto key = datum(id.private_key_pkcs8);
    auto entry = datum(id.chain.front());
    if (id.mode == TlsCredential::SelfSignedX509)
      rv = gnutls_certificate_set_x509_key_mem2(creds->cred, &entry, &key, GNUTLS_X509_FMT_DER,
                                                nullptr, GNUTLS_PKCS_PLAIN);
    else
      rv = gnutls_certificate_set_rawpk_key_mem(creds->cred, &entry, &key, GNUTLS_X509_FMT_DER,
                                                nullptr, 0, nullptr, 0, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return std::unexpected(tls_error(rv));
  }
  auto cfg = std::make_shared<TlsEndpointConfig>();
  cfg->server = server;
  cfg->mode = id.mode;
  cfg->alpn = std::string(alpn);
  cfg->priority = prio;
  cfg->credentials = std::move(creds);
  cfg->observer = std::move(observer);
  return std::shared_ptr<const TlsEndpointConfig>(std::move(cfg));
}

}  // namespace

std::vector<std::uint8_t> wrap_ed25519_seed(std::span<const std::uint8_t, 32> seed) {
  std::vector<std::uint8_t> out(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end());
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

IdentityResult<EndpointIdentity> generate_self_signed_identity(
    std::span<const std::uint8_t> pkcs8_der, bool x509) {
  EndpointIdentity id;
  id.policy = ClientPolicy::AnyDevice;
  id.private_key_pkcs8.assign(pkcs8_der.begin(), pkcs8_der.end());
  if (x509) {
    auto cert = self_signed_certificate(pkcs8_der);
    if (!cert) return std::unexpected(cert.error());
    auto spki = extract_spki(*cert);
    if (!spki) return std::unexpected(spki.error());
    id.fingerprint = spki_fingerprint(*spki);
    id.chain.push_back(std::move(*cert));
    id.mode = TlsCredential::SelfSignedX509;
  } else {
    auto spki = raw_public_key(pkcs8_der);
    if (!spki) return std::unexpected(spki.error());
    id.fingerprint = spki_fingerprint(*spki);
    id.chain.push_back(std::move(*spki));
    id.mode = TlsCredential::RawPublicKey;
  }
  return id;
}

IdentityResult<std::shared_ptr<const TlsEndpointConfig>> build_quic_crypto_config(
    const EndpointIdentity& identity, std::string_view alpn) {
  return build_config(identity, true, nullptr, alpn);
}

IdentityResult<std::shared_ptr<const TlsEndpointConfig>> build_unpinned_client_config(
    const EndpointIdentity& identity, std::shared_ptr<HostKeyObserver> observer,
    std::string_view alpn) {
  return build_config(identity, false, std::move(observer), alpn);
}

std::optional<SpkiFingerprint> spki_fingerprint_of_cert(const quic::Connection& conn, bool x509) {
  const auto certs = conn.peer_certificates();
  if (certs.empty() || certs.front().empty()) return std::nullopt;
  if (!x509) return spki_fingerprint(certs.front());
  auto spki = extract_spki(certs.front());
  if (!spki) return std::nullopt;
  return spki_fingerprint(*spki);
}

}  // namespace zv::transport
