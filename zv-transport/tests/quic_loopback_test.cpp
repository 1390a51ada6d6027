// Real QUIC handshakes between two of our endpoints on loopback UDP.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "quic_test_support.hpp"

namespace zv::transport::testing {
namespace {

using quic::ErrorKind;
using quic::StreamKind;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

std::vector<std::uint8_t> read_all(quic::Connection& c, std::int64_t id,
                                   std::chrono::milliseconds timeout = 5000ms) {
  std::vector<std::uint8_t> out;
  const auto deadline = in(timeout);
  for (;;) {
    auto chunk = c.read(id, 65536, deadline);
    if (!chunk) {
      ADD_FAILURE() << "read: " << chunk.error().message();
      return out;
    }
    out.insert(out.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->fin) return out;
  }
}

class Loopback : public ::testing::TestWithParam<bool> {};

TEST_P(Loopback, HandshakeStreamsDatagramsAndExporter) {
  LoopbackPair p(GetParam());
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client.alpn(), "zv/1");
  EXPECT_EQ(server.alpn(), "zv/1");
  EXPECT_EQ(server.peer_uses_raw_public_key(), !GetParam());

  // Both ends see the other's device key.
  ASSERT_TRUE(p.observer->get().has_value());
  EXPECT_EQ(*p.observer->get(), p.host_id.fingerprint);
  EXPECT_EQ(spki_fingerprint_of_cert(server, GetParam()), p.viewer_id.fingerprint);
  EXPECT_EQ(spki_fingerprint_of_cert(client, GetParam()), p.host_id.fingerprint);

  // Keying material agrees on both ends and differs per label.
  const std::vector<std::uint8_t> ctx{1, 2, 3};
  auto a = client.export_keying_material(kPathExporterLabel, ctx, 32);
  auto b = server.export_keying_material(kPathExporterLabel, ctx, 32);
  auto other = server.export_keying_material("EXPORTER-other", ctx, 32);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);

  // Bidirectional stream opened by the viewer: echo through the host.
  auto bidi = client.open_stream(StreamKind::Bidi);
  ASSERT_TRUE(bidi);
  const auto payload = pattern(200'000);
  std::size_t off = 0;
  while (off < payload.size()) {
    auto n = client.write(*bidi, std::span(payload).subspan(off), false);
    ASSERT_TRUE(n);
    off += *n;
    if (off < payload.size()) {
      ASSERT_TRUE(client.wait_writable(*bidi, in(5000ms)));
    }
  }
  ASSERT_TRUE(client.finish(*bidi));
  auto accepted = server.accept_stream(in(5000ms));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->first, *bidi);
  EXPECT_EQ(accepted->second, StreamKind::Bidi);
  auto got = read_all(server, accepted->first);
  EXPECT_EQ(got, payload);
  ASSERT_TRUE(server.write(accepted->first, got, true));
  EXPECT_EQ(read_all(client, *bidi), payload);

  // Unidirectional stream opened by the host.
  auto uni = server.open_stream(StreamKind::Uni);
  ASSERT_TRUE(uni);
  ASSERT_TRUE(server.write(*uni, pattern(5000, 7), true));
  auto in_uni = client.accept_stream(in(5000ms));
  ASSERT_TRUE(in_uni);
  EXPECT_EQ(in_uni->second, StreamKind::Uni);
  EXPECT_EQ(read_all(client, in_uni->first), pattern(5000, 7));
  // The receiver cannot write on it.
  EXPECT_EQ(client.write(in_uni->first, pattern(3)).error().kind, ErrorKind::StreamClosed);

  // Datagrams both ways.
  ASSERT_GE(client.max_datagram_size(), 1156u);
  ASSERT_GE(server.max_datagram_size(), 1156u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(server.send_datagram(pattern(1000, static_cast<std::uint8_t>(i))));
    auto d = client.recv_datagram(in(3000ms));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, pattern(1000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(client.send_datagram(pattern(10, static_cast<std::uint8_t>(i))));
    auto e = server.recv_datagram(in(3000ms));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, pattern(10, static_cast<std::uint8_t>(i)));
  }

  // Closing with an application code reaches the peer.
  client.close(0x17, "bye");
  ASSERT_TRUE(server.wait_closed(in(3000ms)));
  auto info = server.close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, ErrorKind::ApplicationClosed);
  EXPECT_EQ(info->code, 0x17u);
  EXPECT_TRUE(p.host->wait_idle(in(5000ms)));
}

// A datagram queued with an id is reported once it was written into a packet, in the order
// they left; one queued without an id is not.
TEST(LoopbackDatagrams, TrackedDatagramsAreReportedInTheOrderTheyLeft) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  const auto before = quic::Clock::now();
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 20; ++i) {
    const std::uint64_t id = i % 2 == 0 ? 1000 + i : 0;
    ASSERT_TRUE(server.send_datagram(pattern(500 + i, static_cast<std::uint8_t>(i)), id));
    if (id != 0) ids.push_back(id);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.recv_datagram(in(3000ms))) << i;
  std::vector<quic::DatagramDeparture> left;
  server.take_datagram_departures(left);
  const auto after = quic::Clock::now();
  ASSERT_EQ(left.size(), ids.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].id, ids[i]);
    EXPECT_EQ(left[i].size, 500 + (ids[i] - 1000));
    EXPECT_TRUE(left[i].sent);
    EXPECT_GE(left[i].at, before);
    EXPECT_LE(left[i].at, after);
    if (i > 0) {
      EXPECT_GE(left[i].at, left[i - 1].at);
    }
  }
  // Taken once.
  left.clear();
  server.take_datagram_departures(left);
  EXPECT_TRUE(left.empty());
}

// The rows of the session's transport settings that reach the wire, read back from the other
// end: what each side announced as its transport parameters, the initial RTT it started with,
// and a path MTU that discovery keeps between 1200 and 1452 bytes.
TEST(LoopbackSettings, TheAppliedRowsReadBackFromThePeer) {
  const TransportSettings t = make_transport_config();
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  for (const quic::Connection* c : {&client, &server}) {
    SCOPED_TRACE(c->is_server() ? "what the viewer announced" : "what the host announced");
    const auto got = c->peer_transport_params();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->max_idle_timeout, std::chrono::milliseconds(45'000));
    EXPECT_EQ(got->max_streams_bidi, 4u);
    EXPECT_EQ(got->max_streams_uni, 4u);
    EXPECT_EQ(got->max_stream_data_bidi_local, 8u << 20);
    EXPECT_EQ(got->max_stream_data_bidi_remote, 8u << 20);
    EXPECT_EQ(got->max_stream_data_uni, 8u << 20);
    EXPECT_EQ(got->max_data, 64u << 20);
    EXPECT_GT(got->max_datagram_frame_size, 0u);  // datagrams offered
    EXPECT_EQ(got->max_ack_delay, t.ack_frequency.max_ack_delay);
    EXPECT_EQ(got->max_udp_payload_size, t.max_udp_payload);
    EXPECT_EQ(c->initial_rtt(), std::chrono::milliseconds(100));
  }
  // Some traffic, then the path's payload limit as discovery left it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(server.send_datagram(pattern(1000)));
    ASSERT_TRUE(client.recv_datagram(in(3000ms))) << i;
  }
  const auto mtu = server.path_stats().max_udp_payload;
  EXPECT_GE(mtu, 1200u);
  EXPECT_LE(mtu, 1452u);
}

INSTANTIATE_TEST_SUITE_P(Credential, Loopback, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "SelfSignedX509" : "RawPublicKey";
                         });

}  // namespace
}  // namespace zv::transport::testing
