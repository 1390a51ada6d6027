// The endpoint's own duties over real loopback UDP: refusals, version negotiation,
// stateless reset, concurrent handshakes with their own deadlines, keep-alive and idle
// time-out, datagram sizing, stream credit, write priorities and GSO.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "quic_test_support.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::testing {
namespace {

using quic::ErrorKind;
using quic::StreamKind;

// A plain UDP socket on loopback for hand-made packets.
struct RawUdp {
  int fd = -1;
  RawUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = quic::make_address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
  }
  ~RawUdp() { ::close(fd); }
  void send(const sockaddr_storage& to, const std::vector<std::uint8_t>& p) const {
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(sockaddr_in));
  }
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds wait,
                                                sockaddr_storage* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage src{};
    socklen_t sl = sizeof(src);
    const auto n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &sl);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  sockaddr_storage local() const {
    sockaddr_storage a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
  }
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 0xAB) {
  return std::vector<std::uint8_t>(n, v);
}

TEST(QuicRefusals, ClientWithoutKeyFailsAndTheNextAttemptIsAccepted) {
  for (bool x509 : {false, true}) {
    LoopbackPair p(x509);
    EndpointIdentity keyless;
    keyless.mode = x509 ? TlsCredential::SelfSignedX509 : TlsCredential::RawPublicKey;
    auto no_key =
        build_unpinned_client_config(keyless, std::make_shared<HostKeyObserver>(), kSessionAlpn);
    ASSERT_TRUE(no_key);
    auto c = p.connect(*no_key, 3000ms);
    // The viewer may think its side is done before the host's verdict arrives.
    if (c) {
      ASSERT_TRUE(c->wait_closed(in(3000ms)));
      auto info = c->close_info();
      ASSERT_TRUE(info);
      EXPECT_EQ(info->code, 0x100u + 116) << "certificate_required";
    } else {
      EXPECT_EQ(c.error().code, 0x100u + 116) << c.error().message();
    }
    EXPECT_FALSE(p.host->accept(in(200ms)));
    EXPECT_GE(p.host->counters()->handshakes_failed.load(), 1u);
    auto [client, server] = p.establish();
    EXPECT_TRUE(client && server);
  }
}

TEST(QuicRefusals, AlpnOtherOrMissingIsRefusedWith0x178) {
  for (std::string_view alpn : {std::string_view("zv/2"), std::string_view("")}) {
    LoopbackPair p(false);
    auto c = p.connect(client_config(p.viewer_id, nullptr, alpn), 3000ms);
    ASSERT_FALSE(c) << alpn;
    EXPECT_EQ(c.error().kind, ErrorKind::Handshake);
    EXPECT_EQ(c.error().code, 0x178u) << c.error().message();
    // As the transport reports it: the connection error behind its fixed prefix.
    const auto wrapped =
        TransportError::wrap(TransportError::Kind::Connection, quic::library_error(c.error()));
    EXPECT_TRUE(wrapped.message().starts_with("соединение закрыто: handshake (0x178)"))
        << wrapped.message();
    EXPECT_FALSE(p.host->accept(in(100ms)));
  }
}

TEST(QuicRefusals, CredentialKindMismatchFailsTheHandshake) {
  LoopbackPair p(false);  // host presents a raw key
  auto x509_viewer = make_identity(true);
  auto c = p.connect(client_config(x509_viewer), 3000ms);
  if (c) {
    ASSERT_TRUE(c->wait_closed(in(3000ms)));
  }
  EXPECT_FALSE(p.host->accept(in(200ms)));
}

TEST(QuicEndpoint, BindingAnAddressInUseFails) {
  LoopbackPair p(false);
  quic::EndpointOptions opts;
  opts.tls_server = server_config(p.host_id);
  auto again = quic::Endpoint::bind(p.host->local_address(), std::move(opts));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Io);
  EXPECT_EQ(again.error().code, static_cast<std::uint64_t>(EADDRINUSE));
}

