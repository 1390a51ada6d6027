#include "tls/gnutls_session.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zv::transport {

GnutlsCredentials::~GnutlsCredentials() {
  if (priority) gnutls_priority_deinit(priority);
  if (cred) gnutls_certificate_free_credentials(cred);
}

namespace tls_detail {
namespace {

constexpr const char* kBasePriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD"
    ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1"
    ":-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EdDSA-Ed25519"
    ":+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256"
    ":+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256"
    ":%DISABLE_TLS13_COMPAT_MODE";

// A server with a mandatory ALPN must also refuse a client that offers none at all.
int require_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                      const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

ngtcp2_conn* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  return ref ? ref->conn_ref.get_conn(&ref->conn_ref) : nullptr;
}

// The transport-parameter extension, handled here instead of by the crypto helper so that
// the peer's grease_quic_bit can be taken out.
int tp_recv_stripping_grease(gnutls_session_t session, const unsigned char* data, size_t len) {
  ngtcp2_conn* conn = conn_of(session);
  if (!conn) return GNUTLS_E_INTERNAL_ERROR;
  const auto type = ngtcp2_conn_is_server(conn) ? NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO
                                                : NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS;
  ngtcp2_transport_params params;
  int rv = ngtcp2_decode_transport_params(&params, type, data, len);
  if (rv == 0) {
    params.grease_quic_bit = 0;
    std::uint8_t buf[1024];
    const auto n = ngtcp2_encode_transport_params(buf, sizeof(buf), type, &params);
    rv = n < 0 ? static_cast<int>(n)
               : ngtcp2_conn_decode_remote_transport_params(conn, buf, static_cast<size_t>(n));
  }
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(conn, rv);
    return -1;
  }
  return 0;
}

int tp_send(gnutls_session_t session, gnutls_buffer_t extdata) {
  ngtcp2_conn* conn = conn_of(session);
  if (!conn) return GNUTLS_E_INTERNAL_ERROR;
  std::uint8_t buf[256];
  const auto n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof(buf));
  if (n < 0) return -1;
  if (gnutls_buffer_append_data(extdata, buf, static_cast<size_t>(n)) != 0) return -1;
  return static_cast<int>(n);
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->config) return -1;
  const TlsEndpointConfig& cfg = *ref->config;
  const bool server = cfg.server;
  if (!server && cfg.any_relay_cert) {
    // Any relay certificate passes: under TLS 1.3 the library itself checks the relay's
    // CertificateVerify with the certificate's key and fails the handshake otherwise.
    // Under TLS 1.2 this call comes before the key-exchange signature, refused here.
    if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
      ref->verify_failure = cfg.any_relay_cert->verify_tls12_signature().error();
      return -1;
    }
    return 0;
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (!peers || count == 0) {
    ref->verify_failure = server ? "клиент не предъявил ключ" : "хост не предъявил ключ";
    return -1;
  }
  const auto type = gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS);
  const auto wanted = cfg.mode == TlsCredential::RawPublicKey ? GNUTLS_CRT_RAWPK : GNUTLS_CRT_X509;
  if (type != wanted) {
    ref->verify_failure = "вид ключа пира не совпал с настроенным";
    return -1;
  }
  std::span<const std::uint8_t> entry(peers[0].data, peers[0].size);
  std::span<const std::uint8_t> spki = entry;
  if (cfg.mode == TlsCredential::SelfSignedX509) {
    std::string reason;
    if (!certificate_spki(entry, spki, reason)) {
      ref->verify_failure =
          std::string(server ? "ключ клиента неразбираем: " : "ключ хоста неразбираем: ") +
          "не удалось извлечь SubjectPublicKeyInfo из сертификата: " + reason;
      return -1;
    }
  }
  // The host accepts any viewer key (it learns the fingerprint after the handshake);
  // a client trusts the server's key on first use and records it.
  if (!server && cfg.observer) observe_server_key(*cfg.observer, spki);
  return 0;
}

}  // namespace

std::string priority_string(TlsCredential mode) {
  std::string p = kBasePriority;
  if (mode == TlsCredential::RawPublicKey) p += ":-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
  return p;
}

void install_verifier(gnutls_certificate_credentials_t cred) {
  gnutls_certificate_set_verify_function(cred, verify_peer);
}

int new_credentials(const std::string& priority, std::shared_ptr<GnutlsCredentials>& out) {
  auto creds = std::make_shared<GnutlsCredentials>();
  int rv = gnutls_certificate_allocate_credentials(&creds->cred);
  if (rv != 0) return rv;
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_init(&creds->priority, priority.c_str(), &err_pos)) != 0) return rv;
  install_verifier(creds->cred);
  out = std::move(creds);
  return 0;
}

