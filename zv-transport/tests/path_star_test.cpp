// Sessions over path sockets in a star of network namespaces: the Host in a public leaf, the
// Client in a leaf behind the router's masquerading NAT, zv-relay-test in a third leaf. Each
// side is a process of its own in its leaf: it binds its slot at the relay, runs QUIC over its
// path socket, gathers the candidates of its own namespace and exchanges them over a control
// stream, while the outer test watches both logs and changes the network at the router.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "path_peer_support.hpp"
#include "relay_test_support.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/testing/hex.hpp"
#include "zv/testing/netns_star.hpp"
#include "zv/transport/path/relay_bind.hpp"

namespace zv::transport::path::peer_tests {
namespace {

using relaytest::Relay;

std::string hex_of(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const char* text) {
  std::array<std::uint8_t, N> a{};
  const auto v = zv::testing::hex(text ? text : "");
  if (v.size() == N) std::copy(v.begin(), v.end(), a.begin());
  return a;
}

PendingSessionSocket ready(std::shared_ptr<UdpSocket> s) {
  co_return s;
}

// One side's process: binds its slot (over a QUIC leg or raw UDP), then runs the session
// until its standard input ends. The Host writes the pattern stream, the Client reads it.
TEST(PathStarInner, DISABLED_Peer) {
  const char* role = std::getenv("ZV_STAR_PEER");
  if (!role) GTEST_SKIP() << "runs only inside the star test";
  auto log = log_to_stderr(role);
  const bool host = std::string(role) == "host";
  const auto seed = array_of<32>(std::getenv("ZV_STAR_SEED"));
  const identity::DeviceIdentity id("/nonexistent/key", identity::Seed(seed));
  const auto ticket = array_of<kTicketSize>(std::getenv("ZV_STAR_TICKET"));
  const auto sid = array_of<16>(std::getenv("ZV_STAR_SESSION"));
  const RelaySigner sign = [&id](std::span<const std::uint8_t> b) {
    return identity::sign_with_device_key(id, {}, b);
  };
  auto sock = UdpSocket::bind(quic::make_address(std::getenv("ZV_STAR_BIND"), 0));
  ASSERT_TRUE(sock);
  const auto slot = host ? RelaySlot::Host : RelaySlot::Initiator;
  const auto body = make_bind_body(ticket, id.public_key(), sign);
  const auto relay_udp = relaytest::parse_addr(std::getenv("ZV_STAR_RELAY_UDP"));
  BindResult bound =
      std::string(std::getenv("ZV_STAR_ROUTE")) == "leg"
          ? testing::start_task(
                start_relay_bind(LegConfig{relaytest::parse_addr(std::getenv("ZV_STAR_RELAY_QUIC")),
                                           "relay.test"},
                                 ready(*sock), body, slot))
                .get()
          : testing::start_task(bind_relay_over_udp(relay_udp, ready(*sock), body, slot)).get();
  ASSERT_TRUE(bound) << bound.error().message();
  auto socket = std::move(*bound);  // the expected keeps nothing of the socket
  std::cout << "bound local=" << socket_address_text(*socket->local_address()) << std::endl;
  start_relay_attach(testing::test_runtime().context().get_executor(), *socket, sid,
                     id.public_key(), sign);
  PathPeer peer(socket);
  socket.reset();
  ASSERT_TRUE(peer.connect(20s));
  std::optional<PatternWriter> writer;
  std::optional<PatternReadResult> got;
  std::thread reader;
  if (host)
    writer.emplace(peer.conn(), 4000);
  else
    reader = std::thread([&] { got = read_pattern(peer.conn(), 600s); });
  peer.start_exchange();
  std::cout << "running" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  RelayState* const st = peer.state().get();
  if (host) {
    writer->finish();
    EXPECT_FALSE(writer->failed());
    std::cout << "written=" << writer->written() << std::endl;
    EXPECT_TRUE(peer.conn().wait_closed(testing::in(30s)));
  } else {
    reader.join();
    ASSERT_TRUE(got);
    std::cout << "read=" << got->bytes << " intact=" << got->intact << " ended=" << got->ended
              << " longest_gap_ms=" << got->longest_gap_ms << " error=" << got->error << std::endl;
    EXPECT_TRUE(got->ended) << got->error;
    EXPECT_TRUE(got->intact);
    peer.conn().close(0);
  }
  std::cout << "epoch=" << st->send_epoch.load() << " swaps=" << st->swaps.load()
            << " rebind_acks=" << st->rebind_ack.load() << std::endl;
  peer.shut_down();
}

// The star, the relay and the two peer processes.
class StarSession {
 public:
  enum class Route { Leg, Udp };