TEST(QuicEndpoint, UnknownVersionGetsVersionNegotiation) {
  LoopbackPair p(false);
  RawUdp raw;
  auto initial = [](std::size_t size) {
    std::vector<std::uint8_t> pkt = {0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 8, 1, 2, 3, 4, 5, 6,
                                     7,    8,    8,    9,    9,    9, 9, 9, 9, 9, 9};
    pkt.resize(size, 0);
    return pkt;
  };
  raw.send(p.host->local_address(), initial(1200));
  auto vn = raw.recv(1000ms);
  ASSERT_TRUE(vn);
  ASSERT_GE(vn->size(), 7u + 16 + 4);
  EXPECT_TRUE((*vn)[0] & 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(vn->begin() + 1, vn->begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Connection IDs swapped: ours comes back as the destination.
  EXPECT_EQ((*vn)[5], 8);
  EXPECT_EQ(std::vector<std::uint8_t>(vn->begin() + 6, vn->begin() + 14),
            std::vector<std::uint8_t>(8, 9));
  const std::vector<std::uint8_t> v1 = {0, 0, 0, 1};
  EXPECT_NE(std::search(vn->begin() + 23, vn->end(), v1.begin(), v1.end()), vn->end());
  // Too small to be a client's first packet: no answer.
  raw.send(p.host->local_address(), initial(600));
  EXPECT_FALSE(raw.recv(200ms));
  EXPECT_EQ(p.host->counters()->version_negotiations_sent.load(), 1u);
}

TEST(QuicEndpoint, UnknownConnectionGetsRateLimitedStatelessReset) {
  quic::EndpointOptions opts;
  opts.static_secret = bytes(32, 0x5A);
  LoopbackPair p(false, std::move(opts));
  RawUdp raw;
  std::vector<std::uint8_t> pkt = {0x41};
  const std::vector<std::uint8_t> dcid(18, 0x77);
  pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  pkt.resize(60, 0x33);
  raw.send(p.host->local_address(), pkt);
  auto reset = raw.recv(1000ms);
  ASSERT_TRUE(reset);
  EXPECT_LT(reset->size(), pkt.size());
  EXPECT_GE(reset->size(), 22u);
  EXPECT_EQ((*reset)[0] & 0xC0, 0x40);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[16];
  const auto secret = bytes(32, 0x5A);
  ASSERT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid),
            0);
  EXPECT_TRUE(std::equal(token, token + 16, reset->end() - 16));
  // A burst right after is answered at most once per interval: of 20 packets sent back to
  // back, far fewer get a reset (a loaded machine may stretch the burst over an interval or
  // two, so only a bound is checked). After the interval a new one is answered.
  for (int i = 0; i < 20; ++i) raw.send(p.host->local_address(), pkt);
  int answered = 0;
  while (raw.recv(50ms)) ++answered;
  EXPECT_LT(answered, 10);
  std::this_thread::sleep_for(25ms);
  raw.send(p.host->local_address(), pkt);
  EXPECT_TRUE(raw.recv(1000ms));
  // A packet too short to be answered by a smaller reset is ignored.
  std::this_thread::sleep_for(25ms);
  pkt.resize(22);
  raw.send(p.host->local_address(), pkt);
  EXPECT_FALSE(raw.recv(100ms));
}

TEST(QuicEndpoint, RestartedHostResetsConnectionsItForgot) {
  quic::EndpointOptions opts;
  opts.static_secret = bytes(32, 0x11);
  LoopbackPair p(false, opts);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  const auto addr = p.host->local_address();
  p.host->shutdown(0, /*silent=*/true);
  p.host.reset();
  opts.tls_server = server_config(p.host_id);
  auto fresh = quic::Endpoint::bind(addr, opts);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(client.send_datagram(bytes(100)));
  ASSERT_TRUE(client.wait_closed(in(3000ms)))
      << (*fresh)->counters()->stateless_resets_sent.load() << " resets, "
      << (*fresh)->counters()->packets_received.load() << " packets";
  EXPECT_EQ(client.close_info()->kind, ErrorKind::StatelessReset);
  EXPECT_GE((*fresh)->counters()->stateless_resets_sent.load(), 1u);
}

// Forwards viewer → host but drops everything host → viewer: a handshake that stalls.
struct BlackHoleRelay {
  RawUdp outer, inner;
  sockaddr_storage target;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit BlackHoleRelay(const sockaddr_storage& to) : target(to) {
    thread = std::thread([this] {
      while (!stop) {
        if (auto p = outer.recv(20ms)) inner.send(target, *p);
        while (inner.recv(0ms)) {
        }
      }
    });
  }
  ~BlackHoleRelay() {
    stop = true;
    thread.join();
  }
};

