// Relay legs over real loopback QUIC: a relay stand-in (our endpoint with ALPN
// "zv-relay/1", any X.509 certificate, no client key asked) accepts a leg whatever its
// certificate says; a wrong ALPN, a CertificateVerify made with another key, a silent
// relay and too small datagrams each end as their leg error; the leg's packets stay at
// 1252 bytes. TLS 1.2 is tried against gnutls-serv.

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "quic_test_support.hpp"
#include "tls/gnutls_session.hpp"
#include "tls_peer_support.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/relay_leg_config.hpp"
#include "zv/transport/unlimited_controller.hpp"

namespace zv::transport::testing {
namespace {

using quic::ErrorKind;
using Bytes = std::vector<std::uint8_t>;

// ---- certificates a relay might present ----

template <class T, void (*Free)(T)>
struct Owned {
  T v = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (v) Free(v);
  }
};
using PrivKey = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using Cert = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;

Bytes take(gnutls_datum_t& d) {
  Bytes b(d.data, d.data + d.size);
  gnutls_free(d.data);
  return b;
}

void generate(PrivKey& key, gnutls_ecc_curve_t curve) {
  ASSERT_EQ(gnutls_x509_privkey_init(&key.v), 0);
  const auto alg = curve == GNUTLS_ECC_CURVE_ED25519 ? GNUTLS_PK_EDDSA_ED25519 : GNUTLS_PK_ECDSA;
  ASSERT_EQ(gnutls_x509_privkey_generate(key.v, alg, GNUTLS_CURVE_TO_BITS(curve), 0), 0);
}

Bytes pkcs8(const PrivKey& key) {
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key.v, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN, &out),
            0);
  return take(out);
}

void fill(Cert& crt, const PrivKey& key, std::string_view cn, std::int64_t not_before,
          std::int64_t not_after) {
  ASSERT_EQ(gnutls_x509_crt_init(&crt.v), 0);
  const std::uint8_t serial[] = {0x01, 0x23, 0x45};
  ASSERT_EQ(gnutls_x509_crt_set_version(crt.v, 3), 0);
  ASSERT_EQ(gnutls_x509_crt_set_serial(crt.v, serial, sizeof(serial)), 0);
  ASSERT_EQ(gnutls_x509_crt_set_activation_time(crt.v, static_cast<time_t>(not_before)), 0);
  ASSERT_EQ(gnutls_x509_crt_set_expiration_time(crt.v, static_cast<time_t>(not_after)), 0);
  ASSERT_EQ(gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size())),
            0);
  ASSERT_EQ(gnutls_x509_crt_set_key(crt.v, key.v), 0);
}

struct RelayCert {
  const char* what;
  gnutls_ecc_curve_t curve;
  std::string_view cn;
  std::string_view san;  // empty: none
  std::int64_t not_before, not_after;
  bool by_unknown_ca;  // otherwise self-signed
};

struct Credential {
  Bytes cert_der, key_pkcs8;
};

Credential make_cert(const RelayCert& cert) {
  Credential out;
  PrivKey key;
  generate(key, cert.curve);
  Cert crt;
  fill(crt, key, cert.cn, cert.not_before, cert.not_after);
  if (!cert.san.empty()) {
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, cert.san.data(),
                                                   static_cast<unsigned>(cert.san.size()),
                                                   GNUTLS_FSAN_SET),
              0);
  }
  if (cert.by_unknown_ca) {
    PrivKey ca_key;
    generate(ca_key, GNUTLS_ECC_CURVE_SECP256R1);
    Cert ca;
    fill(ca, ca_key, "Nobody's Root", 946684800, 4102444800);
    EXPECT_EQ(gnutls_x509_crt_set_basic_constraints(ca.v, 1, -1), 0);
    EXPECT_EQ(gnutls_x509_crt_sign2(ca.v, ca.v, ca_key.v, GNUTLS_DIG_SHA256, 0), 0);
    EXPECT_EQ(gnutls_x509_crt_sign2(crt.v, ca.v, ca_key.v, GNUTLS_DIG_SHA256, 0), 0);
  } else {
    EXPECT_EQ(gnutls_x509_crt_sign2(crt.v, crt.v, key.v, GNUTLS_DIG_SHA512, 0), 0);
  }
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_DER, &der), 0);
  out.cert_der = take(der);
  out.key_pkcs8 = pkcs8(key);
  return out;
}