  ::testing::AssertionResult start(Route host_route, Route client_route) {
    std::string error;
    star_ = zv::testing::NetnsStar::create({{"host"}, {"viewer", true}, {"relay"}}, &error);
    if (!star_) return ::testing::AssertionFailure() << error;
    host_leaf_ = star_->leaf("host");
    viewer_leaf_ = star_->leaf("viewer");
    const auto relay_leaf = star_->leaf("relay");
    const std::string rip = star_->address(relay_leaf);
    relay_ = std::make_unique<Relay>(
        std::vector<std::string>{"-udp", rip + ":0", "-quic", rip + ":0", "-control", rip + ":0"},
        star_->exec_prefix(relay_leaf));
    if (!relay_->ok) return ::testing::AssertionFailure() << "zv-relay-test did not start";
    std::array<std::uint8_t, 16> sid{};
    gnutls_rnd(GNUTLS_RND_NONCE, sid.data(), sid.size());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const bool is_host : {true, false}) {
      identity::Seed seed;
      std::array<std::uint8_t, 32> raw{};
      gnutls_rnd(GNUTLS_RND_RANDOM, raw.data(), raw.size());
      seed = identity::Seed(raw);
      const auto pub = identity::public_key_of_seed(seed);
      const auto slot = is_host ? RelaySlot::Host : RelaySlot::Initiator;
      const auto ticket = relay_->ticket(sid, slot, pub);
      const auto route = is_host ? host_route : client_route;
      zv::testing::ChildProcess::Options opt;
      opt.pipes = true;
      opt.quiet = false;
      opt.merge_stderr = true;
      opt.env = {std::string("ZV_STAR_PEER=") + (is_host ? "host" : "client"),
                 "ZV_STAR_BIND=" + star_->address(is_host ? host_leaf_ : viewer_leaf_),
                 "ZV_STAR_RELAY_UDP=" + socket_address_text(relay_->udp),
                 "ZV_STAR_RELAY_QUIC=" + socket_address_text(*relay_->quic_port),
                 std::string("ZV_STAR_ROUTE=") + (route == Route::Leg ? "leg" : "udp"),
                 "ZV_STAR_SEED=" + hex_of(raw),
                 "ZV_STAR_TICKET=" + hex_of(ticket),
                 "ZV_STAR_SESSION=" + hex_of(sid)};
      auto& child = is_host ? host : client;
      child.proc = star_->spawn(
          is_host ? host_leaf_ : viewer_leaf_,
          {self, "--gtest_filter=PathStarInner.DISABLED_Peer", "--gtest_also_run_disabled_tests"},
          opt);
      if (!child.proc) return ::testing::AssertionFailure() << "no peer process";
    }
    if (!wait_line(host, "running", 60s) || !wait_line(client, "running", 60s))
      return ::testing::AssertionFailure() << host.output << client.output;
    return ::testing::AssertionSuccess();
  }

  // Reads both peers until `child` has printed a line that matches `pattern` after the
  // first `from` bytes of its output; the match, or none when the time ran out.
  std::optional<std::smatch> wait_line(PeerChild& child, const std::string& pattern,
                                       std::chrono::milliseconds limit, std::size_t from = 0) {
    const std::regex re(pattern);
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      std::smatch m;
      const std::string& out = child.output;
      if (from <= out.size()) {
        const auto b = out.begin() + static_cast<std::ptrdiff_t>(from);
        if (std::regex_search(b, out.end(), m, re)) return m;
      }
      if (SteadyClock::now() >= until || child.status) return std::nullopt;
      host.pump();
      client.pump();
    }
  }

  // Ends both sessions (the Host finishes its stream, the Client reads it to the end) and
  // waits for both processes.
  void finish(std::chrono::seconds limit = 60s) {
    for (auto* c : {&host, &client})
      if (c->proc) c->proc->close_input();
    const auto until = SteadyClock::now() + limit;
    while ((!host.status || !client.status) && SteadyClock::now() < until) {
      host.pump();
      client.pump();
    }
  }

