// The host's relay binding against zv-relay-test, a relay of our own on loopback: BIND over
// a QUIC leg and over raw UDP, the refusals and silences of the relay, QUIC sessions
// through two bound path sockets, REBIND after a socket renewal, and the accounting of legs
// that the relay closes unbound.

#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "quic_test_support.hpp"
#include "relay_test_support.hpp"
#include "runtime_support.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/netns_star.hpp"
#include "zv/testing/worker_log.hpp"
#include "zv/testing/xvfb.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_select.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/relay_bind.hpp"
#include "zv/transport/path/relay_link.hpp"

namespace zv::transport::path::relay_bind_tests {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::in;
using Bytes = std::vector<std::uint8_t>;
using relaytest::Relay;

identity::DeviceIdentity new_identity() {
  std::array<std::uint8_t, 32> seed{};
  gnutls_rnd(GNUTLS_RND_RANDOM, seed.data(), seed.size());
  return identity::DeviceIdentity("/nonexistent/key", identity::Seed(seed));
}

RelaySigner signer_of(const identity::DeviceIdentity& id) {
  return
      [&id](std::span<const std::uint8_t> b) { return identity::sign_with_device_key(id, {}, b); };
}

std::shared_ptr<UdpSocket> loopback_udp(const sockaddr_storage& at = ipv4_address(127, 0, 0, 1,
                                                                                  0)) {
  auto s = UdpSocket::bind(at);
  EXPECT_TRUE(s.has_value());
  return *s;
}

PendingSessionSocket ready(std::shared_ptr<UdpSocket> s) {
  co_return s;
}

std::array<std::uint8_t, 16> session_id() {
  std::array<std::uint8_t, 16> id{};
  gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  return id;
}

enum class Route { Leg, Udp };

// One side of a relayed session: its device key and the bind of its slot.
struct Side {
  identity::DeviceIdentity id = new_identity();
  std::shared_ptr<UdpSocket> sock;
  explicit Side(const sockaddr_storage& at = ipv4_address(127, 0, 0, 1, 0))
      : sock(loopback_udp(at)) {}

