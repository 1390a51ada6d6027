// The relay accept task against zv-relay-test on loopback, with a viewer of the test's own
// that binds the other seat and connects over its path socket: the hand-off to the accept
// loop, a full or closed hand-off channel ("busy"), a viewer with another key than the
// ticket's, a relay address on loopback refused, and the warm-leg holder's rules.

#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "service/rendezvous/relay_accept.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/relay_child.hpp"
#include "zv/testing/worker_log.hpp"
#include "zv/testing/xvfb.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/relay_bind.hpp"
#include "zv/transport/tls_identity.hpp"

#ifndef ZV_RELAY_TEST_BIN
#define ZV_RELAY_TEST_BIN ""
#endif

namespace zv::host::service::rendezvous {
namespace {

using namespace std::chrono_literals;
namespace path = transport::path;
namespace quic = transport::quic;

std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> s{};
  gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), s.size());
  return s;
}

identity::SharedIdentity identity_of(const std::array<std::uint8_t, 32>& seed) {
  return std::make_shared<identity::DeviceIdentity>(
      "/nonexistent/key", identity::Seed(std::span<const std::uint8_t, 32>(seed)));
}

// The relay as a child, with its ticket key.
class Relay : public zv::testing::RelayChild {
 public:
  explicit Relay(std::vector<std::string> knobs = {})
      : RelayChild(ZV_RELAY_TEST_BIN, std::move(knobs)) {}
};

#define NEED_RELAY(r) ZV_NEED_RELAY(ZV_RELAY_TEST_BIN, r)