  zv::testing::NetnsStar& star() { return *star_; }
  Relay& relay() { return *relay_; }
  std::size_t viewer_leaf() const { return viewer_leaf_; }
  std::size_t host_leaf() const { return host_leaf_; }
  // The Client's session port, as it printed it once bound.
  std::uint16_t client_port() {
    const auto m = wait_line(client, "bound local=10\\.77\\.1\\.2:([0-9]+)", 1s);
    return m ? static_cast<std::uint16_t>(std::stoi((*m)[1])) : 0;
  }

  PeerChild host{"host"}, client{"client"};

 private:
  std::optional<zv::testing::NetnsStar> star_;
  std::unique_ptr<Relay> relay_;
  std::size_t host_leaf_ = 0, viewer_leaf_ = 0;
};

bool star_runs_here(std::string* why) {
  if (auto w = zv::testing::netns_unavailable(); !w.empty()) {
    *why = w;
    return false;
  }
  if (!relaytest::relay_built()) {
    *why = "zv-relay-test is not built (no Go here)";
    return false;
  }
  return true;
}

// The Client's tuple dies at the router while the relay still brings it the Host's traffic:
// nothing the Client sends from its port passes, nor what the Host sends to it directly (a
// direct datagram of the Host that still arrived would count as life of the tuple). The
// session goes to the relay, the ECHO goes unanswered, the Client's PINGs on the public path
// too; it opens a new session socket (the relay learns the new source by REBIND over raw
// UDP), asks ECHO from it, and the session comes back to a direct path over the new tuple,
// the stream whole.
TEST(PathStar, ADeadTupleIsRenewedAndTheSessionReturnsDirectOverTheNewOne) {
  std::string why;
  if (!star_runs_here(&why)) GTEST_SKIP() << why;
  StarSession s;
  ASSERT_TRUE(s.start(StarSession::Route::Leg, StarSession::Route::Udp));
  const std::string switched =
      "path: смена пути отправки[^\n]*path=\"([^\"]+)\"[^\n]*reason=\"([a-z_]+)\"";
  auto h = s.wait_line(s.host, switched, 30s);
  ASSERT_TRUE(h) << s.host.output;
  const std::string first_path = (*h)[1];
  ASSERT_TRUE(s.wait_line(s.client, switched, 10s)) << s.client.output;
  const auto port = s.client_port();
  ASSERT_NE(port, 0);
  // A few seconds on the direct path without a switch back.
  auto hmark = s.host.output.size(), cmark = s.client.output.size();
  EXPECT_FALSE(s.wait_line(s.host, switched, 3s, hmark)) << s.host.output;
  EXPECT_FALSE(s.wait_line(s.client, switched, 0ms, cmark)) << s.client.output;

  hmark = s.host.output.size();
  cmark = s.client.output.size();
  ASSERT_EQ(s.star().drop_udp_source_port(s.viewer_leaf(), port), "");
  ASSERT_EQ(s.star().drop_udp_to_port(s.viewer_leaf(), port, s.star().address(s.host_leaf())), "");
  const auto back =
      s.wait_line(s.client, "path: смена пути отправки[^\n]*path=\"relay\"", 10s, cmark);
  ASSERT_TRUE(back) << s.client.output;
  const auto renewed =
      s.wait_line(s.client,
                  "path: кортеж к пиру мёртв при живом relay — новый сокет[^\n]*old_port=([0-9]+) "
                  "new_port=([0-9]+)",
                  60s, cmark);
  ASSERT_TRUE(renewed) << s.client.output;
  EXPECT_EQ(std::stoi((*renewed)[1]), port);
  EXPECT_NE(std::stoi((*renewed)[2]), port);
  const auto rebind = s.relay().event("rebind slot=0", 10s);
  ASSERT_TRUE(rebind);
  EXPECT_NE(rebind->find("route=udp"), std::string::npos) << *rebind;
  EXPECT_NE(rebind->find("from=198.18.0.1:"), std::string::npos) << *rebind;
  const auto again =
      s.wait_line(s.host, "path: смена пути отправки[^\n]*reason=\"nominated\"", 60s, hmark);
  ASSERT_TRUE(again) << s.host.output;
  // Over the new tuple: the NAT gives the new socket another outside port.
  EXPECT_EQ(std::string((*again)[0]).find(first_path), std::string::npos) << (*again)[0];
  s.finish();
  ASSERT_TRUE(s.host.status && s.client.status) << s.host.output << s.client.output;
  EXPECT_EQ(*s.host.status, 0) << s.host.output;
  EXPECT_EQ(*s.client.status, 0) << s.client.output;
}