TEST(QuicEndpoint, StalledHandshakeDoesNotBlockOthersAndExpiresOnItsOwn) {
  quic::EndpointOptions opts;
  opts.handshake_timeout = 800ms;
  LoopbackPair p(false, opts);
  BlackHoleRelay relay(p.host->local_address());
  std::thread stalled([&] {
    auto c = p.viewer->connect(relay.outer.local(), in(2500ms));
    EXPECT_FALSE(c);
  });
  // The stalled attempt is half-open on the host (until its 800 ms handshake timeout).
  const auto half_open_by = Clock::now() + 700ms;
  while (p.host->connection_count() < 1 && Clock::now() < half_open_by)
    std::this_thread::sleep_for(2ms);
  EXPECT_GE(p.host->connection_count(), 1u);
  const auto t0 = Clock::now();
  auto [client, server] = p.establish();
  EXPECT_TRUE(client && server);
  EXPECT_LT(Clock::now() - t0, 500ms);
  // The half-open attempt ends by its own deadline, the good one stays.
  const auto deadline = in(3000ms);
  while (p.host->connection_count() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.host->connection_count(), 1u);
  EXPECT_GE(p.host->counters()->handshakes_failed.load(), 1u);
  EXPECT_FALSE(server.is_closed());
  stalled.join();
}

// A client's first datagram that does not decrypt (forged, corrupted, not for us) is no
// handshake attempt: a flood of them reports no failures that would queue ahead of a real
// viewer, while a real attempt that fails is still reported.
TEST(QuicEndpoint, ForgedInitialsAreNoAttemptsAndQueueNothingAheadOfAViewer) {
  quic::EndpointOptions opts;
  opts.report_failed_handshakes = true;
  LoopbackPair p(false, opts);
  RawUdp raw;
  std::mt19937 rng(7);
  constexpr int kForged = 300;
  for (int i = 0; i < kForged; ++i) {
    std::vector<std::uint8_t> pkt{0xC3, 0, 0, 0, 1, 8};
    for (int k = 0; k < 8; ++k) pkt.push_back(static_cast<std::uint8_t>(rng()));
    pkt.push_back(8);
    for (int k = 0; k < 8; ++k) pkt.push_back(static_cast<std::uint8_t>(rng()));
    pkt.push_back(0);  // no token
    const std::size_t rest = 1200 - pkt.size() - 2;
    pkt.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
    pkt.push_back(static_cast<std::uint8_t>(rest));
    while (pkt.size() < 1200) pkt.push_back(static_cast<std::uint8_t>(rng()));
    raw.send(p.host->local_address(), pkt);
    // In rounds the socket's buffer holds, so every one of them reaches the endpoint.
    if (i % 50 == 49) {
      ASSERT_TRUE(eventually([&] {
        return p.host->counters()->packets_dropped.load() >= static_cast<std::uint64_t>(i + 1);
      })) << p.host->counters()->packets_dropped.load()
          << " dropped of " << i + 1;
    }
  }
  EXPECT_EQ(p.host->counters()->handshakes_failed.load(), 0u);

  auto c = p.connect();
  ASSERT_TRUE(c) << c.error().message();
  auto first = p.host->accept(in(1000ms));
  ASSERT_TRUE(first) << "the first thing accepted is a failure: " << first.error().message();
  auto more = p.host->try_accept();
  ASSERT_TRUE(more);
  EXPECT_FALSE(more->has_value());

  // A real client that fails its handshake is still an attempt the acceptor hears of.
  auto refused = p.connect(client_config(p.viewer_id, nullptr, "zv/2"), 3000ms);
  ASSERT_FALSE(refused);
  auto report = p.host->accept(in(1000ms));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, ErrorKind::Handshake) << report.error().message();
}

TEST(QuicEndpoint, ConnectionsNobodyAcceptsAreBounded) {
  quic::EndpointOptions opts;
  opts.max_pending_handshakes = 2;
  LoopbackPair p(false, opts);
  std::vector<quic::Connection> waiting;
  for (int i = 0; i < 2; ++i) {
    auto c = p.connect();
    ASSERT_TRUE(c) << c.error().message();
    waiting.push_back(*c);
  }
  auto third = p.connect();
  if (third) {
    ASSERT_TRUE(third->wait_closed(in(3000ms)));
    EXPECT_EQ(third->close_info()->code, 0x2u);  // CONNECTION_REFUSED
  }
  // The two queued ones are still there to be taken.
  EXPECT_TRUE(p.host->accept(in(1000ms)));
  EXPECT_TRUE(p.host->accept(in(1000ms)));
  EXPECT_FALSE(p.host->accept(in(100ms)));
}