const RelayCert kSelfSigned = {
    "self-signed", GNUTLS_ECC_CURVE_SECP256R1, "relay", "", 1767225600, 2082758400, false};

gnutls_datum_t datum(const Bytes& b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// The relay stand-in's TLS side: X.509 certificate, the given ALPN, no client key asked.
// With `signing_key` the relay signs its CertificateVerify with that key instead of the
// certificate's own.
std::shared_ptr<const TlsEndpointConfig> relay_tls(const Credential& cred,
                                                   std::string_view alpn = kRelayAlpn,
                                                   const Bytes* signing_key = nullptr) {
  auto cfg = std::make_shared<TlsEndpointConfig>();
  cfg->server = true;
  cfg->mode = TlsCredential::SelfSignedX509;
  cfg->alpn = std::string(alpn);
  cfg->priority = tls_detail::priority_string(TlsCredential::SelfSignedX509);
  cfg->require_client_key = false;
  EXPECT_EQ(tls_detail::new_credentials(cfg->priority, cfg->credentials), 0);
  if (signing_key)
    gnutls_certificate_set_flags(cfg->credentials->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  auto crt = datum(cred.cert_der);
  auto key = datum(signing_key ? *signing_key : cred.key_pkcs8);
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cfg->credentials->cred, &crt, &key,
                                                 GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
            0);
  return cfg;
}

LegClientConfig leg_config() {
  auto cfg = make_leg_crypto_config();
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
  return *cfg;
}

// A relay stand-in and a leg endpoint on loopback.
struct RelayAndLeg {
  LegClientConfig leg_cfg = leg_config();
  std::shared_ptr<quic::Endpoint> relay, leg;

  explicit RelayAndLeg(std::shared_ptr<const TlsEndpointConfig> relay_side,
                       quic::EndpointOptions relay_opts = {},
                       std::optional<quic::EndpointOptions> leg_opts = std::nullopt) {
    relay_opts.tls_server = std::move(relay_side);
    relay = bind_loopback(std::move(relay_opts));
    leg = bind_loopback(leg_opts ? *leg_opts : leg_endpoint_options(leg_cfg));
  }

  std::expected<quic::Connection, RelayError> open(
      std::chrono::milliseconds wait = 5000ms, std::optional<sockaddr_storage> to = std::nullopt) {
    const auto addr = to.value_or(relay->local_address());
    return finish_leg_connect(leg->connect(addr, in(wait), leg_cfg.tls, "relay.example.net"), addr);
  }
};

// ---- configuration ----

TEST(LegTransportConfig, CarriesTheLegValues) {
  const auto t = build_leg_transport_config();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->max_concurrent_bidi_streams, 0u);
  EXPECT_EQ(t->max_concurrent_uni_streams, 0u);
  EXPECT_EQ(t->max_idle_timeout, 30'000ms);
  EXPECT_EQ(t->keep_alive_interval, 5s);
  EXPECT_EQ(t->initial_rtt, 100ms);
  EXPECT_EQ(t->initial_mtu, 1252);
  EXPECT_EQ(t->min_mtu, 1252);
  EXPECT_FALSE(t->mtu_discovery.enabled);
  EXPECT_EQ(t->ack_frequency.ack_eliciting_threshold, 10u);
  EXPECT_EQ(t->ack_frequency.reordering_threshold, 2u);
  EXPECT_EQ(t->ack_frequency.max_ack_delay, 25ms);
  EXPECT_EQ(t->datagram_receive_buffer, 1'048'576u);
  EXPECT_EQ(t->datagram_send_buffer, 262'144u);
  EXPECT_EQ(t->stream_receive_window, 1'250'000u);
  EXPECT_EQ(t->receive_window, 4'611'686'018'427'387'903u);
  EXPECT_EQ(t->send_window, 10'000'000u);
  EXPECT_EQ(t->crypto_buffer, 16'384u);
  EXPECT_EQ(t->packet_threshold, 3u);
  EXPECT_DOUBLE_EQ(t->time_threshold, 9.0 / 8.0);
  EXPECT_EQ(t->persistent_congestion_threshold, 3u);
  ASSERT_TRUE(t->congestion_controller);
  EXPECT_NE(dynamic_cast<const UnlimitedControllerFactory*>(t->congestion_controller.get()),
            nullptr);
  EXPECT_NE(build_leg_transport_config(), t) << "each leg gets its own shared value";
}

TEST(LegCryptoConfig, TlsSideOfALeg) {
  const auto cfg = leg_config();
  ASSERT_TRUE(cfg.tls && cfg.transport);
  EXPECT_FALSE(cfg.tls->server);
  EXPECT_EQ(cfg.tls->alpn, "zv-relay/1");
  EXPECT_EQ(cfg.tls->mode, TlsCredential::SelfSignedX509);
  EXPECT_FALSE(cfg.tls->observer) << "a relay's key is not recorded";
  ASSERT_TRUE(cfg.tls->any_relay_cert);
  const auto& verifier = *cfg.tls->any_relay_cert;
  // The library's reading of the restricted provider: these suites, groups and schemes, in order.
  const auto& p = *verifier.provider();
  EXPECT_EQ(p.cipher_suites, (std::vector<std::string>{"AES-128-GCM", "CHACHA20-POLY1305"}));
  EXPECT_EQ(p.kx_groups, (std::vector<std::string>{"X25519", "SECP256R1"}));
  const std::vector<std::string> schemes = {"ECDSA-SECP384R1-SHA384",
                                            "ECDSA-SECP256R1-SHA256",
                                            "EdDSA-Ed25519",
                                            "RSA-PSS-RSAE-SHA512",
                                            "RSA-PSS-RSAE-SHA384",
                                            "RSA-PSS-RSAE-SHA256",
                                            "RSA-SHA512",
                                            "RSA-SHA384",
                                            "RSA-SHA256"};
  EXPECT_EQ(verifier.signature_schemes(), schemes);
  EXPECT_EQ(verifier.text(),
            "AnyRelayCert(CryptoProvider { cipher_suites: [AES-128-GCM, CHACHA20-POLY1305], "
            "kx_groups: [X25519, "
            "SECP256R1], signature_schemes: [ECDSA-SECP384R1-SHA384, ECDSA-SECP256R1-SHA256, "
            "EdDSA-Ed25519, "
            "RSA-PSS-RSAE-SHA512, RSA-PSS-RSAE-SHA384, RSA-PSS-RSAE-SHA256, RSA-SHA512, "
            "RSA-SHA384, RSA-SHA256] })");
  const auto tls12 = verifier.verify_tls12_signature();
  ASSERT_FALSE(tls12);
  EXPECT_EQ(tls12.error(), "TLS 1.2 не поддерживается");
  // A fresh provider and verifier for every leg.
  const auto again = leg_config();
  EXPECT_NE(again.tls->any_relay_cert, cfg.tls->any_relay_cert);
  EXPECT_NE(again.tls->any_relay_cert->provider(), verifier.provider());
}

TEST(LegConnectError, OutcomesMapOntoLegErrors) {
  const auto relay = quic::make_address("127.0.0.1", 4433);
  const char* not_responding =
      "relay не отвечает по QUIC (127.0.0.1:4433) — порт закрыт или relay устарел";
  const char* alpn = "relay не поддерживает zv-relay/1 — обновите relay";
  // Plain texts in the table, the error built per case: g++ 12 reads the strings of an
  // array of errors as maybe uninitialized where the array is destroyed.
  struct Case {
    ErrorKind kind;
    std::uint64_t code;
    const char* reason;
    const char* text;
  };
  const Case cases[] = {
      {ErrorKind::TimedOut, 0, "", not_responding},
      {ErrorKind::HandshakeTimeout, 0, "рукопожатие не завершилось вовремя", not_responding},
      {ErrorKind::IdleTimeout, 0, "истёк таймаут простоя", not_responding},
      {ErrorKind::Handshake, 0x178, "ERR_CRYPTO", alpn},
      {ErrorKind::PeerClosed, 0x178, "", alpn},
      // An application code of the same value is no TLS alert.
      {ErrorKind::ApplicationClosed, 0x178, "bye",
       "плечо QUIC до relay: application-closed (0x178): bye"},
      {ErrorKind::Handshake, 0x133, "ERR_CRYPTO",
       "плечо QUIC до relay: handshake (0x133): ERR_CRYPTO"},
      {ErrorKind::StatelessReset, 0, "", "плечо QUIC до relay: stateless-reset"},
  };
  for (const auto& c : cases) {
    const quic::Error error{c.kind, c.code, c.reason};
    EXPECT_EQ(map_leg_error(error, relay).message(), c.text) << error.message();
  }
}

// ---- over loopback ----

TEST(RelayLeg, AnyRelayCertificateIsAccepted) {
  const RelayCert certs[] = {
      {"expired, self-signed, Ed25519", GNUTLS_ECC_CURVE_ED25519, "expired.invalid", "", 946684800,
       978307200, false},
      {"not yet valid, unknown issuer, other name", GNUTLS_ECC_CURVE_SECP256R1, "*.*",
       "somewhere-else.invalid", 4070908800, 4102444800, true},
  };
  for (const auto& cert : certs) {
    SCOPED_TRACE(cert.what);
    const auto cred = make_cert(cert);
    RelayAndLeg p(relay_tls(cred));
    auto leg = p.open();
    ASSERT_TRUE(leg) << leg.error().message();
    EXPECT_EQ(leg->alpn(), "zv-relay/1");
    ASSERT_NE(leg->congestion_controller(), nullptr);
    EXPECT_EQ(leg->congestion_controller()->current_window(), UnlimitedController::kWindow);
    EXPECT_EQ(leg->max_datagram_size(), kLegMinDatagram) << "1252 bytes less the QUIC overhead";
    ASSERT_EQ(leg->peer_certificates().size(), 1u);
    EXPECT_EQ(leg->peer_certificates()[0], cred.cert_der);
    auto at_relay = p.relay->accept(in(5000ms));
    ASSERT_TRUE(at_relay);
    EXPECT_TRUE(at_relay->peer_certificates().empty()) << "a leg presents no certificate";
    // The relay may open no stream on a leg.
    for (auto kind : {quic::StreamKind::Bidi, quic::StreamKind::Uni}) {
      auto refused = at_relay->open_stream(kind);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, ErrorKind::StreamLimit);
    }
    // A relayed datagram of the largest size goes through.
    ASSERT_TRUE(leg->send_datagram(Bytes(kLegMinDatagram, 0x5A)));
    auto got = at_relay->recv_datagram(in(3000ms));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kLegMinDatagram);
  }
}

TEST(RelayLeg, RelayWithAnotherAlpnIsAlpnRefused) {
  RelayAndLeg p(relay_tls(make_cert(kSelfSigned), "zv-relay/2"));
  auto leg = p.open();
  ASSERT_FALSE(leg);
  EXPECT_EQ(leg.error().kind, RelayError::Kind::AlpnRefused);
  EXPECT_EQ(leg.error().message(), "relay не поддерживает zv-relay/1 — обновите relay");
}

TEST(RelayLeg, CertificateVerifyMadeWithAnotherKeyFails) {
  const auto cred = make_cert(kSelfSigned);
  PrivKey other;
  generate(other, GNUTLS_ECC_CURVE_SECP256R1);
  const auto other_key = pkcs8(other);
  RelayAndLeg p(relay_tls(cred, kRelayAlpn, &other_key));
  auto attempt =
      p.leg->connect(p.relay->local_address(), in(5000ms), p.leg_cfg.tls, "relay.example.net");
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().code, 0x100u + GNUTLS_A_DECRYPT_ERROR) << attempt.error().message();
  const auto err = map_leg_error(attempt.error(), p.relay->local_address());
  EXPECT_EQ(err.kind, RelayError::Kind::LegFailed);
  EXPECT_EQ(err.message(), "плечо QUIC до relay: " + attempt.error().message());
  EXPECT_FALSE(p.relay->accept(in(200ms)));
}