// Whether the last holder of `what` lets it go within `limit`.
template <typename T>
bool released(const std::weak_ptr<T>& what, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!what.expired()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

path::PendingSessionSocket ready(std::shared_ptr<path::UdpSocket> s) {
  co_return s;
}

// The viewer's side: slot 0 bound over raw UDP, then a QUIC client over that path socket
// presenting the key of `tls_seed`.
struct Viewer {
  std::shared_ptr<path::PathSocket> socket;
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection conn;
  std::string error;

  void connect(runtime::Runtime& rt, const Relay& relay, const std::array<std::uint8_t, 16>& sid,
               const std::array<std::uint8_t, 32>& seed,
               const std::array<std::uint8_t, 32>& tls_seed) {
    const auto id = identity_of(seed);
    auto sock = path::UdpSocket::bind(path::ipv4_address(127, 0, 0, 1, 0));
    if (!sock) return void(error = "socket");
    const auto body = path::make_bind_body(relay.ticket(sid, 0, id->public_key()), id->public_key(),
                                           [id](std::span<const std::uint8_t> b) {
                                             return identity::sign_with_device_key(*id, {}, b);
                                           });
    auto bound = runtime::block_on(rt, path::bind_relay_over_udp(relay.udp_address(), ready(*sock),
                                                                 body, path::RelaySlot::Initiator));
    if (!bound) return void(error = bound.error().message());
    socket = *bound;
    auto tls_id =
        transport::generate_self_signed_identity(transport::wrap_ed25519_seed(tls_seed), false);
    if (!tls_id) return void(error = "identity");
    auto tls = transport::build_unpinned_client_config(
        *tls_id, std::make_shared<transport::HostKeyObserver>(), transport::kSessionAlpn);
    if (!tls) return void(error = "tls");
    quic::EndpointOptions opts;
    opts.keep_fixed_bit = true;
    auto ep = quic::Endpoint::over_socket(socket, std::move(opts));
    if (!ep) return void(error = "endpoint");
    endpoint = *ep;
    auto c = endpoint->connect(path::virtual_peer(), quic::Clock::now() + 10s, *tls);
    if (!c) {
      // The host may turn the viewer away as soon as it has seen its key, before the viewer's
      // side of the handshake has ended: that is the host's close, not a failed connect.
      if (c.error().kind == quic::ErrorKind::ApplicationClosed) return void(early = c.error());
      return void(error = c.error().message());
    }
    conn = *c;
  }
  std::optional<quic::Error> early;
  // The viewer's own socket: its tasks stopped before it goes.
  void stop(runtime::Runtime& rt) {
    conn = {};
    endpoint.reset();
    if (socket) runtime::block_on(rt, path::stop_path_tasks(*socket));
    socket.reset();
  }
  // The host's close: its reason, once it came.
  std::string close_reason() {
    if (early) return early->reason;
    (void)conn.wait_closed(quic::Clock::now() + 10s);
    const auto info = conn.close_info();
    return info ? info->reason : std::string("(open)");
  }
};

class RelayAccept : public ::testing::Test {
 protected:
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-relay-accept-test", .workers = 2, .blocking = 4});
  testing::WorkerLog log{rt, 2, "zv_host=debug,zv_rendezvous=debug"};
  std::array<std::uint8_t, 32> host_seed = random_seed();
  std::array<std::uint8_t, 32> viewer_seed = random_seed();
  std::shared_ptr<RelayAcceptRegistry> registry = std::make_shared<RelayAcceptRegistry>();
  std::shared_ptr<RelayedChannel> channel = std::make_shared<RelayedChannel>(kRelayedCapacity);

  // Starts the relay accept of an offer for `relay` (its raw UDP port; no QUIC port).
  std::future<void> start(const Relay& relay, const std::array<std::uint8_t, 16>& sid,
                          std::string relay_host = "127.0.0.1", bool server_on_loopback = true,
                          std::string override = {}) {
    RelayAcceptInputs in;
    in.offer.relay_host = std::move(relay_host);
    in.offer.relay_server_name = "relay.test";
    in.offer.relay_port =
        static_cast<std::uint16_t>(std::stoi(relay.udp_text.substr(relay.udp_text.rfind(':') + 1)));
    in.offer.session_id = sid;
    in.offer.client_key = identity_of(viewer_seed)->public_key();
    const auto host = identity_of(host_seed);
    in.offer.relay_ticket = relay.ticket(sid, 1, host->public_key());
    in.relay_override = std::move(override);
    in.session = session_label(sid);
    in.identity = host;
    in.bound = std::make_shared<std::atomic<bool>>(false);
    in.relayed = std::make_shared<RelayedSender>(channel);
    in.registry = registry;
    in.id = 7;
    in.server_on_loopback = server_on_loopback;
    {
      std::lock_guard lock(registry->mutex);
      registry->entries.push_back(RelayAcceptEntry{{}, in.bound, nullptr, 7, {}});
    }
    return boost::asio::co_spawn(runtime::make_strand(rt), accept_relay_connection(std::move(in)),
                                 boost::asio::use_future);
  }
  std::array<std::uint8_t, 16> new_session() {
    std::array<std::uint8_t, 16> sid{};
    gnutls_rnd(GNUTLS_RND_NONCE, sid.data(), sid.size());
    return sid;
  }
};

TEST_F(RelayAccept, TheViewerHoldingTheTicketsKeyIsHandedToTheAcceptLoop) {
  Relay relay({"-no-quic"});
  NEED_RELAY(relay);
  const auto sid = new_session();
  auto done = start(relay, sid);
  ASSERT_FALSE(log.wait_for("rendezvous: хост привязан к relay", 10s).empty()) << log.dump();
  Viewer v;
  v.connect(rt, relay, sid, viewer_seed, viewer_seed);
  ASSERT_TRUE(v.error.empty()) << v.error << "\n" << log.dump();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << log.dump();
  auto item = channel->try_recv();
  ASSERT_TRUE(item) << log.dump();
  EXPECT_EQ(item->session, session_label(sid));
  EXPECT_TRUE(item->connection && item->endpoint && item->path);
  EXPECT_FALSE(log.wait_for("rendezvous: клиент подключился через relay", 1s).empty());
  EXPECT_EQ(registry->size(), 0u);
  // The session's end as the accept loop makes it: the connection closed, the socket's tasks
  // stopped and awaited, then everything handed over let go. The relay state goes with the
  // QUIC endpoint that still held the socket, and the run time may stop right after.
  const std::weak_ptr<path::RelayState> state = item->path->state();
  item->connection->quic.close(0, "done");
  runtime::block_on(rt, path::stop_path_tasks(*item->path));
  { const auto handed = std::move(*item); }
  EXPECT_TRUE(released(state, 10s)) << log.dump();
  v.stop(rt);
}

TEST_F(RelayAccept, AnotherKeyThanTheTicketsAndAFullOrClosedAcceptLoopAreTurnedAway) {
  Relay relay({"-no-quic"});
  NEED_RELAY(relay);
  struct Case {
    const char* what;
    bool other_key;
    int fill;     // items already waiting in the channel
    bool closed;  // the accept loop's receiver gone
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"another key", true, 0, false, "ticket holder mismatch", "не совпадает с ключом из тикета"},
      {"a full channel", false, 2, false, "busy",
       "rendezvous: хост занят — relay-соединение закрыто"},
      {"a closed channel", false, 0, true, "busy",
       "rendezvous: хост занят — relay-соединение закрыто"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel = std::make_shared<RelayedChannel>(kRelayedCapacity);
    for (int i = 0; i < c.fill; ++i) ASSERT_TRUE(channel->try_send(RelayedConnection{}));
    if (c.closed) channel->close();
    const auto before = log.count(c.log);
    const auto sid = new_session();
    auto done = start(relay, sid);
    Viewer v;
    v.connect(rt, relay, sid, viewer_seed, c.other_key ? random_seed() : viewer_seed);
    ASSERT_TRUE(v.error.empty()) << v.error << "\n" << log.dump();
    EXPECT_EQ(v.close_reason(), c.reason) << log.dump();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << log.dump();
    EXPECT_EQ(log.count(c.log), before + 1) << log.dump();
    EXPECT_EQ(channel->size(), static_cast<std::size_t>(c.fill));
    EXPECT_EQ(registry->size(), 0u);
    v.stop(rt);
  }
}

// The accept's two waits, at their real lengths and side by side: a viewer that never takes
// its seat gives up the accept after 10 s, one that takes it and never connects after 20 s;
// each ends with its log line and leaves the registry.
TEST_F(RelayAccept, AViewerThatNeverBindsOrNeverConnectsEndsTheAcceptInTime) {
  Relay relay({"-no-quic"});
  NEED_RELAY(relay);
  const auto absent = new_session(), silent = new_session();
  const auto started = std::chrono::steady_clock::now();
  auto no_seat = start(relay, absent);
  auto no_connection = start(relay, silent);
  ASSERT_FALSE(log.wait_for("rendezvous: хост привязан к relay", 10s).empty()) << log.dump();
  // The second viewer binds its seat and stays quiet.
  const auto id = identity_of(viewer_seed);
  auto sock = path::UdpSocket::bind(path::ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(sock);
  const auto body = path::make_bind_body(
      relay.ticket(silent, 0, id->public_key()), id->public_key(),
      [id](std::span<const std::uint8_t> b) { return identity::sign_with_device_key(*id, {}, b); });
  auto seat = runtime::block_on(rt, path::bind_relay_over_udp(relay.udp_address(), ready(*sock),
                                                              body, path::RelaySlot::Initiator));
  ASSERT_TRUE(seat) << seat.error().message();
  const auto seated = std::chrono::steady_clock::now();

  ASSERT_EQ(no_seat.wait_for(15s), std::future_status::ready) << log.dump();
  const auto seat_wait = std::chrono::steady_clock::now() - started;
  EXPECT_GE(seat_wait, kSeatWait);
  EXPECT_EQ(log.count("клиент не привязался к relay за 10 с"), 1u) << log.dump();
  ASSERT_EQ(no_connection.wait_for(25s), std::future_status::ready) << log.dump();
  const auto viewer_wait = std::chrono::steady_clock::now() - seated;
  EXPECT_GE(viewer_wait, kViewerWait - 1s);  // its wait began when the seat was seen
  EXPECT_EQ(log.count("клиент не пришёл за 20 с"), 1u) << log.dump();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(channel->size(), 0u);
  runtime::block_on(rt, path::stop_path_tasks(**seat));
}

TEST_F(RelayAccept, ARelayOnLoopbackIsRefusedUnlessTheServerOrTheOverrideIsLocal) {
  Relay relay({"-no-quic"});
  NEED_RELAY(relay);
  // Named by an unpinned server reached elsewhere: refused before any BIND.
  auto done = start(relay, new_session(), "127.0.0.1", false);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto failed = log.wait_for("rendezvous: relay-приём не удался", 1s);
  EXPECT_NE(failed.find("не принимается (loopback)"), std::string::npos) << log.dump();
  EXPECT_EQ(log.count("relay: BIND_ACK"), 0u) << log.dump();
  EXPECT_EQ(registry->size(), 0u);
  // The operator's override names it: taken (the bind goes over raw UDP).
  done = start(relay, new_session(), "192.0.2.1", false, relay.udp_text);
  EXPECT_FALSE(log.wait_for("rendezvous: хост привязан к relay", 10s).empty()) << log.dump();
  EXPECT_NE(log.wait_for("rendezvous: хост привязан к relay").find("override=true"),
            std::string::npos);
  // A malformed override ends the accept before any network activity.
  done.wait_for(15s);
  const auto before = log.count("rendezvous: relay-приём не удался");
  done = start(relay, new_session(), "127.0.0.1", true, "relay.example");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.count("rendezvous: relay-приём не удался"), before + 1);
  EXPECT_NE(log.dump().find("rendezvous.relay_override"), std::string::npos) << log.dump();
}

TEST(WarmLegHolder, ItsRules) {
  auto rt = runtime::Runtime::start({.name = "zv-warm-leg-test", .workers = 1, .blocking = 2});
  ASSERT_TRUE(rt);
  const rdv::LegEndpoint nowhere{"127.0.0.1", 9, "relay.test"};
  ::unsetenv("ZV_TEST_NO_WARM_LEG");
  // Blanks are no override; a real one keeps every warm leg away.
  EXPECT_TRUE(new_warm_leg_holder("a", "  \t", std::nullopt)->no_override);
  auto with_override = new_warm_leg_holder("a", "relay.example:7400", std::nullopt);
  EXPECT_FALSE(open_warm_relay_leg(with_override, nowhere, rt->context().get_executor()));
  // The server's key in the cache: trimmed and in lower case.
  EXPECT_EQ(new_warm_leg_holder("  Rendezvous.Example:7301 ", "", std::nullopt)->server_host,
            "rendezvous.example:7301");
  // Without an endpoint and without a cache there is nothing to open.
  auto holder = new_warm_leg_holder("a", "", std::nullopt);
  holder->server_on_loopback = true;
  EXPECT_FALSE(open_warm_relay_leg(holder, std::nullopt, rt->context().get_executor()));
  // Two calls in a row start one pre-open task.
  EXPECT_TRUE(open_warm_relay_leg(holder, nowhere, rt->context().get_executor()));
  EXPECT_FALSE(open_warm_relay_leg(holder, nowhere, rt->context().get_executor()));
  // It fails (nothing answers there) and leaves the slot empty and the flag down.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (holder->opening.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(holder->opening.load());
  EXPECT_EQ(holder->leg, nullptr);
  // The test switch, even empty, keeps pre-opening off.
  ::setenv("ZV_TEST_NO_WARM_LEG", "", 1);
  EXPECT_FALSE(open_warm_relay_leg(holder, nowhere, rt->context().get_executor()));
  ::unsetenv("ZV_TEST_NO_WARM_LEG");
}

}  // namespace
}  // namespace zv::host::service::rendezvous