// On the relay with the direct path cut between the Client's socket and the Host while the
// relay carries both: the ECHO after the return answers at once with the same mapping, and
// the Client's public path waits for the Host's PING. Then the NAT's outer address moves: the
// relay binding follows by REBIND, the ECHO reports the new mapping, and the Client's public
// path waits for its new generation; its first PING goes out only after that generation.
TEST(PathStar, TheEchoAfterTheReturnThenAMovedNatDecideHowTheClientsPathWaits) {
  std::string why;
  if (!star_runs_here(&why)) GTEST_SKIP() << why;
  StarSession s;
  ASSERT_TRUE(s.start(StarSession::Route::Leg, StarSession::Route::Udp));
  ASSERT_TRUE(s.wait_line(s.host, "reason=\"nominated\"", 30s)) << s.host.output;
  ASSERT_TRUE(s.wait_line(s.client, "reason=\"peer_active\"", 10s)) << s.client.output;
  const auto port = s.client_port();
  ASSERT_NE(port, 0);
  const std::string host_ip = s.star().address(s.host_leaf());
  auto& star = s.star();
  auto cmark = s.client.output.size();
  ASSERT_EQ(star.drop_udp_source_port(s.viewer_leaf(), port, true, host_ip), "");
  ASSERT_EQ(star.drop_udp_to_port(s.viewer_leaf(), port, host_ip), "");
  ASSERT_TRUE(s.wait_line(s.client, "смена пути отправки[^\n]*path=\"relay\"", 10s, cmark))
      << s.client.output;
  EXPECT_TRUE(s.wait_line(
      s.client, "ECHO после возврата — сеть жива, публичные пути ждут PING пира", 10s, cmark))
      << s.client.output;

  cmark = s.client.output.size();
  const auto hmark = s.host.output.size();
  std::string error;
  const auto moved = star.move_outer_address(&error);
  ASSERT_FALSE(moved.empty()) << error;
  const auto reset = s.wait_line(
      s.client, "новое своё отображение на relay — публичные пути заново[^\n]*addr=\"" + moved, 30s,
      cmark);
  ASSERT_TRUE(reset) << s.client.output;
  const auto reset_at = cmark + static_cast<std::size_t>(reset->position(0));
  const auto generation =
      s.wait_line(s.client, "наше поколение с публичным кандидатом отправлено", 10s, reset_at);
  ASSERT_TRUE(generation) << s.client.output;
  const auto generation_at = reset_at + static_cast<std::size_t>(generation->position(0));
  // No PING on the public path between the reset and our generation; the first one after it.
  const auto first_ping = s.wait_line(s.client, "первый PING addr=\"" + host_ip, 10s, reset_at);
  ASSERT_TRUE(first_ping) << s.client.output;
  EXPECT_GT(reset_at + static_cast<std::size_t>(first_ping->position(0)), generation_at)
      << s.client.output.substr(reset_at);
  EXPECT_TRUE(s.wait_line(s.host, "поколение пира применено[^\n]*" + moved, 10s, hmark))
      << s.host.output;

  // The direct tuple back: the Host nominates the Client's new outside address.
  ASSERT_EQ(star.drop_udp_source_port(s.viewer_leaf(), port, false, host_ip), "");
  ASSERT_EQ(star.drop_udp_to_port(s.viewer_leaf(), port, host_ip, false), "");
  EXPECT_TRUE(s.wait_line(s.host, "смена пути отправки[^\n]*path=\"" + moved + "[^\n]*nominated",
                          30s, hmark))
      << s.host.output;
  s.finish();
  ASSERT_TRUE(s.host.status && s.client.status) << s.host.output << s.client.output;
  EXPECT_EQ(*s.host.status, 0) << s.host.output;
  EXPECT_EQ(*s.client.status, 0) << s.client.output;
}

}  // namespace
}  // namespace zv::transport::path::peer_tests