TEST(RelayLeg, LargestDatagramBelow1208IsRefusedAndTheLegClosed) {
  struct Case {
    const char* what;
    std::uint64_t relay_datagram_buffer;  // the relay's datagram receive buffer, its frame limit
    std::uint16_t relay_max_udp_payload;
    std::size_t max_datagram;
    bool accepted;
  };
  const Case cases[] = {
      {"no datagram support", 0, 1472, 0, false},
      {"frames for 1207-byte datagrams", 1210, 1472, 1207, false},
      {"frames for 1208-byte datagrams", 1211, 1472, 1208, true},
      {"packets of at most 1251 bytes", 2u << 20, 1251, 1207, false},
      {"ordinary relay", 2u << 20, 1472, 1208, true},
  };
  const auto cred = make_cert(kSelfSigned);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quic::EndpointOptions relay_opts;
    relay_opts.settings.datagram_receive_buffer = c.relay_datagram_buffer;
    relay_opts.settings.max_udp_payload = c.relay_max_udp_payload;
    RelayAndLeg p(relay_tls(cred), relay_opts);
    auto leg = p.open();
    auto at_relay = p.relay->accept(in(5000ms));
    ASSERT_TRUE(at_relay);
    if (c.accepted) {
      ASSERT_TRUE(leg) << leg.error().message();
      EXPECT_EQ(leg->max_datagram_size(), c.max_datagram);
      EXPECT_FALSE(at_relay->is_closed());
      continue;
    }
    ASSERT_FALSE(leg);
    EXPECT_EQ(leg.error().kind, RelayError::Kind::DatagramsTooSmall);
    EXPECT_EQ(leg.error().message(),
              fmt::format("relay ограничил датаграммы QUIC до {} байт — нужно не меньше 1208",
                          c.max_datagram));
    // The leg was closed with application code 0 and no reason.
    ASSERT_TRUE(at_relay->wait_closed(in(3000ms)));
    const auto info = at_relay->close_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, ErrorKind::ApplicationClosed);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "");
  }
}