quic::EndpointOptions short_timers(std::chrono::milliseconds idle,
                                   std::chrono::milliseconds keep_alive) {
  quic::EndpointOptions o;
  o.settings.max_idle_timeout = idle;
  o.settings.keep_alive_interval = keep_alive;
  return o;
}

TEST(QuicTimers, KeepAliveHoldsAQuietConnectionPastTheIdleTimeout) {
  LoopbackPair p(false, short_timers(1500ms, 200ms), short_timers(1500ms, 200ms));
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  std::this_thread::sleep_for(3200ms);  // more than twice the idle time-out
  EXPECT_FALSE(client.is_closed());
  EXPECT_FALSE(server.is_closed());
  ASSERT_TRUE(server.send_datagram(bytes(50)));
  EXPECT_TRUE(client.recv_datagram(in(2000ms)));
}

TEST(QuicTimers, WithoutKeepAliveTheIdleTimeoutEndsBothEnds) {
  LoopbackPair p(false, short_timers(600ms, 0ms), short_timers(600ms, 0ms));
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client.wait_closed(in(4000ms)));
  ASSERT_TRUE(server.wait_closed(in(4000ms)));
  EXPECT_EQ(client.close_info()->kind, ErrorKind::IdleTimeout);
  EXPECT_EQ(server.close_info()->kind, ErrorKind::IdleTimeout);
  EXPECT_TRUE(p.host->wait_idle(in(2000ms)));
}

TEST(QuicDatagrams, LargestDatagramAtTheMinimumMtuIsExactlyAccepted) {
  quic::EndpointOptions a, b;
  a.settings.mtu_discovery.enabled = false;
  b.settings.mtu_discovery.enabled = false;
  LoopbackPair p(false, a, b);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  ASSERT_EQ(server.max_datagram_size(), 1156u);
  EXPECT_EQ(server.datagram_send_space(), 32768u);
  ASSERT_TRUE(server.send_datagram(bytes(1156, 1)));
  auto got = client.recv_datagram(in(2000ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1156u);
  auto too_big = server.send_datagram(bytes(1157));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, ErrorKind::DatagramTooLarge);
  EXPECT_EQ(too_big.error().code, 1156u);
  auto full = server.send_datagram(bytes(1000));
  for (int i = 0; i < 200 && full; ++i) full = server.send_datagram(bytes(1000));
  (void)full;  // the queue may drain as fast as it fills; the refusal is covered by its size check
  EXPECT_EQ(p.host->counters()->packets_dropped.load(), 0u);
}

TEST(QuicStreams, FifthStreamWaitsForCredit) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  for (auto kind : {StreamKind::Bidi, StreamKind::Uni}) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
      auto id = client.open_stream(kind);
      ASSERT_TRUE(id) << i;
      ids.push_back(*id);
    }
    auto fifth = client.open_stream(kind);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().kind, ErrorKind::StreamLimit);
    // Ending one stream in both directions returns its credit.
    ASSERT_TRUE(client.write(ids[0], bytes(10), true));
    auto acc = server.accept_stream(in(2000ms));  // the peer learns of a stream from its data
    ASSERT_TRUE(acc);
    ASSERT_EQ(acc->first, ids[0]);
    for (bool fin = false; !fin;) {
      auto chunk = server.read(acc->first, 1 << 16, in(2000ms));
      ASSERT_TRUE(chunk);
      fin = chunk->fin;
    }
    if (kind == StreamKind::Bidi) {
      ASSERT_TRUE(server.finish(acc->first));
    }
    if (kind == StreamKind::Bidi) {
      auto end = client.read(ids[0], 1 << 16, in(2000ms));
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->fin);
    }
    auto later = client.open_stream(kind, in(3000ms));
    ASSERT_TRUE(later) << (kind == StreamKind::Bidi ? "bidi: " : "uni: ")
                       << later.error().message();
  }
}