bool offers_initial_suite(gnutls_priority_t priority) {
  const unsigned* ciphers = nullptr;
  const int n = gnutls_priority_cipher_list(priority, &ciphers);
  for (int i = 0; i < n; ++i)
    if (ciphers[i] == GNUTLS_CIPHER_AES_128_GCM) return true;
  return false;
}

namespace {
int make_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                 gnutls_session_t* out, bool quic, bool keep_fixed_bit);
}

int new_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                gnutls_session_t* out, bool keep_fixed_bit) {
  return make_session(cfg, ref, server_name, out, true, keep_fixed_bit);
}

int new_stream_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                       gnutls_session_t* out) {
  return make_session(cfg, ref, server_name, out, false, false);
}

namespace {
int make_session(const TlsEndpointConfig& cfg, SessionRef* ref, std::string_view server_name,
                 gnutls_session_t* out, bool quic, bool keep_fixed_bit) {
  unsigned flags = (cfg.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (cfg.mode == TlsCredential::RawPublicKey) flags |= GNUTLS_ENABLE_RAWPK;
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, flags);
  if (rv != 0) return rv;
  auto fail = [&](int code) {
    gnutls_deinit(s);
    return code;
  };
  if (!cfg.credentials || !cfg.credentials->cred || !cfg.credentials->priority)
    return fail(GNUTLS_E_INVALID_REQUEST);
  if ((rv = gnutls_priority_set(s, cfg.credentials->priority)) != 0) return fail(rv);
  if (!quic) {
    // TLS over a byte stream: no QUIC hooks.
  } else if (keep_fixed_bit) {
    // Registered first, this handler owns the extension; the crypto helper's own
    // registration of it then fails, after its other hooks are in place.
    rv = gnutls_session_ext_register(
        s, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1, GNUTLS_EXT_TLS,
        tp_recv_stripping_grease, tp_send, nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rv != 0) return fail(rv);
    cfg.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
               : ngtcp2_crypto_gnutls_configure_client_session(s);
  } else {
    rv = cfg.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                    : ngtcp2_crypto_gnutls_configure_client_session(s);
    if (rv != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  }
  gnutls_session_set_ptr(s, ref);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.credentials->cred)) != 0)
    return fail(rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.alpn.data())),
                       static_cast<unsigned>(cfg.alpn.size())};
  if (!cfg.alpn.empty() &&
      (rv = gnutls_alpn_set_protocols(s, &proto, 1, cfg.server ? GNUTLS_ALPN_MANDATORY : 0)) != 0)
    return fail(rv);
  if (cfg.server) {
    if (cfg.require_client_key) {
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      gnutls_certificate_send_x509_rdn_sequence(s, 1);
    }
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn_hook);
  } else if (!server_name.empty()) {
    if ((rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) !=
        0)
      return fail(rv);
  }
  *out = s;
  return 0;
}
}  // namespace

}  // namespace tls_detail

std::shared_ptr<const CryptoProvider> make_crypto_provider() {
  auto p = std::make_shared<CryptoProvider>();
  p->priority = tls_detail::kBasePriority;
  gnutls_priority_t prio = nullptr;
  const char* err_pos = nullptr;
  if (gnutls_priority_init(&prio, p->priority.c_str(), &err_pos) != 0) return p;
  // The library's own reading of the string: what it will offer, in its order.
  auto names = [](int n, const unsigned* ids, auto name_of) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(name_of(ids[i]));
    return out;
  };
  const unsigned* ids = nullptr;
  int n = gnutls_priority_cipher_list(prio, &ids);
  p->cipher_suites = names(
      n, ids, [](unsigned id) { return gnutls_cipher_get_name(gnutls_cipher_algorithm_t(id)); });
  n = gnutls_priority_group_list(prio, &ids);
  p->kx_groups =
      names(n, ids, [](unsigned id) { return gnutls_group_get_name(gnutls_group_t(id)); });
  n = gnutls_priority_sign_list(prio, &ids);
  p->signature_schemes =
      names(n, ids, [](unsigned id) { return gnutls_sign_get_name(gnutls_sign_algorithm_t(id)); });
  gnutls_priority_deinit(prio);
  return p;
}

std::string CryptoProvider::text() const {
  return fmt::format(
      "CryptoProvider {{ cipher_suites: [{}], kx_groups: [{}], signature_schemes: [{}] }}",
      fmt::join(cipher_suites, ", "), fmt::join(kx_groups, ", "),
      fmt::join(signature_schemes, ", "));
}

std::expected<void, std::string> AnyRelayCert::verify_tls12_signature() const {
  return std::unexpected(std::string("TLS 1.2 не поддерживается"));
}

std::string AnyRelayCert::text() const {
  return "AnyRelayCert(" + provider_->text() + ")";
}

}  // namespace zv::transport