// A UDP socket that takes every packet and answers none.
struct SilentUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  SilentUdp() {
    auto a = quic::make_address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    socklen_t l = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  }
  ~SilentUdp() { ::close(fd); }
};

TEST(RelayLeg, SilentRelayIsNotResponding) {
  SilentUdp silent;
  RelayAndLeg p(relay_tls(make_cert(kSelfSigned)));
  auto leg = p.open(1500ms, silent.addr);  // the leg opener's handshake limit
  ASSERT_FALSE(leg);
  EXPECT_EQ(leg.error().kind, RelayError::Kind::Unanswered);
  EXPECT_EQ(leg.error().message(),
            fmt::format("relay не отвечает по QUIC (127.0.0.1:{}) — порт закрыт или relay устарел",
                        quic::address_port(silent.addr)));
}

// Forwards UDP between one client and a server and records the largest payload the client
// sent.
struct MeasuringProxy {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage server{}, local{};
  std::atomic<std::size_t> largest_from_client{0}, packets_from_client{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit MeasuringProxy(const sockaddr_storage& to) : server(to) {
    auto a = quic::make_address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    socklen_t l = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
    thread = std::thread([this] { run(); });
  }
  ~MeasuringProxy() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  static bool same(const sockaddr_storage& a, const sockaddr_storage& b) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  void run() {
    Bytes buf(65536);
    sockaddr_storage client{};
    while (!stop) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof(from);
      const auto n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      const auto len = static_cast<std::size_t>(n);
      if (same(from, server)) {
        ::sendto(fd, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&client),
                 sizeof(sockaddr_in));
        continue;
      }
      client = from;
      packets_from_client.fetch_add(1);
      if (len > largest_from_client.load()) largest_from_client.store(len);
      ::sendto(fd, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof(sockaddr_in));
    }
  }
};