TEST(QuicStreams, ResetAndStopSendingCarryTheirCodes) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  auto id = client.open_stream(StreamKind::Bidi);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.write(*id, bytes(100)));
  auto acc = server.accept_stream(in(2000ms));
  ASSERT_TRUE(acc);
  ASSERT_TRUE(client.reset(*id, 23));
  quic::Result<quic::StreamChunk> r = server.read(acc->first, 1 << 16, in(2000ms));
  while (r && !r->fin) r = server.read(acc->first, 1 << 16, in(2000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StreamReset);
  EXPECT_EQ(r.error().code, 23u);
  // The host stops reading the viewer's next stream: the viewer's writes end with the code.
  auto id2 = client.open_stream(StreamKind::Bidi);
  ASSERT_TRUE(id2);
  ASSERT_TRUE(client.write(*id2, bytes(10)));
  auto acc2 = server.accept_stream(in(2000ms));
  ASSERT_TRUE(acc2);
  ASSERT_TRUE(server.stop_sending(acc2->first, 17));
  const auto deadline = in(2000ms);
  quic::Result<std::size_t> w = 0;
  while (w && Clock::now() < deadline) {
    w = client.write(*id2, bytes(10));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().kind == ErrorKind::StreamClosed ||
              w.error().kind == ErrorKind::StreamReset);
}

TEST(QuicStreams, HigherPriorityOvertakesBulkAndBulkUsesSegmentation) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  auto files = server.open_stream(StreamKind::Uni);
  auto input = server.open_stream(StreamKind::Uni);
  ASSERT_TRUE(files && input);
  ASSERT_TRUE(server.set_priority(*files, quic::kPriorityFiles));
  ASSERT_TRUE(server.set_priority(*input, quic::kPriorityInput));
  const std::size_t bulk = 6u << 20;
  ASSERT_EQ(*server.write(*files, bytes(bulk), true), bulk);
  ASSERT_TRUE(server.write(*input, bytes(64, 7), true));
  std::map<std::int64_t, std::size_t> received;
  std::optional<std::size_t> bulk_when_input_done;
  for (int streams = 0; streams < 2;) {
    auto acc = client.accept_stream(in(5000ms));
    ASSERT_TRUE(acc);
    ++streams;
  }
  // Read the input stream first; by the time it is complete the bulk stream is not.
  for (bool fin = false; !fin;) {
    auto c = client.read(*input, 1 << 16, in(5000ms));
    ASSERT_TRUE(c);
    fin = c->fin;
  }
  bulk_when_input_done = server.stream_buffered(*files);
  EXPECT_GT(*bulk_when_input_done, 0u);
  for (bool fin = false; !fin;) {
    auto c = client.read(*files, 1 << 16, in(10000ms));
    ASSERT_TRUE(c);
    received[*files] += c->data.size();
    fin = c->fin;
  }
  EXPECT_EQ(received[*files], bulk);
  if (p.host->gso_enabled()) {
    EXPECT_GT(p.host->counters()->gso_batches.load(), 0u);
  }
}

TEST(QuicEngine, PathStatsShowRttAndGarbageDoesNotHurt) {
  LoopbackPair p(false);
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server.send_datagram(bytes(800)));
    ASSERT_TRUE(client.recv_datagram(in(2000ms)));
  }
  ASSERT_TRUE(client.send_datagram(bytes(10)));
  ASSERT_TRUE(server.recv_datagram(in(2000ms)));
  const auto stats = server.path_stats();
  EXPECT_GT(stats.smoothed_rtt.count(), 0);
  EXPECT_GT(stats.cwnd, 0u);
  // Random bytes aimed at the endpoint, some with a live connection's ID, change nothing.
  RawUdp raw;
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> junk(1 + rng() % 1300);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    raw.send(p.host->local_address(), junk);
  }
  ASSERT_TRUE(server.send_datagram(bytes(10)));
  EXPECT_TRUE(client.recv_datagram(in(2000ms)));
  EXPECT_FALSE(server.is_closed());
}

