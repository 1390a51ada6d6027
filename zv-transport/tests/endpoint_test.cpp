// The host's listening endpoint over real loopback UDP: binding, accepting (and refusing)
// viewers, one counters record for every connection, idle waits, and the end of a
// connection taking its channels' work with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quic_test_support.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using quic::Bytes;
using quic::Clock;
using testing::in;

using testing::eventually;

std::size_t endpoint_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once it holds still for a moment: a writer that released its connection last
// in an earlier test may still be returning.
std::size_t settled_thread_count() {
  std::size_t n = endpoint_thread_count();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t m = endpoint_thread_count();
    if (m == n) return n;
    n = m;
  }
  return n;
}

Bytes audio_datagram(std::uint8_t mark) {
  Bytes b(40, 0);
  b[0] = 0x14;
  b[1] = mark;
  return b;
}

sockaddr_storage loopback_any_port() {
  return quic::make_address("127.0.0.1", 0);
}

struct Host {
  EndpointIdentity id = testing::make_identity(false);
  std::optional<Endpoint> ep;
  Host() {
    auto settings = make_server_settings(id);
    EXPECT_TRUE(settings);
    auto e = Endpoint::server(loopback_any_port(), *settings);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    if (e) ep = std::move(*e);
  }
  TransportConnectionPtr accept() {
    auto c = accept_incoming(*ep, in(5000ms));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c || !*c) {
      ADD_FAILURE() << "no connection accepted";
      return nullptr;
    }
    return **c;
  }
};

struct Viewer {
  EndpointIdentity id = testing::make_identity(false);
  std::shared_ptr<quic::Endpoint> ep;
  Viewer() {
    quic::EndpointOptions o;
    o.tls_client = testing::client_config(id);
    ep = testing::bind_loopback(std::move(o));
  }
  quic::Connection connect(const Host& host) {
    auto c = ep->connect(host.ep->local_address(), in(5000ms));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : quic::Connection{};
  }
};

// One viewer connected to a fresh listening endpoint, both ends of the connection at hand.
struct Session {
  Host host;
  Viewer viewer;
  quic::Connection q;
  TransportConnectionPtr conn;
  Session() {
    if (!host.ep) return;
    q = viewer.connect(host);
    conn = host.accept();
  }
  bool ok() const { return host.ep && q && conn; }
};

TEST(ListeningEndpoint, AddressInUseIsBindAndLeavesNothingOpen) {
  auto taken = udp::RawUdpSocket::bind(loopback_any_port());
  ASSERT_TRUE(taken);
  const auto addr = *(*taken)->local_address();
  auto settings = make_server_settings(testing::make_identity(false));
  ASSERT_TRUE(settings);
  auto refused = Endpoint::server(addr, *settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Bind);
  ASSERT_NE(refused.error().library_error(), nullptr);
  EXPECT_EQ(refused.error().library_error()->code, EADDRINUSE);
  EXPECT_TRUE(refused.error().message().starts_with("не удалось привязать UDP-сокет: "))
      << refused.error().message();
  // Once the address is free again it binds: the failed attempt kept no socket.
  taken->reset();
  auto bound = Endpoint::server(addr, *settings);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(quic::address_port(bound->local_address()), quic::address_port(addr));
  EXPECT_FALSE(bound->over_relay());
}

TEST(ListeningEndpoint, ViewerWithoutKeyFailsInAcceptAndTheNextIsAccepted) {
  Host host;
  ASSERT_TRUE(host.ep);
  Viewer viewer;
  EndpointIdentity keyless;
  auto no_key =
      build_unpinned_client_config(keyless, std::make_shared<HostKeyObserver>(), kSessionAlpn);
  ASSERT_TRUE(no_key);
  auto attempt = viewer.ep->connect(host.ep->local_address(), in(3000ms), *no_key);
  if (attempt) attempt->wait_closed(in(3000ms));
  auto failed = accept_incoming(*host.ep, in(5000ms));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TransportError::Kind::Connection);
  ASSERT_NE(failed.error().library_error(), nullptr);
  EXPECT_EQ(failed.error().library_error()->code, 0x100 + 116)
      << failed.error().message();  // certificate_required

  auto good = viewer.connect(host);
  ASSERT_TRUE(good);
  auto conn = host.accept();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->is_client);
  EXPECT_EQ(conn->quic.alpn(), "zv/1");
  EXPECT_EQ(spki_fingerprint_of_cert(conn->quic, false), viewer.id.fingerprint);
}