// Bulk traffic both ways on a leg-opened stream, and full-size datagrams from the leg.
void exchange(quic::Connection& leg, quic::Connection& relay) {
  constexpr std::size_t kBulk = 300'000;
  auto id = leg.open_stream(quic::StreamKind::Bidi);
  ASSERT_TRUE(id) << id.error().message();
  const Bytes bulk(kBulk, 0x42);
  ASSERT_EQ(leg.write(*id, bulk, true).value_or(0), kBulk);
  for (int i = 0; i < 20; ++i) (void)leg.send_datagram(Bytes(leg.max_datagram_size(), 0x17));
  auto accepted = relay.accept_stream(in(5000ms));
  ASSERT_TRUE(accepted);
  std::size_t got = 0;
  for (bool fin = false; !fin;) {
    auto chunk = relay.read(accepted->first, 1 << 16, in(10000ms));
    ASSERT_TRUE(chunk) << chunk.error().message();
    got += chunk->data.size();
    fin = chunk->fin;
  }
  EXPECT_EQ(got, kBulk);
  ASSERT_EQ(relay.write(accepted->first, bulk, true).value_or(0), kBulk);
  got = 0;
  for (bool fin = false; !fin;) {
    auto chunk = leg.read(*id, 1 << 16, in(10000ms));
    ASSERT_TRUE(chunk) << chunk.error().message();
    got += chunk->data.size();
    fin = chunk->fin;
  }
  EXPECT_EQ(got, kBulk);
}