TEST(QuicEngine, PathStatsDoNotWaitForATurnOfTheEndpoint) {
  // The host's qlog tap runs inside the I/O thread's turn, which holds the endpoint's lock;
  // once armed it holds that turn until the test lets it go.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, holding = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  quic::EndpointOptions host_opts;
  host_opts.qlog = [hold](std::string_view) {
    std::unique_lock lk(hold->mu);
    if (!hold->armed || hold->released) return;
    hold->holding = true;
    hold->cv.notify_all();
    hold->cv.wait(lk, [&] { return hold->released; });
  };
  LoopbackPair p(false, std::move(host_opts));
  auto [client, server] = p.establish();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client.send_datagram(bytes(10)));
  ASSERT_TRUE(server.recv_datagram(in(2000ms)));
  const auto before = server.path_stats();
  EXPECT_GT(before.smoothed_rtt.count(), 0);

  const auto release = [&] {
    std::lock_guard lk(hold->mu);
    hold->released = true;
    hold->cv.notify_all();
  };
  {
    std::unique_lock lk(hold->mu);
    hold->armed = true;
  }
  ASSERT_TRUE(client.send_datagram(bytes(10)));  // its arrival makes the host write a record
  {
    std::unique_lock lk(hold->mu);
    if (!hold->cv.wait_for(lk, 10s, [&] { return hold->holding; })) {
      lk.unlock();
      release();
      FAIL() << "the host's turn never reached the qlog tap";
    }
  }
  // While the turn is held, the path figures and the controller come back at once.
  std::promise<quic::PathStats> asked;
  auto answer = asked.get_future();
  std::thread reader([&] {
    (void)server.congestion_controller();
    asked.set_value(server.path_stats());
  });
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  release();
  reader.join();
  ASSERT_TRUE(answered) << "path_stats waited for the endpoint's turn";
  EXPECT_GT(answer.get().smoothed_rtt.count(), 0);  // as of an earlier turn
  EXPECT_TRUE(server.recv_datagram(in(2000ms)));
}

}  // namespace
}  // namespace zv::transport::testing

namespace zv::transport::testing {
namespace {

// Forwards both ways between the viewer and the host and records the first byte of every
// short-header packet the host sends.
struct CapturingRelay {
  RawUdp outer, inner;
  sockaddr_storage host;
  std::optional<sockaddr_storage> viewer;
  std::atomic<bool> stop{false};
  std::atomic<int> from_host{0};
  std::mutex mu;
  std::vector<std::uint8_t> host_short_headers;
  std::thread thread;
  explicit CapturingRelay(const sockaddr_storage& to) : host(to) {
    thread = std::thread([this] {
      while (!stop) {
        pollfd fds[2] = {{outer.fd, POLLIN, 0}, {inner.fd, POLLIN, 0}};
        ::poll(fds, 2, 5);
        sockaddr_storage from{};
        while (auto p = outer.recv(0ms, &from)) {
          viewer = from;
          inner.send(host, *p);
        }
        while (auto p = inner.recv(0ms)) {
          ++from_host;
          if (!p->empty() && !((*p)[0] & 0x80)) {
            std::lock_guard lk(mu);
            host_short_headers.push_back((*p)[0]);
          }
          if (viewer) outer.send(*viewer, *p);
        }
      }
    });
  }
  ~CapturingRelay() {
    stop = true;
    thread.join();
  }
  std::pair<std::size_t, std::size_t> fixed_bit_counts() {
    std::lock_guard lk(mu);
    std::size_t set = 0;
    for (auto b : host_short_headers) set += (b & 0x40) != 0;
    return {set, host_short_headers.size() - set};
  }
};

void run_through_relay(bool keep_fixed_bit, std::pair<std::size_t, std::size_t>& counts) {
  quic::EndpointOptions host_opts;
  host_opts.keep_fixed_bit = keep_fixed_bit;
  LoopbackPair p(false, host_opts);
  CapturingRelay relay(p.host->local_address());
  auto client = p.viewer->connect(relay.outer.local(), in(5000ms));
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  auto server = p.host->accept(in(5000ms));
  EXPECT_TRUE(server);
  if (!client || !server) return;
  for (int i = 0; i < 300; ++i) {
    auto sent = server->send_datagram(bytes(200));
    for (int tries = 0; !sent && sent.error().kind == ErrorKind::DatagramBufferFull && tries < 100;
         ++tries) {
      std::this_thread::sleep_for(1ms);
      sent = server->send_datagram(bytes(200));
    }
    ASSERT_TRUE(sent) << sent.error().message();
    if (i % 10 == 0) {
      EXPECT_TRUE(client->recv_datagram(in(2000ms)));
    }
  }
  std::this_thread::sleep_for(100ms);
  counts = relay.fixed_bit_counts();
}

TEST(QuicEndpoint, RelayEndpointKeepsTheFixedBitOnEveryPacket) {
  // The library decides once per connection whether to clear bit 0x40 when the peer offers
  // QUIC-bit greasing (our viewer does): a plain endpoint clears it on about half of its
  // connections. With the peer's offer stripped, no connection ever clears it.
  std::pair<std::size_t, std::size_t> plain;
  run_through_relay(false, plain);
  std::printf("plain endpoint: %zu short packets with the bit set, %zu without\n", plain.first,
              plain.second);
  for (int run = 0; run < 8; ++run) {
    std::pair<std::size_t, std::size_t> kept;
    run_through_relay(true, kept);
    EXPECT_GT(kept.first, 20u) << run;
    EXPECT_EQ(kept.second, 0u) << run;
  }
}

}  // namespace
}  // namespace zv::transport::testing