TEST(ListeningEndpoint, EveryConnectionCountsIntoTheEndpointsCounters) {
  Host host;
  ASSERT_TRUE(host.ep);
  Viewer v1, v2;
  auto q1 = v1.connect(host);
  auto c1 = host.accept();
  auto q2 = v2.connect(host);
  auto c2 = host.accept();
  ASSERT_TRUE(q1 && q2 && c1 && c2);
  EXPECT_EQ(c1->counters, host.ep->counters());
  EXPECT_EQ(c2->counters, host.ep->counters());
  auto a1 = open_datagram_channel(*c1, Channel::Audio);
  auto a2 = open_datagram_channel(*c2, Channel::Audio);
  auto video1 = open_datagram_channel(*c1, Channel::Video);
  auto video2 = open_datagram_channel(*c2, Channel::Video);
  ASSERT_TRUE(a1 && a2 && video1 && video2);
  ASSERT_TRUE(eventually([&] { return q1.max_datagram_size() > 0 && q2.max_datagram_size() > 0; }));
  for (std::uint8_t i = 0; i < 3; ++i) {
    for (auto* q : {&q1, &q2}) ASSERT_TRUE(q->send_datagram(audio_datagram(i)));
    for (auto* ch : {&*a1, &*a2}) {
      auto got = recv_channel_datagram(*ch, in(5000ms));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->payload[1], i);
    }
  }
  ASSERT_TRUE(eventually(
      [&] { return c1->quic.max_datagram_size() > 0 && c2->quic.max_datagram_size() > 0; }));
  Bytes video(60, 0);
  video[0] = 0x15;
  ASSERT_TRUE(send_channel_datagram(*video1, video));
  ASSERT_TRUE(send_channel_datagram(*video2, video));
  const auto& counters = *host.ep->counters();
  EXPECT_EQ(read(counters.channel(Channel::Audio).packets_recv), 6u);
  EXPECT_EQ(read(counters.channel(Channel::Audio).bytes_recv), 6u * 40);
  EXPECT_EQ(read(counters.channel(Channel::Video).packets_sent), 2u);
}

// Bulk data both ways: the viewer's batches of equal-size packets arrive coalesced at the
// listening socket, and the host's go out in batches through the socket stack.
TEST(ListeningEndpoint, BulkStreamBothWaysThroughTheSocketStack) {
  Session session;
  ASSERT_TRUE(session.ok());
  auto& [host, viewer, q, conn] = session;
  Bytes payload(3u << 20);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  auto send_all = [](quic::Connection& c, std::int64_t id, const Bytes& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto w = c.write(id, std::span(data).subspan(off));
      ASSERT_TRUE(w) << w.error().message();
      off += *w;
      if (off < data.size()) {
        ASSERT_TRUE(c.wait_writable(id, in(10000ms)));
      }
    }
    ASSERT_TRUE(c.finish(id));
  };
  auto read_all = [](quic::Connection& c, std::int64_t id) {
    Bytes out;
    for (;;) {
      auto chunk = c.read(id, 65536, in(20000ms));
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message();
        return out;
      }
      out.insert(out.end(), chunk->data.begin(), chunk->data.end());
      if (chunk->fin) return out;
    }
  };
  auto id = q.open_stream(quic::StreamKind::Bidi, in(3000ms));
  ASSERT_TRUE(id);
  std::thread writer([&] { send_all(q, *id, payload); });
  auto incoming = conn->quic.accept_stream(in(5000ms));
  ASSERT_TRUE(incoming);
  const auto got = read_all(conn->quic, incoming->first);
  writer.join();
  ASSERT_EQ(got, payload);
  std::thread back([&] { send_all(conn->quic, incoming->first, got); });
  EXPECT_EQ(read_all(q, *id), payload);
  back.join();
}

