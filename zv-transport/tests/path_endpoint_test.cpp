// The host's endpoint over a path socket (`server_over_relay`), reached by a real loopback
// client through a small fake relay that speaks raw-UDP DATA frames and, once the path is
// switched, from a validated direct address. The client always talks to one address of the
// fake; the host's QUIC only ever sees the virtual peer.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "quic_test_support.hpp"
#include "runtime_support.hpp"
#include "socket_poll.hpp"
#include "zv/transport/channel/async.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/socket.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using testing::in;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTag = 0x5a5a0001;

std::shared_ptr<UdpSocket> bind_loopback_udp() {
  auto s = UdpSocket::bind(ipv4_address(127, 0, 0, 1, 0));
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Client-facing socket C; relay socket R (the host's relay address); direct socket D (the
// peer's direct address as the host sees it).
class FakeRelay {
 public:
  explicit FakeRelay(sockaddr_storage host) : host_(host) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRelay() {
    stop_ = true;
    thread_.join();
  }
  sockaddr_storage client_facing() const { return *c_->local_address(); }
  sockaddr_storage relay_addr() const { return *r_->local_address(); }
  sockaddr_storage direct_addr() const { return *d_->local_address(); }
  void go_direct() { direct_ = true; }

  std::atomic<int> frames_to_host{0}, frames_from_host{0}, direct_to_host{0}, direct_from_host{0},
      closes{0}, foreign{0};
  std::atomic<bool> bad_frame{false};

  // Short-header QUIC packets from the host: how many kept bit 0x40, how many cleared it.
  std::pair<int, int> host_fixed_bits() const {
    std::lock_guard lk(mu_);
    return {fixed_set_, fixed_clear_};
  }

 private:
  void run() {
    Bytes buf(65536);
    std::optional<sockaddr_storage> client;
    while (!stop_) {
      pollfd fds[3] = {{c_->fd(), POLLIN, 0}, {r_->fd(), POLLIN, 0}, {d_->fd(), POLLIN, 0}};
      if (::poll(fds, 3, 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (auto got = c_->recv_from(buf)) {
          client = got->from;
          const std::span<const std::uint8_t> pkt(buf.data(), got->len);
          // Counted before the packet leaves, so a receiver that has it sees it counted.
          if (direct_) {
            ++direct_to_host;
            (void)d_->send_to(pkt, host_);
          } else {
            ++frames_to_host;
            (void)r_->send_to(relay_frame(RelayHeader{2, 0, 0, kTag}, pkt), host_);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        if (auto got = r_->recv_from(buf)) {
          const std::span<const std::uint8_t> f(buf.data(), got->len);
          const auto h = read_relay_header(f);
          if (!h || h->slot != 1 || h->session_tag != kTag) {
            bad_frame = true;
          } else if (h->type == 2 && client) {
            note_host_packet(f.subspan(8));
            (void)c_->send_to(f.subspan(8), *client);
            ++frames_from_host;
          } else if (h->type == 3 && h->flags == 1 && got->len == 9 && f[8] == 0) {
            ++closes;
          } else {
            ++foreign;
          }
        }
      }
      if (fds[2].revents & POLLIN) {
        if (auto got = d_->recv_from(buf); got && client) {
          note_host_packet(std::span<const std::uint8_t>(buf.data(), got->len));
          (void)c_->send_to(std::span<const std::uint8_t>(buf.data(), got->len), *client);
          ++direct_from_host;
        }
      }
    }
  }

  void note_host_packet(std::span<const std::uint8_t> p) {
    if (p.empty() || (p[0] & 0x80)) return;  // long headers always carry the bit
    std::lock_guard lk(mu_);
    ++((p[0] & 0x40) ? fixed_set_ : fixed_clear_);
  }

  sockaddr_storage host_;
  mutable std::mutex mu_;
  int fixed_set_ = 0, fixed_clear_ = 0;
  std::shared_ptr<UdpSocket> c_ = bind_loopback_udp(), r_ = bind_loopback_udp(),
                             d_ = bind_loopback_udp();
  std::atomic<bool> stop_{false}, direct_{false};
  std::thread thread_;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return v;
}

Bytes read_all(quic::Connection& c, std::int64_t id) {
  Bytes out;
  const auto deadline = in(5000ms);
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

// The viewer writes `n` bytes on a new stream; the host reads them and echoes them back.
void echo(quic::Connection& viewer, quic::Connection& host, std::size_t n, std::uint8_t seed) {
  const auto payload = pattern(n, seed);
  auto id = viewer.open_stream(quic::StreamKind::Bidi, in(3000ms));
  ASSERT_TRUE(id);
  std::size_t off = 0;
  while (off < payload.size()) {
    auto w = viewer.write(*id, std::span(payload).subspan(off));
    ASSERT_TRUE(w);
    off += *w;
    if (off < payload.size()) {
      ASSERT_TRUE(viewer.wait_writable(*id, in(5000ms)));
    }
  }
  ASSERT_TRUE(viewer.finish(*id));
  auto s = host.accept_stream(in(5000ms));
  ASSERT_TRUE(s);
  auto got = read_all(host, s->first);
  ASSERT_EQ(got, payload);
  ASSERT_TRUE(host.write(s->first, got, true));
  EXPECT_EQ(read_all(viewer, *id), payload);
}

struct RelayedSession {
  EndpointIdentity host_id = testing::make_identity(false);
  EndpointIdentity viewer_id = testing::make_identity(false);
  std::shared_ptr<SessionIo> io = new_session_io(bind_loopback_udp());
  std::unique_ptr<FakeRelay> relay = std::make_unique<FakeRelay>(*io->current()->local_address());
  std::shared_ptr<RelayState> st =
      new_relay_state(relay->relay_addr(), RelaySlot::Host, kTag, 10'000, true, io);
  std::optional<Endpoint> host;
  std::shared_ptr<quic::Endpoint> viewer;
  quic::Connection vconn;
  TransportConnectionPtr hconn;

  RelayedSession() {
    auto ep = server_over_relay(std::make_shared<PathSocket>(io, st), host_id);
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().message());
    if (!ep) return;
    host = std::move(*ep);
    EXPECT_TRUE(host->over_relay());
    quic::EndpointOptions vo;
    vo.tls_client = testing::client_config(viewer_id);
    viewer = testing::bind_loopback(std::move(vo));
    auto c = viewer->connect(relay->client_facing(), in(5000ms));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    auto a = accept_incoming(*host, in(5000ms));
    EXPECT_TRUE(a && *a) << (a ? "timed out" : a.error().message());
    if (c) vconn = *c;
    if (a && *a) hconn = **a;
  }

  void switch_direct() {
    const auto d = *pack_address(relay->direct_addr());
    st->validated[0].store(d);
    st->direct_enabled.store(true);
    relay->go_direct();
    st->send_slot.store(d);
    st->send_epoch.fetch_add(1);
    st->writable_wake->notify_waiters();
  }
};

TEST(PathEndpoint, QuicThroughRelayFramesThenFromAValidatedDirectAddress) {
  RelayedSession s;
  ASSERT_TRUE(s.vconn && s.hconn);
  EXPECT_TRUE(is_virtual_peer(s.hconn->quic.remote_address()));
  EXPECT_EQ(s.host->local_address().ss_family, AF_INET);

  echo(s.vconn, s.hconn->quic, 60'000, 1);
  EXPECT_GT(s.relay->frames_to_host.load(), 0);
  EXPECT_GT(s.relay->frames_from_host.load(), 0);
  EXPECT_GT(s.st->data_received.load(), 0u);
  EXPECT_GT(s.st->data_sent.load(), 0u);
  EXPECT_EQ(s.st->path_counters.direct_sent.load(), 0u);

  s.switch_direct();
  echo(s.vconn, s.hconn->quic, 60'000, 2);
  // A transmission already under way at the switch may still go through the relay;
  // after that every one goes direct.
  const auto relay_sent = s.st->data_sent.load();
  echo(s.vconn, s.hconn->quic, 20'000, 6);
  EXPECT_GT(s.relay->direct_to_host.load(), 0);
  EXPECT_GT(s.relay->direct_from_host.load(), 0);
  EXPECT_GT(s.st->path_counters.direct_received.load(), 0u);
  EXPECT_GT(s.st->path_counters.direct_sent.load(), 0u);
  EXPECT_EQ(s.st->data_sent.load(), relay_sent);
  EXPECT_TRUE(is_virtual_peer(s.hconn->quic.remote_address()));
  EXPECT_EQ(s.st->path_counters.unvalidated_dropped.load(), 0u);
  EXPECT_FALSE(s.relay->bad_frame.load());

  // The endpoint holds the path socket; ending it sends the relay one CLOSE.
  s.vconn.close();
  s.hconn.reset();
  s.host->close();
  s.host.reset();
  for (int i = 0; i < 100 && s.relay->closes.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.relay->closes.load(), 1);
  EXPECT_EQ(s.st->close_reason.load(), 0);
}

TEST(PathEndpoint, SendPauseAndHeldGateDelayButDoNotBreakTheConnection) {
  RelayedSession s;
  ASSERT_TRUE(s.vconn && s.hconn);
  s.switch_direct();
  echo(s.vconn, s.hconn->quic, 10'000, 3);
  // A send pause after a target switch: QUIC waits it out through the poller.
  s.st->send_resume_ms.store(s.st->now_ms() + 60);
  echo(s.vconn, s.hconn->quic, 30'000, 4);
  EXPECT_EQ(s.st->send_resume_ms.load(), 0u);
  // The io gate held while the path task sends its own packets, then released.
  s.st->io_gate.fetch_or(kGateHeld);
  std::thread release([&] {
    std::this_thread::sleep_for(40ms);
    s.st->io_gate.fetch_and(~kGateHeld);
    s.st->writable_wake->notify_waiters();
  });
  echo(s.vconn, s.hconn->quic, 30'000, 5);
  release.join();
  EXPECT_FALSE(s.hconn->quic.is_closed());
}

TEST(PathEndpoint, EveryPacketOfTheRelayEndpointKeepsTheFixedBit) {
  // The viewer offers QUIC-bit greasing; an endpoint that honoured it would clear bit 0x40
  // on about half of its connections.
  for (int run = 0; run < 6; ++run) {
    RelayedSession s;
    ASSERT_TRUE(s.vconn && s.hconn);
    echo(s.vconn, s.hconn->quic, 20'000, static_cast<std::uint8_t>(run));
    s.switch_direct();
    echo(s.vconn, s.hconn->quic, 20'000, static_cast<std::uint8_t>(run + 1));
    const auto [set, cleared] = s.relay->host_fixed_bits();
    EXPECT_GT(set, 10) << run;
    EXPECT_EQ(cleared, 0) << run;
  }
}

TEST(PathEndpoint, TaskReceivesDatagramsThatCameThroughThePathSocket) {
  RelayedSession s;
  ASSERT_TRUE(s.vconn && s.hconn);
  auto audio = open_datagram_channel(*s.hconn, Channel::Audio);
  ASSERT_TRUE(audio);
  auto waiting = testing::start_task(async_recv_channel_datagram(*audio));
  Bytes datagram(80, 0x33);
  datagram[0] = 0x14;
  for (int i = 0; i < 100 && s.vconn.max_datagram_size() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  const int relayed = s.relay->frames_to_host.load();
  ASSERT_TRUE(s.vconn.send_datagram(datagram));
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->payload, datagram);
  EXPECT_GT(s.relay->frames_to_host.load(), relayed);
  EXPECT_EQ(read(s.host->counters()->channel(Channel::Audio).packets_recv), 1u);
  // The viewer leaves: the waiting task hears of the end of the queue.
  auto end = testing::start_task(async_recv_channel_datagram(*audio));
  s.vconn.close();
  auto closed = end.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), TransportError::Kind::ChannelClosed);
}

TEST(PathEndpoint, FailedRelayEndpointReleasesThePathSocket) {
  auto io = new_session_io(bind_loopback_udp());
  FakeRelay relay(*io->current()->local_address());
  auto st = new_relay_state(relay.relay_addr(), RelaySlot::Host, kTag, 10'000, true, io);
  auto socket = std::make_shared<PathSocket>(io, st);
  std::weak_ptr<PathSocket> watch = socket;
  EndpointIdentity broken = testing::make_identity(false);
  broken.private_key_pkcs8.assign(48, 0x5A);
  auto ep = server_over_relay(std::move(socket), broken);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().kind(), TransportError::Kind::Tls) << ep.error().message();
  EXPECT_TRUE(watch.expired());
  // Releasing it told the relay that the session is over.
  for (int i = 0; i < 200 && relay.closes.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(relay.closes.load(), 1);
}

}  // namespace
}  // namespace zv::transport::path
