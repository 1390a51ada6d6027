/*
 * Builds a host and a viewer endpoint in one process and connects them over loopback UDP. Each
 * side gets an identity from a device key, the identity becomes a TLS configuration, and that goes
 * into the options its endpoint is bound with. A test constructs the pair, then calls establish
 * for the two ends of one connection. Set-up failures are recorded as gtest expectations.
 */
#pragma once
// Shared set-up of the QUIC tests: device keys, identities, a server and a client
// endpoint on loopback.

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::transport::testing {

using namespace std::chrono_literals;
using quic::Clock;

// The deadline is absolute and fixed at the call, so a loop that reuses one result shares a single
// time budget across its passes.
inline Clock::time_point in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

// Polls `f` every 2 ms until it holds or `limit` passes; its last answer.
inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the limit catches a condition that came true during the final sleep, and
  // means f runs at least once even with a zero limit.
  return f();
}

inline std::vector<std::uint8_t> random_device_key() {
  std::array<std::uint8_t, 32> seed{};
  gnutls_rnd(GNUTLS_RND_RANDOM, seed.data(), seed.size());
  return wrap_ed25519_seed(seed);
}

// The default argument is evaluated on every call, so two calls without a key give two different
// device keys.
inline EndpointIdentity make_identity(bool x509,
                                      const std::vector<std::uint8_t>& key = random_device_key()) {
  auto id = generate_self_signed_identity(key, x509);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  return *id;
}

inline std::shared_ptr<const TlsEndpointConfig> server_config(
    const EndpointIdentity& id, std::string_view alpn = kSessionAlpn) {
  auto c = build_quic_crypto_config(id, alpn);
  EXPECT_TRUE(c.has_value());
  return *c;
}

inline std::shared_ptr<const TlsEndpointConfig> client_config(
    const EndpointIdentity& id, std::shared_ptr<HostKeyObserver> obs = nullptr,
    std::string_view alpn = kSessionAlpn) {
  if (!obs) obs = std::make_shared<HostKeyObserver>();
  auto c = build_unpinned_client_config(id, std::move(obs), alpn);
  EXPECT_TRUE(c.has_value());
  return *c;
}

inline std::shared_ptr<quic::Endpoint> bind_loopback(quic::EndpointOptions opts) {
  // Port 0 lets the system pick a free port, which is why connect asks the host for its local
  // address.
  auto ep = quic::Endpoint::bind(quic::make_address("127.0.0.1", 0), std::move(opts));
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
  return *ep;
}

// A host endpoint and a viewer endpoint over loopback, both with fresh device keys.
struct LoopbackPair {
  bool x509 = false;
  EndpointIdentity host_id, viewer_id;
  std::shared_ptr<quic::Endpoint> host, viewer;
  std::shared_ptr<HostKeyObserver> observer = std::make_shared<HostKeyObserver>();

  // The member initialiser of observer runs before this body, so client_config shares the object
  // that tests later read the host's key from. Any tls_server or tls_client passed in the options
  // is overwritten.
  explicit LoopbackPair(bool use_x509, quic::EndpointOptions host_opts = {},
                        quic::EndpointOptions viewer_opts = {})
      : x509(use_x509), host_id(make_identity(use_x509)), viewer_id(make_identity(use_x509)) {
    host_opts.tls_server = server_config(host_id);
    host = bind_loopback(std::move(host_opts));
    viewer_opts.tls_client = client_config(viewer_id, observer);
    viewer = bind_loopback(std::move(viewer_opts));
  }

  quic::Result<quic::Connection> connect(std::shared_ptr<const TlsEndpointConfig> tls = nullptr,
                                         std::chrono::milliseconds timeout = 5000ms) {
    return viewer->connect(host->local_address(), in(timeout), std::move(tls));
  }

  // Connects and accepts; both sides open.
  std::pair<quic::Connection, quic::Connection> establish() {
    auto c = connect();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    auto s = host->accept(in(5000ms));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    // A failed side comes back as a default Connection, so callers check both before use.
    return {c ? *c : quic::Connection{}, s ? *s : quic::Connection{}};
  }
};

}  // namespace zv::transport::testing