TEST(ListeningEndpoint, IdleOnceTheLastConnectionIsGone) {
  Session session;
  ASSERT_TRUE(session.ok());
  auto& [host, viewer, q, conn] = session;
  auto video = open_datagram_channel(*conn, Channel::Video);
  ASSERT_TRUE(video);
  EXPECT_FALSE(wait_endpoint_idle(*host.ep, in(200ms)));
  auto idle = std::async(std::launch::async, [&] { wait_endpoint_idle(*host.ep); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  // The channel still holds the connection; letting go of both ends it.
  conn.reset();
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(*video); }
  const bool idle_in_time = idle.wait_for(10s) == std::future_status::ready;
  if (!idle_in_time) host.ep->close();  // lets the waiter return
  EXPECT_TRUE(idle_in_time);
  EXPECT_TRUE(wait_endpoint_idle(*host.ep, in(0ms)));
  ASSERT_TRUE(q.wait_closed(in(5000ms)));
  ASSERT_TRUE(q.close_info());
  EXPECT_EQ(q.close_info()->kind, quic::ErrorKind::ApplicationClosed);
  EXPECT_EQ(q.close_info()->code, 0u);
}

TEST(ListeningEndpoint, ClosingEndsAWaitingAccept) {
  Host host;
  ASSERT_TRUE(host.ep);
  auto waiting = std::async(std::launch::async, [&] { return accept_incoming(*host.ep); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  host.ep->close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::EndpointClosed);
}

TEST(ConnectionTasks, ChannelsHaveNoThreadsAndEndWithTheirConnection) {
  Session session;
  ASSERT_TRUE(session.ok());
  auto& [host, viewer, q, conn] = session;
  const std::size_t before = settled_thread_count();
  {
    auto vconn = new_transport_connection(q, true, std::make_shared<TransportCounters>());
    auto video = open_datagram_channel(*conn, Channel::Video);          // host demultiplexer
    auto viewer_video = open_datagram_channel(*vconn, Channel::Video);  // viewer demultiplexer
    auto shape = open_stream_channel(*conn, Channel::CursorShape);      // host writer
    auto control = open_stream_channel(*vconn, Channel::Control);       // viewer writer and reader
    ASSERT_TRUE(video && viewer_video && shape && control);
    auto control_in = accept_stream_channel(*conn, in(5000ms));  // host writer and reader
    ASSERT_TRUE(control_in) << control_in.error().message();
    ASSERT_TRUE(send_on_stream_channel(
        *control, {MessageKind::Stream, std::make_shared<const Bytes>(Bytes{1, 2, 3})}));
    auto got = recv_on_stream_channel(*control_in, in(5000ms));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (Bytes{1, 2, 3}));
    // A stream writer with data still queued and a reader whose queue is not empty.
    ASSERT_TRUE(send_on_stream_channel(
        *shape, {MessageKind::Stream, std::make_shared<const Bytes>(Bytes(64000, 7))}));
    ASSERT_TRUE(send_on_stream_channel(
        *control_in, {MessageKind::Stream, std::make_shared<const Bytes>(Bytes{4})}));
    // No channel has a thread of its own: the engine's events move them.
    EXPECT_EQ(endpoint_thread_count(), before);
    conn.reset();
  }
  // The connection ends once the queued bytes are out (the writer holding them keeps it that
  // long), and no thread comes or goes with it.
  ASSERT_TRUE(q.wait_closed(in(5000ms)));
  EXPECT_EQ(endpoint_thread_count(), before);
}

// The owner may let go of a connection right after queuing its last bytes (a session that
// ends with a final message): they still arrive in full, followed by the stream's end, and
// only then does the connection close.
TEST(ConnectionTasks, BytesQueuedBeforeTheLastHandleGoesAreDelivered) {
  Session session;
  ASSERT_TRUE(session.ok());
  auto& [host, viewer, q, conn] = session;
  auto vconn = new_transport_connection(q, true, std::make_shared<TransportCounters>());
  std::size_t sent = 0;
  {
    auto shape = open_stream_channel(*conn, Channel::CursorShape);
    ASSERT_TRUE(shape);
    for (int i = 0; i < 10; ++i) {
      Bytes chunk(30'000, static_cast<std::uint8_t>(i));
      sent += chunk.size();
      ASSERT_TRUE(send_on_stream_channel(
          *shape, {MessageKind::Stream, std::make_shared<const Bytes>(std::move(chunk))}));
    }
    conn.reset();  // the handle below is the last holder of the host's connection
  }
  auto in_shape = accept_stream_channel(*vconn, in(5000ms));
  ASSERT_TRUE(in_shape) << in_shape.error().message();
  Bytes got;
  for (;;) {
    auto chunk = recv_on_stream_channel(*in_shape, in(10000ms));
    if (!chunk) break;  // the stream ended
    ASSERT_TRUE(*chunk) << "nothing arrived for 10 s after " << got.size() << " bytes";
    got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
  }
  ASSERT_EQ(got.size(), sent);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], static_cast<std::uint8_t>(i / 30'000)) << i;
  EXPECT_TRUE(q.wait_closed(in(10000ms)))
      << "the host's connection closes once its bytes are acknowledged";
}

TEST(ClientEndpoint, ConnectsToTheListeningEndpointAndRefusesATakenAddress) {
  Host host;
  ASSERT_TRUE(host.ep);
  auto client = Endpoint::client(loopback_any_port());
  ASSERT_TRUE(client) << client.error().message();
  const auto viewer_id = testing::make_identity(false);
  auto c =
      (*client)->connect(host.ep->local_address(), in(5000ms), testing::client_config(viewer_id));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(host.accept());
  auto again = Endpoint::client((*client)->local_address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::address_in_use);
}

}  // namespace
}  // namespace zv::transport
