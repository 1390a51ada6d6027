#pragma once
// A viewer and a host connected over QUIC on loopback: the host side as the session's tasks
// see it (a SessionConnection), the viewer side driven by the test through the transport's
// own blocking calls, as an in-process client.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "service/connection/session_connection.hpp"
#include "zv/transport/channel/datagram_channel.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service::testing {

using namespace std::chrono_literals;
namespace quic = transport::quic;
using Clock = quic::Clock;

inline transport::EndpointIdentity fresh_identity() {
  std::array<std::uint8_t, 32> seed{};
  std::random_device rd;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
  auto id = transport::generate_self_signed_identity(transport::wrap_ed25519_seed(seed), false);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return *id;
}

inline std::shared_ptr<quic::Endpoint> bind_loopback(quic::EndpointOptions options) {
  auto ep = quic::Endpoint::bind(quic::make_address("127.0.0.1", 0), std::move(options));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message());
  return *ep;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

struct Loopback {
  transport::EndpointIdentity host_id = fresh_identity(), viewer_id = fresh_identity();
  std::shared_ptr<quic::Endpoint> host_endpoint, viewer_endpoint;
  quic::Connection host_quic, viewer_quic;
  transport::TransportConnectionPtr viewer;
  std::optional<SessionConnection> host;

  Loopback() {
    quic::EndpointOptions h;
    h.tls_server = *transport::build_quic_crypto_config(host_id, transport::kSessionAlpn);
    host_endpoint = bind_loopback(std::move(h));
    quic::EndpointOptions v;
    v.tls_client = *transport::build_unpinned_client_config(
        viewer_id, std::make_shared<transport::HostKeyObserver>(), transport::kSessionAlpn);
    viewer_endpoint = bind_loopback(std::move(v));
    auto c = viewer_endpoint->connect(host_endpoint->local_address(), Clock::now() + 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    auto s = host_endpoint->accept(Clock::now() + 5s);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    viewer_quic = *c;
    host_quic = *s;
    host.emplace(transport::new_transport_connection(
        host_quic, false, std::make_shared<transport::TransportCounters>()));
    viewer = transport::new_transport_connection(viewer_quic, true,
                                                 std::make_shared<transport::TransportCounters>());
  }
  ~Loopback() {
    if (viewer_quic) viewer_quic.close();
  }

  // A stream channel the viewer opens (the preamble written).
  transport::StreamChannel open(transport::Channel channel,
                                std::optional<std::uint16_t> tag = std::nullopt) {
    auto s = transport::open_stream_channel(*viewer, channel, tag);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      std::abort();
    }
    return std::move(*s);
  }
  static void send(const transport::StreamChannel& s, std::vector<std::uint8_t> bytes) {
    auto r = transport::send_on_stream_channel(
        s, {transport::MessageKind::Stream, std::make_shared<const quic::Bytes>(std::move(bytes))});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  // A raw stream of the viewer that carries only `bytes` (a preamble of the test's own) and
  // ends.
  void raw_stream(quic::StreamKind kind, std::vector<std::uint8_t> bytes) {
    auto id = viewer_quic.open_stream(kind, Clock::now() + 5s);
    ASSERT_TRUE(id) << id.error().message();
    auto w = viewer_quic.write(*id, bytes, true);
    ASSERT_TRUE(w) << w.error().message();
  }
  // How the viewer saw the connection end: the host's application code and reason.
  std::optional<quic::CloseInfo> closed_by_host(std::chrono::milliseconds limit = 5000ms) {
    (void)viewer_quic.wait_closed(Clock::now() + limit);
    return viewer_quic.close_info();
  }
};

}  // namespace zv::host::service::testing