TEST(RelayLeg, PacketsNeverExceed1252BytesAndTheMtuIsNotProbed) {
  const auto cred = make_cert(kSelfSigned);
  // The leg's own settings, and for comparison the session's (discovery on, up to 1452).
  for (bool leg_settings : {true, false}) {
    SCOPED_TRACE(leg_settings ? "leg settings" : "session settings");
    auto leg_opts = leg_endpoint_options(leg_config());
    if (!leg_settings) leg_opts.settings = make_transport_config();
    RelayAndLeg p(relay_tls(cred), {}, std::move(leg_opts));
    MeasuringProxy proxy(p.relay->local_address());
    auto leg = p.leg->connect(proxy.local, in(5000ms), p.leg_cfg.tls, "relay.example.net");
    ASSERT_TRUE(leg) << leg.error().message();
    auto at_relay = p.relay->accept(in(5000ms));
    ASSERT_TRUE(at_relay);
    exchange(*leg, *at_relay);
    std::this_thread::sleep_for(500ms);  // time for path-MTU probes, had they been on
    if (leg_settings) {
      EXPECT_EQ(proxy.largest_from_client.load(), kLegMtu) << "full packets, never larger";
    } else {
      EXPECT_GT(proxy.largest_from_client.load(), kLegMtu)
          << "the measurement sees a probing endpoint";
    }
  }
}

// ---- TLS 1.2 against gnutls-serv ----

class RelayLegTls12 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("gnutls-serv")) GTEST_SKIP() << "gnutls-bin missing: run scripts/setup";
  }
  zv::testing::TempDir dir;
};

TEST_F(RelayLegTls12, ATls12RelayGetsNoHandshake) {
  const auto cred = make_cert(kSelfSigned);
  write_pem(dir / "relay.crt", "CERTIFICATE", cred.cert_der);
  write_pem(dir / "relay.key", "PRIVATE KEY", cred.key_pkcs8);
  const auto port = free_tcp_port();
  Child serv({"gnutls-serv", "--x509certfile", (dir / "relay.crt").string(), "--x509keyfile",
              (dir / "relay.key").string(), "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "-p",
              std::to_string(port)},
             dir / "serv.log");
  ASSERT_GT(serv.pid, 0);
  const auto leg = leg_config();

  // The leg's own configuration offers TLS 1.3 only: no common version.
  int fd = connect_tcp(port, 5000ms);
  ASSERT_GE(fd, 0) << "gnutls-serv did not start";
  std::string refusal;
  EXPECT_NE(handshake(*leg.tls, fd, nullptr, &refusal), 0);
  ::close(fd);
  EXPECT_EQ(refusal, "") << "the verifier is never reached";

  // Should a TLS 1.2 handshake get as far as the verifier, it is refused there.
  TlsEndpointConfig relaxed = *leg.tls;
  ASSERT_EQ(tls_detail::new_credentials("NORMAL:-VERS-ALL:+VERS-TLS1.2", relaxed.credentials), 0);
  fd = connect_tcp(port, 5000ms);
  ASSERT_GE(fd, 0);
  EXPECT_NE(handshake(relaxed, fd, nullptr, &refusal), 0);
  ::close(fd);
  EXPECT_EQ(refusal, "TLS 1.2 не поддерживается");
}

}  // namespace
}  // namespace zv::transport::testing