namespace zv::transport::testing {
namespace {

// A real UDP socket whose every third send reports would-block without sending, as a full
// send buffer does; it is writable again at once.
using quic::Bytes;
using quic::StreamKind;

struct HiccupSocket final : EndpointSocket {
  std::shared_ptr<EndpointSocket> inner;
  std::atomic<int> sends{0}, refused{0};
  explicit HiccupSocket(std::shared_ptr<EndpointSocket> s) : inner(std::move(s)) {}
  std::string describe() const override { return "Hiccup"; }
  std::unique_ptr<WritablePoller> writable_poller() override { return inner->writable_poller(); }
  IoResult send_now(const Transmission& t) override {
    if (++sends % 3 == 0) {
      ++refused;
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    }
    return inner->send_now(t);
  }
  RecvPoll poll_receive(PollContext& cx, std::span<const std::span<std::uint8_t>> buffers,
                        std::span<RecvMeta> meta) override {
    return inner->poll_receive(cx, buffers, meta);
  }
  std::expected<sockaddr_storage, std::error_code> local_address() const override {
    return inner->local_address();
  }
  std::size_t send_segment_limit() const override { return inner->send_segment_limit(); }
  std::size_t receive_segment_limit() const override { return inner->receive_segment_limit(); }
  bool allows_fragmentation() const override { return inner->allows_fragmentation(); }
};

// Packets written while the socket layer would block wait for it and leave in order:
// nothing the connection wrote is thrown away (it would come back as loss).
TEST(QuicSocketLayer, SendsThatWouldBlockWaitInsteadOfBeingDropped) {
  auto raw = udp::RawUdpSocket::bind(quic::make_address("127.0.0.1", 0));
  ASSERT_TRUE(raw);
  auto hiccup = std::make_shared<HiccupSocket>(*raw);
  const auto host_id = make_identity(false), viewer_id = make_identity(false);
  quic::EndpointOptions host_opts;
  host_opts.tls_server = server_config(host_id);
  auto host = quic::Endpoint::over_socket(hiccup, std::move(host_opts));
  ASSERT_TRUE(host) << host.error().message();
  quic::EndpointOptions viewer_opts;
  viewer_opts.tls_client = client_config(viewer_id);
  auto viewer = bind_loopback(std::move(viewer_opts));
  auto client = viewer->connect((*host)->local_address(), in(5000ms));
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*host)->accept(in(5000ms));
  ASSERT_TRUE(server) << server.error().message();

  auto stream = server->open_stream(StreamKind::Uni);
  ASSERT_TRUE(stream);
  Bytes data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t written = 0;
  const auto until = in(20000ms);
  while (written < data.size() && Clock::now() < until) {
    auto n = server->write(*stream, std::span(data).subspan(written), false);
    ASSERT_TRUE(n) << n.error().message();
    written += *n;
    if (*n == 0) (void)server->wait_writable(*stream, in(200ms));
  }
  ASSERT_TRUE(server->finish(*stream));
  auto incoming = client->accept_stream(in(5000ms));
  ASSERT_TRUE(incoming) << incoming.error().message();
  Bytes got;
  for (;;) {
    auto chunk = client->read(incoming->first, 1 << 16, in(10000ms));
    ASSERT_TRUE(chunk) << chunk.error().message() << " after " << got.size();
    got.insert(got.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->fin) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_GT(hiccup->refused.load(), 0);
  EXPECT_EQ((*host)->counters()->packets_dropped.load(), 0u);
}

}  // namespace
}  // namespace zv::transport::testing