  // On the tests' run time, or on `rt`.
  BindResult bind(Relay& relay, const std::array<std::uint8_t, 16>& sid, RelaySlot slot,
                  Route route,
                  std::optional<std::array<std::uint8_t, kTicketSize>> ticket = std::nullopt,
                  runtime::Runtime* rt = nullptr) {
    const auto t = ticket.value_or(relay.ticket(sid, slot, id.public_key()));
    const auto body = make_bind_body(t, id.public_key(), signer_of(id));
    const LegConfig cfg{relay.quic_port.value_or(relay.udp), "relay.test"};
    auto task = route == Route::Udp ? bind_relay_over_udp(relay.udp, ready(sock), body, slot)
                                    : start_relay_bind(cfg, ready(sock), body, slot);
    if (rt) return runtime::block_on(*rt, std::move(task));
    return testing::start_task(std::move(task)).get();
  }
};

// ---- the messages ----

TEST(RelayMessages, BindAndRebindLayout) {
  const auto id = new_identity();
  std::array<std::uint8_t, kTicketSize> ticket{};
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(i);
  const auto body = make_bind_body(ticket, id.public_key(), signer_of(id));
  const auto f = bind_frame(body, RelaySlot::Host);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{0xA1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 96), Bytes(ticket.begin(), ticket.end()));
  EXPECT_EQ(Bytes(f.begin() + 96, f.begin() + 128),
            Bytes(id.public_key().begin(), id.public_key().end()));
  const auto signed_bytes = bind_signed_bytes(ticket);
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 16), "zv-relay/bind/v1");
  const auto sig = identity::sign_with_device_key(id, {}, signed_bytes);
  EXPECT_EQ(Bytes(f.begin() + 128, f.end()), Bytes(sig.begin(), sig.end()));

  std::array<std::uint8_t, 16> key{};
  key.fill(0x77);
  const auto a = rebind_frame(key, id.public_key(), RelaySlot::Host, 0x01020304, 1, signer_of(id));
  const auto b = rebind_frame(key, id.public_key(), RelaySlot::Host, 0x01020304, 2, signer_of(id));
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0xA1, 6, 1, 0, 4, 3, 2, 1}));
  EXPECT_EQ(a[40], 1);
  EXPECT_EQ(b[40], 2);
  EXPECT_NE(Bytes(a.begin() + 48, a.end()), Bytes(b.begin() + 48, b.end()));
  const auto s = rebind_signed_bytes(key, RelaySlot::Host, 0x01020304, 1);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 18), "zv-relay/rebind/v1");
  EXPECT_EQ(Bytes(s.begin() + 34, s.end()), (Bytes{1, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RelayMessages, BindAnswers) {
  auto ack = [](std::uint8_t slot, std::uint32_t tag, std::uint32_t body_tag,
                std::size_t extra = 0) {
    Bytes f = relay_frame(RelayHeader{1, slot, 0, tag}, {});
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(body_tag >> (8 * i)));
    f.push_back(1);
    for (std::uint8_t b : {0x10, 0x27, 0, 0}) f.push_back(b);
    f.resize(f.size() + extra);
    return f;
  };
  const auto good = read_bind_ack(ack(1, 0xAB, 0xAB), RelaySlot::Host);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->session_tag, 0xABu);
  EXPECT_TRUE(good->peer_bound);
  EXPECT_EQ(good->max_kbps, 10'000u);
  EXPECT_FALSE(read_bind_ack(ack(1, 0xAB, 0xAC), RelaySlot::Host)) << "body tag differs";
  EXPECT_FALSE(read_bind_ack(ack(0, 0xAB, 0xAB), RelaySlot::Host)) << "another slot";
  EXPECT_FALSE(read_bind_ack(ack(1, 0xAB, 0xAB, 1), RelaySlot::Host)) << "18 bytes";

  struct Row {
    Bytes frame;
    std::optional<std::uint8_t> reason;
  } rows[] = {
      {relay_frame(RelayHeader{3, 1, 0, 0}, {}), 0},
      {relay_frame(RelayHeader{3, 1, 0, 0}, Bytes{4}), 4},
      {relay_frame(RelayHeader{3, 1, 0, 0}, Bytes{200}), 255},
      {relay_frame(RelayHeader{3, 1, 0, 7}, Bytes{4}), std::nullopt},  // a session's CLOSE
      {relay_frame(RelayHeader{2, 1, 0, 0}, Bytes{4}), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(read_bind_refusal(r.frame), r.reason);
  EXPECT_EQ(RelayError::rejected(close_reason_from_byte(4)).message(),
            "relay отверг BIND: SlotTaken");
}

// ---- against the relay ----

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

Bytes read_all(quic::Connection& c, std::int64_t id) {
  Bytes out;
  const auto deadline = in(10s);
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

void echo(quic::Connection& client, quic::Connection& host, std::size_t n, std::uint8_t seed) {
  const auto payload = pattern(n, seed);
  auto id = client.open_stream(quic::StreamKind::Bidi, in(5s));
  ASSERT_TRUE(id);
  std::size_t off = 0;
  while (off < payload.size()) {
    auto w = client.write(*id, std::span(payload).subspan(off));
    ASSERT_TRUE(w);
    off += *w;
    if (off < payload.size()) {
      ASSERT_TRUE(client.wait_writable(*id, in(10s)));
    }
  }
  ASSERT_TRUE(client.finish(*id));
  auto s = host.accept_stream(in(10s));
  ASSERT_TRUE(s);
  auto got = read_all(host, s->first);
  ASSERT_EQ(got, payload);
  ASSERT_TRUE(host.write(s->first, got, true));
  EXPECT_EQ(read_all(client, *id), payload);
}

// A session between a Host-role and a Client-role path socket bound at one relay: the host's
// endpoint listens over its socket, the client's connects over its own to the virtual peer.
struct RelayedPair {
  EndpointIdentity host_tls = testing::make_identity(false);
  EndpointIdentity client_tls = testing::make_identity(false);
  std::shared_ptr<PathSocket> host_sock, client_sock;
  std::optional<Endpoint> host;
  std::shared_ptr<quic::Endpoint> client;
  quic::Connection cconn;
  TransportConnectionPtr hconn;

  void start(std::shared_ptr<PathSocket> h, std::shared_ptr<PathSocket> c) {
    host_sock = h;
    client_sock = c;
    auto ep = server_over_relay(h, host_tls);
    ASSERT_TRUE(ep) << ep.error().message();
    host = std::move(*ep);
    quic::EndpointOptions opts;
    opts.tls_client = testing::client_config(client_tls);
    opts.keep_fixed_bit = true;
    auto cep = quic::Endpoint::over_socket(c, std::move(opts));
    ASSERT_TRUE(cep) << cep.error().message();
    client = *cep;
    auto conn = client->connect(virtual_peer(), in(10s));
    ASSERT_TRUE(conn) << conn.error().message();
    cconn = *conn;
    auto a = accept_incoming(*host, in(10s));
    ASSERT_TRUE(a && *a);
    hconn = **a;
  }
};

struct RouteCase {
  const char* what;
  Route host, client;
};

TEST(RelayBind, BothSlotsBindAndQuicRunsThroughThem) {
  const RouteCase cases[] = {
      {"both over QUIC legs", Route::Leg, Route::Leg},
      {"both over raw UDP", Route::Udp, Route::Udp},
      {"host over a leg, client over raw UDP", Route::Leg, Route::Udp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay;
    NEED_RELAY(relay);
    const auto sid = session_id();
    Side host, client;
    auto h = host.bind(relay, sid, RelaySlot::Host, c.host);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_FALSE((*h)->state()->peer_bound.load());
    EXPECT_EQ((*h)->state()->leg != nullptr, c.host == Route::Leg);
    auto v = client.bind(relay, sid, RelaySlot::Initiator, c.client);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE((*v)->state()->peer_bound.load());
    EXPECT_EQ((*h)->state()->session_tag, (*v)->state()->session_tag);
    EXPECT_NE((*h)->state()->session_tag, 0u);
    RelayedPair pair;
    pair.start(*h, *v);
    ASSERT_TRUE(pair.cconn && pair.hconn);
    // The relay's second BIND_ACK tells the host that its peer is bound.
    EXPECT_TRUE(eventually([&] { return (*h)->state()->peer_bound.load(); }));
    echo(pair.cconn, pair.hconn->quic, 200'000, 1);
    EXPECT_GT((*h)->state()->data_received.load(), 0u);
    EXPECT_GT((*v)->state()->data_sent.load(), 0u);
    // Full-size packets crossed the relay both ways: 1200-byte QUIC packets in 1208-byte
    // frames (over a leg, as 1208-byte QUIC datagrams).
    EXPECT_TRUE(relay.event("data-first slot=1"));
    EXPECT_TRUE(relay.event("data-first slot=0") ||
                std::any_of(relay.seen.begin(), relay.seen.end(), [](const std::string& l) {
                  return l.rfind("data-first slot=0", 0) == 0;
                }));
    const auto largest = [&](int slot) {
      std::size_t n = 0;
      const std::regex re("data-(first|max) slot=" + std::to_string(slot) + " len=(\\d+)");
      for (const auto& l : relay.seen) {
        std::smatch m;
        if (std::regex_search(l, m, re)) n = std::max<std::size_t>(n, std::stoul(m[2]));
      }
      return n;
    };
    EXPECT_TRUE(eventually(
        [&] {
          relay.event("data-max", 50ms);
          return largest(0) >= 1200 && largest(1) >= 1200;
        },
        5s))
        << largest(0) << " " << largest(1);
    pair.cconn.close();
  }
}

TEST(RelayBind, RefusalsAreRejectedWithTheirReason) {
  Relay relay;
  NEED_RELAY(relay);
  std::vector<std::shared_ptr<PathSocket>> kept;
  struct Case {
    const char* what;
    std::function<void(Side&, Side&, const std::array<std::uint8_t, 16>&,
                       std::optional<std::array<std::uint8_t, kTicketSize>>&)>
        prepare;
    const char* text;
  };
  const Case cases[] = {
      {"a ticket with a broken MAC",
       [&](Side& s, Side&, const auto& sid, auto& t) {
         t = relay.ticket(sid, RelaySlot::Host, s.id.public_key());
         (*t)[60] ^= 1;
       },
       "relay отверг BIND: BadTicket"},
      {"an expired ticket",
       [&](Side& s, Side&, const auto& sid, auto& t) {
         t = relay.ticket(sid, RelaySlot::Host, s.id.public_key(), -10);
       },
       "relay отверг BIND: Expired"},
      {"a ticket of another holder",
       [&](Side&, Side& other, const auto& sid, auto& t) {
         t = relay.ticket(sid, RelaySlot::Host, other.id.public_key());
       },
       "relay отверг BIND: BadIdentity"},
      {"a slot another socket holds",
       [&](Side&, Side& other, const auto& sid, auto&) {
         auto held = other.bind(relay, sid, RelaySlot::Host, Route::Udp);
         ASSERT_TRUE(held);
         kept.push_back(*held);  // its socket's end would free the slot
       },
       "relay отверг BIND: SlotTaken"},
      {"a relay that refuses everything",
       [&](Side&, Side&, const auto&, auto&) { relay.control("refuse Quota"); },
       "relay отверг BIND: Quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Route route : {Route::Udp, Route::Leg}) {
      Side side, other;
      const auto sid = session_id();
      std::optional<std::array<std::uint8_t, kTicketSize>> ticket;
      c.prepare(side, other, sid, ticket);
      const auto r = side.bind(relay, sid, RelaySlot::Host, route, ticket);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, RelayError::Kind::Rejected);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(RelayBind, UnansweredBindsAndUnreachableLegs) {
  {
    SCOPED_TRACE("every BIND_ACK dropped");
    Relay relay({"-drop-acks", "10"});
    NEED_RELAY(relay);
    for (const Route route : {Route::Udp, Route::Leg}) {
      Side side;
      const auto start = std::chrono::steady_clock::now();
      const auto r = side.bind(relay, session_id(), RelaySlot::Host, route);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "relay не ответил на BIND за 5 попыток");
      EXPECT_GE(took, 1900ms) << "five attempts of 400 ms";
      relay.control("drop-acks 10");
    }
  }
  {
    SCOPED_TRACE("no QUIC port: nothing answers the leg");
    Relay relay({"-no-quic"});
    NEED_RELAY(relay);
    Side side;
    const auto start = std::chrono::steady_clock::now();
    const auto r = side.bind(relay, session_id(), RelaySlot::Host, Route::Leg);  // to the UDP port
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RelayError::Kind::Unanswered) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(r.error().message(), "relay не отвечает по QUIC (" + socket_address_text(relay.udp) +
                                       ") — порт закрыт или relay устарел");
  }
  {
    SCOPED_TRACE("a relay with another protocol");
    Relay relay({"-alpn", "zv-relay/2"});
    NEED_RELAY(relay);
    Side side;
    const auto r = side.bind(relay, session_id(), RelaySlot::Host, Route::Leg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RelayError::Kind::AlpnRefused) << r.error().message();
  }
}

TEST(RelayLegs, UnboundClosuresPauseReopeningUntilABindAck) {
  Relay relay({"-unbound-ms", "100"});
  NEED_RELAY(relay);
  auto leg = open_relay_leg(LegConfig{*relay.quic_port, "relay.test"});
  ASSERT_TRUE(leg) << leg.error().message();
  auto& l = **leg;
  EXPECT_TRUE(leg_is_live(l));
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(relay.event("leg-closed-unbound"));
    ASSERT_TRUE(eventually([&] { return l.closes.load() == n; })) << n;
    EXPECT_FALSE(leg_is_live(l));
    if (n < 3) {
      std::lock_guard lk(l.reopen_mu);
      EXPECT_FALSE(l.reopen_not_before);
    }
    // A closure reported a second time for the same generation counts once.
    note_leg_closed(l, l.generation.load(),
                    quic::CloseInfo{quic::ErrorKind::ApplicationClosed, 3, {}});
    EXPECT_EQ(l.closes.load(), n);
    if (n < 3) {
      ASSERT_TRUE(leg_connect(l));
    }
  }
  {
    std::lock_guard lk(l.reopen_mu);
    ASSERT_TRUE(l.reopen_not_before);
    EXPECT_GT(*l.reopen_not_before - std::chrono::steady_clock::now(), 1500ms);
  }
  EXPECT_EQ(reopen_pause(3), 2000ms);
  EXPECT_EQ(reopen_pause(4), 4000ms);
  EXPECT_EQ(reopen_pause(6), 16000ms);
  EXPECT_EQ(reopen_pause(7), 30000ms);
  EXPECT_EQ(reopen_pause(100), 30000ms);
  // Only the relay's code 3 counts.
  note_leg_closed(l, l.generation.load() + 1,
                  quic::CloseInfo{quic::ErrorKind::ApplicationClosed, 1, {}});
  EXPECT_EQ(l.closes.load(), 3u);
  // A BIND over a new connection of the same leg ends the streak.
  ASSERT_TRUE(leg_connect(l));
  Side side;
  const auto sid = session_id();
  const auto body = make_bind_body(relay.ticket(sid, RelaySlot::Host, side.id.public_key()),
                                   side.id.public_key(), signer_of(side.id));
  auto bound = testing::start_task(bind_relay_over_leg(*relay.quic_port, *leg, ready(side.sock),
                                                       body, RelaySlot::Host))
                   .get();
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(l.closes.load(), 0u);
  std::lock_guard lk(l.reopen_mu);
  EXPECT_FALSE(l.reopen_not_before);
}

TEST(RelayLegs, LegCheckWaitsOutThePauseAndReportsALostRelay) {
  auto relay = std::make_unique<Relay>(std::vector<std::string>{"-unbound-ms", "100"});
  NEED_RELAY(*relay);
  auto leg = open_relay_leg(LegConfig{*relay->quic_port, "relay.test"},
                            testing::test_runtime().context().get_executor());
  ASSERT_TRUE(leg) << leg.error().message();
  auto& l = **leg;
  auto check = [&] { return testing::start_task(check_relay_leg(*leg)).get(); };
  // The relay closes the unbound leg; the first two closures are reopened at once.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return l.closes.load() == n; })) << n;
    if (n == 3) break;
    const auto r = check();
    ASSERT_TRUE(r && *r) << (r ? "no reopen" : r.error().message());
    EXPECT_EQ(l.generation.load(), n + 1);
  }
  // The third arms the pause: the fourth open waits for it.
  const auto paused_at = std::chrono::steady_clock::now();
  const auto r = check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(l.generation.load(), 3u);
  ASSERT_TRUE(eventually(
      [&] {
        const auto again = check();
        return again && *again;
      },
      10s));
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at, 1500ms);
  EXPECT_EQ(l.generation.load(), 4u);
  // The relay goes away: the open connection hears nothing, and the reopen finds no relay.
  reset_leg_closes(l);
  relay.reset();
  const auto lost = check();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, RelayError::Kind::LinkLost) << lost.error().message();
  EXPECT_EQ(l.generation.load(), 4u) << "the leg keeps its connection";
}

TEST(RelayRebind, NewSessionSocketIsRebound) {
  for (const Route route : {Route::Udp, Route::Leg}) {
    SCOPED_TRACE(route == Route::Udp ? "raw UDP" : "QUIC leg");
    Relay relay;
    NEED_RELAY(relay);
    const auto sid = session_id();
    Side host, client;
    auto h = host.bind(relay, sid, RelaySlot::Host, route);
    ASSERT_TRUE(h) << h.error().message();
    auto v = client.bind(relay, sid, RelaySlot::Initiator, Route::Udp);
    ASSERT_TRUE(v) << v.error().message();
    RelayedPair pair;
    pair.start(*h, *v);
    ASSERT_TRUE(pair.cconn && pair.hconn);
    start_relay_attach(testing::test_runtime().context().get_executor(), **h, sid,
                       host.id.public_key(), signer_of(host.id));
    EXPECT_TRUE((*h)->has_rebind_task());
    echo(pair.cconn, pair.hconn->quic, 20'000, 1);
    auto& st = *(*h)->state();
    const auto acks = st.rebind_ack.load();
    // The relay loses its first two answers: the REBIND goes again once a second, each
    // with the next sequence number, until one is acknowledged.
    relay.control("drop-acks 2");
    // The renewal itself asks the leg task for a REBIND.
    ASSERT_TRUE(swap_session_socket(*(*h)->io(), std::chrono::steady_clock::now()));
    std::vector<std::chrono::steady_clock::time_point> at;
    for (int seq = 1; seq <= 3; ++seq) {
      const auto line = relay.event("rebind slot=1", 10s);
      ASSERT_TRUE(line) << seq;
      at.push_back(std::chrono::steady_clock::now());
      EXPECT_NE(line->find("seq=" + std::to_string(seq) + " "), std::string::npos) << *line;
      if (route == Route::Udp) {
        const auto now_local = *(*h)->io()->current()->local_address();
        EXPECT_NE(line->find("from=" + socket_address_text(now_local)), std::string::npos) << *line;
      }
    }
    EXPECT_GT(at[1] - at[0], 800ms);
    EXPECT_GT(at[2] - at[1], 800ms);
    EXPECT_TRUE(eventually([&] { return st.rebind_ack.load() > acks; }, 10s));
    EXPECT_FALSE(relay.event("rebind slot=1", 1500ms)) << "acknowledged: no more REBINDs";
    if (route == Route::Udp) {
      // The acknowledged REBIND starts a new ECHO exchange, from the new socket.
      const auto now_local = *(*h)->io()->current()->local_address();
      const auto from = "from=" + socket_address_text(now_local);
      EXPECT_TRUE(std::any_of(relay.seen.begin(), relay.seen.end(),
                              [&](const std::string& l) {
                                return l.rfind("echo route=udp", 0) == 0 &&
                                       l.find(from) != std::string::npos;
                              }) ||
                  relay.event("echo route=udp " + from, 5s));
    }
    echo(pair.cconn, pair.hconn->quic, 50'000, 2);
    pair.cconn.close();
  }
}

// The tasks of a bound socket (the relay leg task, the path task, the ECHO task) are stopped
// and awaited by the socket's owner before it lets the socket go: then nothing but the socket
// holds the relay state, none of the tasks starts again, and the run time may stop at once. A
// task still waiting on one of the state's own notifiers would hold the state for good (the
// leak check of the sanitizer build reports it at the program's end).
TEST(RelayRebind, StoppedTasksLeaveNothingOfTheSocketBehind) {
  for (const Route route : {Route::Udp, Route::Leg}) {
    SCOPED_TRACE(route == Route::Udp ? "raw UDP" : "QUIC leg");
    Relay relay;
    NEED_RELAY(relay);
    auto rt = runtime::Runtime::start({.name = "zv-stop-test", .workers = 2});
    ASSERT_TRUE(rt);
    const auto ex = rt->context().get_executor();
    const auto sid = session_id();
    Side host;
    auto h = host.bind(relay, sid, RelaySlot::Host, route, std::nullopt, &*rt);
    ASSERT_TRUE(h) << h.error().message();
    start_relay_attach(ex, **h, sid, host.id.public_key(), signer_of(host.id));
    start_path_task(ex, (*h)->state());
    // The leg task waits on the state's notifier; a socket renewal wakes it to a REBIND.
    ASSERT_TRUE(swap_session_socket(*(*h)->io(), std::chrono::steady_clock::now()));
    ASSERT_TRUE(relay.event("rebind slot=1", 10s));
    const std::weak_ptr<RelayState> state = (*h)->state();
    runtime::block_on(*rt, stop_path_tasks(**h));
    // Nothing starts for the socket any more.
    start_relay_attach(ex, **h, sid, host.id.public_key(), signer_of(host.id));
    EXPECT_FALSE((*h)->take_rebind_task());
    EXPECT_FALSE(restart_echo_task(ex, (*h)->state()));
    start_path_task(ex, (*h)->state());
    {
      std::lock_guard lk((*h)->state()->paths_mu);
      EXPECT_FALSE((*h)->state()->paths.prober);
    }
    h->reset();
    EXPECT_TRUE(state.expired()) << "a task of the socket still holds its state";
    rt->stop();
    rt->join();
  }
}

// A public path that carried traffic before stops answering while QUIC runs through the
// relay: the running path task counts its PINGs from the lead start, finds the tuple dead with
// the peer heard through the relay, opens a new session socket and rebinds the raw-UDP slot
// from it; the stream goes on.
TEST(RelayRebind, DeadTupleUnderALiveRelayRenewsTheSocketAndRebindsFromIt) {
  Relay relay;
  NEED_RELAY(relay);
  zv::testing::WorkerLog log(testing::test_runtime(), 2);
  const auto sid = session_id();
  Side host, client;
  auto h = host.bind(relay, sid, RelaySlot::Host, Route::Udp);
  ASSERT_TRUE(h) << h.error().message();
  auto v = client.bind(relay, sid, RelaySlot::Initiator, Route::Udp);
  ASSERT_TRUE(v) << v.error().message();
  RelayedPair pair;
  pair.start(*h, *v);
  ASSERT_TRUE(pair.cconn && pair.hconn);
  const auto ex = testing::test_runtime().context().get_executor();
  start_relay_attach(ex, **v, sid, client.id.public_key(), signer_of(client.id));
  ASSERT_TRUE((*v)->has_rebind_task());
  echo(pair.cconn, pair.hconn->quic, 20'000, 1);
  const auto st = (*v)->state();
  const auto old_local = *(*v)->io()->current()->local_address();
  // A documentation address stands for the peer's public one: nothing answers there.
  const auto gone = ipv4_address(203, 0, 113, 7, 5000);
  {
    std::lock_guard lk(st->paths_mu);
    auto& t = st->paths;
    PathKey key{};
    key.fill(7);
    t.key = key;
    t.cands = {gone};
    auto p = DirectPath::make(gone, PathOrigin::Candidate, st->now());
    p.lead_since = st->now();
    t.add_path(p);
    t.note_validated_public(gone);
  }
  // The peer keeps talking through the relay while the PINGs go unanswered.
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    for (std::uint8_t n = 2; !stop.load(); ++n) echo(pair.cconn, pair.hconn->quic, 2'000, n);
  });
  start_path_task(ex, st);
  EXPECT_TRUE(eventually([&] { return st->swaps.load() == 1; }, 30s));
  const auto line = log.wait_for("path: кортеж к пиру мёртв при живом relay — новый сокет", 5s);
  const auto new_local = *(*v)->io()->current()->local_address();
  EXPECT_NE(line.find("old_port=" + std::to_string(quic::address_port(old_local))),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("new_port=" + std::to_string(quic::address_port(new_local))),
            std::string::npos)
      << line;
  // The relay sees the REBIND, and it comes from the new socket.
  const auto rebind = relay.event("rebind slot=0", 10s);
  ASSERT_TRUE(rebind);
  EXPECT_NE(rebind->find("from=" + socket_address_text(new_local)), std::string::npos) << *rebind;
  stop.store(true);
  talker.join();
  echo(pair.cconn, pair.hconn->quic, 50'000, 99);
  {
    std::lock_guard lk(st->paths_mu);
    EXPECT_TRUE(st->paths.swap_done);
    EXPECT_EQ(st->paths.swap_backoff, Duration(120s));
  }
  if (auto t = std::dynamic_pointer_cast<PathLayerTask>([&] {
        std::lock_guard lk(st->paths_mu);
        return st->paths.prober;
      }())) {
    t->abort();
    EXPECT_TRUE(eventually([&] { return t->finished(); }));
  }
  pair.cconn.close();
}

TEST(RelayLegs, ProbeTimeoutIsThreeRoundTripsWithinBounds) {
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> rows[] = {
      {0ms, 300ms}, {50ms, 300ms}, {100ms, 300ms}, {200ms, 600ms}, {333ms, 999ms}, {400ms, 1000ms},
  };
  for (const auto& [rtt, timeout] : rows) EXPECT_EQ(leg_probe_timeout(rtt), timeout) << rtt.count();
}

TEST(RelayLegs, SecondConnectionReplacesTheFirstWithCode1AndEchoesAreAnswered) {
  Relay relay;
  NEED_RELAY(relay);
  auto leg = open_relay_leg(LegConfig{*relay.quic_port, "relay.test"},
                            testing::test_runtime().context().get_executor());
  ASSERT_TRUE(leg) << leg.error().message();
  auto first = (*leg)->connection();
  const auto first_local = *(*leg)->local_addr();
  ASSERT_TRUE(leg_connect(**leg));
  EXPECT_EQ((*leg)->generation.load(), 2u);
  EXPECT_EQ((*leg)->connections.load(), 2u);
  EXPECT_NE(quic::address_port(*(*leg)->local_addr()), quic::address_port(first_local))
      << "every connection has its own socket";
  ASSERT_TRUE(first.wait_closed(in(3s)));
  EXPECT_EQ(first.close_info()->kind, quic::ErrorKind::LocallyClosed);
  EXPECT_EQ(first.close_info()->code, 1u);
  EXPECT_EQ((*leg)->closes.load(), 0u) << "a local close is no closure by the relay";
  // The probe ends once an ECHO counted from here on is answered; the reply does not reach
  // the inbox.
  (*leg)->echo_answered.store(false);
  (*leg)->echo_counted_from.store((*leg)->echo_sent.load());
  EXPECT_TRUE(testing::start_task(runtime::wait_at_most(5s, echo_probe(*leg))).get());
  EXPECT_TRUE(relay.event("echo route=quic"));
  EXPECT_EQ((*leg)->inbox.size(), 0u);
  // A reply to an ECHO not sent on this leg (index at or past echo_sent) is an ordinary
  // datagram; one below echo_counted_from is consumed without counting.
  (*leg)->echo_answered.store(false);
  Bytes reply = relay_frame(RelayHeader{5, 0, 0, 0}, Bytes(56, 0));
  reply[16] = 4;
  reply[17] = 1;
  auto put_nonce = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) reply[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  };
  (*leg)->echo_counted_from.store((*leg)->echo_sent.load());
  put_nonce((*leg)->echo_base + (*leg)->echo_sent.load());
  (*leg)->on_datagram((*leg)->generation.load(), reply);
  EXPECT_EQ((*leg)->inbox.size(), 1u);
  put_nonce((*leg)->echo_base);
  (*leg)->on_datagram((*leg)->generation.load(), reply);
  EXPECT_EQ((*leg)->inbox.size(), 1u);
  EXPECT_FALSE((*leg)->echo_answered.load());
}

// ---- in network namespaces ----

// Runs inside side a of a namespace pair (the outer test below starts this program there),
// with the relay in side b: a session through the relay, then the host's leg loses its UDP
// path (iptables drops its port both ways) while the host sends.
TEST(RelayNetnsInner, DISABLED_LegPathKilledMidStream) {
  const char* other = std::getenv("ZV_RELAY_NETNS_B");
  if (!other) GTEST_SKIP() << "runs only inside the namespace test";
  const std::string ip = zv::testing::system_tool("ip");
  const std::string iptables = zv::testing::system_tool("iptables");
  Relay relay({"-udp", "10.201.0.2:0", "-quic", "10.201.0.2:0", "-control", "10.201.0.2:0"},
              {ip, "netns", "exec", other});
  NEED_RELAY(relay);
  const auto sid = session_id();
  Side host(ipv4_address(10, 201, 0, 1, 0)), client(ipv4_address(10, 201, 0, 1, 0));
  auto h = host.bind(relay, sid, RelaySlot::Host, Route::Leg);
  ASSERT_TRUE(h) << h.error().message();
  auto v = client.bind(relay, sid, RelaySlot::Initiator, Route::Udp);
  ASSERT_TRUE(v) << v.error().message();
  RelayedPair pair;
  pair.start(*h, *v);
  ASSERT_TRUE(pair.cconn && pair.hconn);
  start_relay_attach(testing::test_runtime().context().get_executor(), **h, sid,
                     host.id.public_key(), signer_of(host.id));
  echo(pair.cconn, pair.hconn->quic, 100'000, 1);
  auto leg = std::dynamic_pointer_cast<QuicRelayLeg>((*h)->state()->leg);
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->generation.load(), 1u);
  const auto port = std::to_string(quic::address_port(*leg->local_addr()));
  for (const char* chain : {"OUTPUT", "INPUT"}) {
    const auto r =
        zv::testing::run_capture({iptables, "-I", chain, "-p", "udp",
                                  chain[0] == 'O' ? "--sport" : "--dport", port, "-j", "DROP"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The host sends on a stream of its own while its leg is cut off: the leg task finds the
  // relay silent, opens a new connection and rebinds the slot to it.
  const auto payload = pattern(2'000'000, 9);
  auto id = pair.hconn->quic.open_stream(quic::StreamKind::Uni, in(5s));
  ASSERT_TRUE(id);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < payload.size()) {
      auto w = pair.hconn->quic.write(*id, std::span(payload).subspan(off));
      if (!w) return;
      off += *w;
      if (off < payload.size() && !pair.hconn->quic.wait_writable(*id, in(20s))) return;
    }
    (void)pair.hconn->quic.finish(*id);
  });
  auto s = pair.cconn.accept_stream(in(20s));
  ASSERT_TRUE(s);
  Bytes got;
  const auto deadline = in(30s);
  for (;;) {
    auto chunk = pair.cconn.read(s->first, 65536, deadline);
    ASSERT_TRUE(chunk) << chunk.error().message();
    got.insert(got.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->fin) break;
  }
  writer.join();
  EXPECT_EQ(got, payload);
  EXPECT_GE(leg->generation.load(), 2u) << "a new connection on the leg";
  const auto line = relay.event("rebind slot=1", 10s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("route=quic"), std::string::npos) << *line;
  EXPECT_NE(line->find("seq=1 "), std::string::npos) << *line;
  EXPECT_GT((*h)->state()->rebind_ack.load(), 0u);
  echo(pair.cconn, pair.hconn->quic, 50'000, 3);
  pair.cconn.close();
}

// Runs inside the leaf behind the NAT of a namespace star (the outer test below starts this
// program there), with the relay and a listener for the peer in leaves of their own: the
// Client is bound over raw UDP, sits on a direct public path and falls back to the relay; the
// relay's ECHO answer decides how its public path waits.
TEST(RecoveryStarInner, DISABLED_TheEchoAfterTheReturnDecidesHowThePublicPathWaits) {
  const char* relay_ns = std::getenv("ZV_STAR_RELAY_NS");
  if (!relay_ns) GTEST_SKIP() << "runs only inside the star test";
  const std::string relay_ip = std::getenv("ZV_STAR_RELAY_ADDR");
  const std::string router_ns = std::getenv("ZV_STAR_ROUTER_NS");
  const bool move = std::string(std::getenv("ZV_STAR_MOVE")) == "1";
  const std::string ip = zv::testing::system_tool("ip");
  Relay relay({"-udp", relay_ip + ":0", "-quic", relay_ip + ":0", "-control", relay_ip + ":0"},
              {ip, "netns", "exec", relay_ns});
  NEED_RELAY(relay);
  const auto sid = session_id();
  Side client(ipv4_address(10, 77, 1, 2, 0));
  auto v = client.bind(relay, sid, RelaySlot::Initiator, Route::Udp);
  ASSERT_TRUE(v) << v.error().message();
  const auto st = (*v)->state();
  // The socket's receive side runs in the QUIC endpoint over it.
  const EndpointIdentity tls = testing::make_identity(false);
  quic::EndpointOptions opts;
  opts.tls_client = testing::client_config(tls);
  opts.keep_fixed_bit = true;
  auto endpoint = quic::Endpoint::over_socket(*v, std::move(opts));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  ASSERT_TRUE(eventually([&] { return st->observed.get().has_value(); }, 5s));
  const auto first = *st->observed.get();
  EXPECT_EQ(socket_address_text(first).rfind("198.18.0.1:", 0), 0u) << socket_address_text(first);

  // The peer's public address: a leaf that only listens, so nothing answers the PINGs.
  const auto peer = ipv4_address(198, 18, 0, 10, 7000);
  {
    std::lock_guard lk(st->paths_mu);
    auto& t = st->paths;
    PathKey key{};
    key.fill(5);
    t.key = key;
    t.own_public = true;
    t.cands = {peer};
    auto p = DirectPath::make(peer, PathOrigin::Candidate, st->now());
    p.state = PathState::Validated;
    t.add_path(p);
    ASSERT_TRUE(switch_send_path(*st, peer, st->now(), kReasonNominated));
  }
  if (move) {
    // The NAT loses its outer address: the masquerading forgets the mapping.
    for (auto args : {std::vector<std::string>{ip, "-n", router_ns, "addr", "add", "198.18.0.2/24",
                                               "dev", "br0"},
                      std::vector<std::string>{ip, "-n", router_ns, "addr", "del", "198.18.0.1/24",
                                               "dev", "br0"}}) {
      const auto r = zv::testing::run_capture(args);
      ASSERT_EQ(r.status, 0) << r.output;
    }
  }
  const auto ex = testing::test_runtime().context().get_executor();
  Instant back{};
  {
    std::lock_guard lk(st->paths_mu);
    back = st->now();
    fall_back_to_relay(*st, back, kReasonSilence);
    ASSERT_EQ(st->paths.echo_hold, back);
  }
  start_path_task(ex, st);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(st->paths_mu);
        return !st->paths.echo_hold.has_value();
      },
      10s));
  {
    std::lock_guard lk(st->paths_mu);
    const auto& t = st->paths;
    const auto& p = *t.find(peer);
    if (move) {
      EXPECT_EQ(socket_address_text(*st->observed.get()).rfind("198.18.0.2:", 0), 0u)
          << socket_address_text(*st->observed.get());
      // Our new generation first: the path waits for it.
      EXPECT_EQ(t.own_public, false);
      EXPECT_EQ(p.holds, kHoldAwaitOwnMapping | kHoldAfterOwnGeneration);
      EXPECT_GT(p.started, st->now());
      EXPECT_FALSE(p.wait_peer);
    } else {
      EXPECT_TRUE(same_address(*st->observed.get(), first));
      // The own network is alive and the mapping the same: the peer's PING first.
      EXPECT_TRUE(t.relay_wait);
      EXPECT_TRUE(p.wait_peer);
      EXPECT_EQ(p.holds, kHoldAfterOwnGeneration);
      EXPECT_EQ(p.started, back + 25s);
    }
    EXPECT_EQ(st->echo_hold_ms.load(), 0u);
  }
  if (auto t = std::dynamic_pointer_cast<PathLayerTask>([&] {
        std::lock_guard lk(st->paths_mu);
        return st->paths.prober;
      }())) {
    t->abort();
    EXPECT_TRUE(eventually([&] { return t->finished(); }));
  }
}

// Runs the inner tests matching `filter` inside the NAT leaf of a new star.
void run_in_star(const std::string& filter, bool move, std::chrono::seconds limit) {
  std::string error;
  auto star = zv::testing::NetnsStar::create({{"host"}, {"viewer", true}, {"relay"}}, &error);
  ASSERT_TRUE(star) << error;
  const auto viewer = star->leaf("viewer"), relay = star->leaf("relay");
  ASSERT_EQ(star->address(viewer), "10.77.1.2");
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  opt.merge_stderr = true;
  opt.env = {"ZV_STAR_RELAY_NS=" + star->ns(relay), "ZV_STAR_RELAY_ADDR=" + star->address(relay),
             "ZV_STAR_ROUTER_NS=" + star->router_ns(),
             std::string("ZV_STAR_MOVE=") + (move ? "1" : "0")};
  auto child = star->spawn(viewer,
                           {std::filesystem::read_symlink("/proc/self/exe").string(),
                            "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"},
                           opt);
  ASSERT_TRUE(child);
  child->close_input();
  std::string output;
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status && std::chrono::steady_clock::now() < until) {
    if (auto l = child->read_line(200ms)) {
      output += *l + "\n";
      continue;
    }
    status = child->wait(0ms);
  }
  while (auto rest = child->read_line(50ms)) output += *rest + "\n";
  ASSERT_TRUE(status) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

bool star_runs_here() {
  return zv::testing::netns_unavailable().empty() && !std::string(ZV_RELAY_TEST_BIN).empty() &&
         std::filesystem::exists(ZV_RELAY_TEST_BIN);
}

TEST(RecoveryInStar, TheEchoAfterTheReturnDecidesHowThePublicPathWaits) {
  if (!star_runs_here()) GTEST_SKIP() << "needs root, iproute2, iptables and zv-relay-test";
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "the outer address moved" : "the same mapping");
    run_in_star("RecoveryStarInner.*TheEchoAfterTheReturn*", move, 120s);
  }
}

TEST(RelayInNamespaces, SessionSurvivesTheLossOfTheLegsPath) {
  if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(ZV_RELAY_TEST_BIN).empty() || !std::filesystem::exists(ZV_RELAY_TEST_BIN))
    GTEST_SKIP() << "zv-relay-test is not built (no Go here)";
  std::string error;
  auto net = zv::testing::NetnsPair::create(&error);
  ASSERT_TRUE(net) << error;
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  opt.merge_stderr = true;
  opt.env = {"ZV_RELAY_NETNS_B=" + net->name(zv::testing::NetSide::b)};
  auto child = net->spawn(zv::testing::NetSide::a,
                          {std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=RelayNetnsInner.*", "--gtest_also_run_disabled_tests"},
                          opt);
  ASSERT_TRUE(child);
  child->close_input();
  std::string output;
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!status && std::chrono::steady_clock::now() < until) {
    if (auto l = child->read_line(200ms)) {
      output += *l + "\n";
      continue;
    }
    status = child->wait(0ms);
  }
  while (auto rest = child->read_line(50ms)) output += *rest + "\n";
  ASSERT_TRUE(status) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace zv::transport::path::relay_bind_tests
