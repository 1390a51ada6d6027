// A viewer that reaches the host only through the rendezvous service: the real zv-host
// registered with the test rendezvous server, which names the test relay in its offers; the
// probe viewer binds the offer's other seat and streams through the relay. Also the second
// offer over the warm leg, a viewer whose key is not the ticket's, and a relay without QUIC
// port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

#include "../../zv-rendezvous/tests/test_server.hpp"
#include "e2e_rig.hpp"
#include "zv/testing/miniupnpd.hpp"
#include "zv/testing/netns_star.hpp"
#include "zv/testing/relay_child.hpp"

namespace zv::e2e {
namespace {

using zv::rendezvous::TestServer;
using zv::testing::ProbeExit;

#ifndef ZV_RELAY_TEST_BIN
#define ZV_RELAY_TEST_BIN ""
#endif

// The test relay as a child process (its key file is what the test rendezvous server signs
// tickets with).
struct TestRelay : zv::testing::RelayChild {
  // `prefix` runs it inside something (a network namespace).
  TestRelay(std::vector<std::string> knobs, std::vector<std::string> prefix = {})
      : RelayChild(ZV_RELAY_TEST_BIN, std::move(knobs), std::move(prefix)) {}
};

bool relay_available() {
  return !std::string(ZV_RELAY_TEST_BIN).empty() && std::filesystem::exists(ZV_RELAY_TEST_BIN);
}

// Why the relay's tests cannot run here; empty when they can.
std::string relay_unavailable() {
  if (!zv::testing::Xvfb::available()) return "Xvfb is not installed (Debian xvfb)";
  if (!relay_available()) return "zv-relay-test is not built (no Go here)";
  return {};
}

// The next line of the server starting with `prefix`.
std::optional<std::string> server_line(TestServer& s, std::string_view prefix,
                                       std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto l = s.next_line();
    if (l.starts_with(prefix)) return l;
  }
  return std::nullopt;
}

std::size_t count_holding(const zv::testing::HostChild& h, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Reads the host's output until `text` is held by `n` lines.
bool wait_holding(zv::testing::HostChild& h, std::string_view text, std::size_t n,
                  std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count_holding(h, text) < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)h.read_output(250ms);
  }
  return true;
}

// The close code the viewer printed for the host's close; -1 without one.
int run_close_code(const zv::testing::ProbeRun& run) {
  static const std::regex re("закрыто: code=([0-9]+) [^\\n]*by=host");
  for (const auto& l : run.lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) return std::stoi(m[1]);
  }
  return -1;
}

struct RelayRig {
  Desktop desk;
  zv::testing::TempDir dir;
  std::optional<TestRelay> relay;
  std::optional<TestServer> server;
  std::optional<Host> host;

  std::string start(std::vector<std::string> relay_knobs, std::vector<std::string> host_env = {}) {
    if (auto e = desk.start(320, 240, {"--scene", "clock"}); !e.empty()) return e;
    relay.emplace(std::move(relay_knobs));
    if (!relay->ok) return "zv-relay-test did not start";
    server.emplace(std::vector<std::string>{"--relay", relay->rendezvous_knob(), "--relay-key-file",
                                            relay->key_file.string()});
    if (server->address().empty()) return "zv-rendezvous-test did not start";
    host_env.insert(host_env.end(),
                    {"ZV_RENDEZVOUS_ENABLED=true", "ZV_RENDEZVOUS_SERVER=" + server->address()});
    host.emplace(desk.display(), kE2ePin, std::move(host_env));
    if (!host->start()) return "the host did not start:\n" + host->child.output();
    if (!host->child.read_output_holding(20s, "rendezvous: хост зарегистрирован"))
      return "the host did not register:\n" + host->child.output();
    return {};
  }
  // Pushes an offer and gives the viewer's line for it.
  std::optional<std::string> offer(const std::string& words = {}) {
    if (!server->command(words.empty() ? "punch" : "punch " + words)) return std::nullopt;
    return server_line(*server, "offer ", 10s);
  }
};

TEST(E2eRelay, AViewerThroughTheRelayStreamsThenTheWarmLegAndAForeignKey) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = relay_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  RelayRig rig;
  // Legs that carry no binding stay open long enough for the next offer to find one.
  ASSERT_EQ(rig.start({"-unbound-ms", "120000"}), "");
  auto& host = rig.host->child;

  // The first offer: a new QUIC leg, the viewer bound, frames decoded through the relay.
  const auto first = rig.offer();
  ASSERT_TRUE(first) << host.output();
  ASSERT_TRUE(host.read_output_holding(20s, "rendezvous: хост привязан к relay")) << host.output();
  EXPECT_TRUE(host.holds("relay: вход QUIC (плечо)")) << host.output();
  {
    zv::testing::ProbeChild viewer(kE2eViewer, {"--relay-offer", *first, "--seconds", "4"},
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    const auto run = viewer.finish(60s);
    (void)host.read_output(500ms);
    EXPECT_EQ(run.exit, 0) << story(run, host);
    EXPECT_TRUE(printed(run, "relay: привязан")) << story(run, host);
    EXPECT_GT(run.figure("декодировано"), 10) << story(run, host);
  }
  EXPECT_TRUE(host.read_output_holding(10s, "rendezvous: клиент подключился через relay"))
      << host.output();
  EXPECT_TRUE(host.holds("клиент пришёл через relay")) << host.output();
  EXPECT_TRUE(wait_holding(host, "сессия завершена", 1, 20s)) << host.output();
  // The QUIC leg of the relay is in the address cache beside the host's key.
  const auto cache = rig.host->dir.path() / "rendezvous-addr.toml";
  EXPECT_NE(zv::testing::read_or_empty(cache).find("[legs"), std::string::npos)
      << zv::testing::read_or_empty(cache);

  // The second offer binds over the leg opened in advance, whose first BIND_ACKs the relay
  // drops: after 800 ms a new leg races it. This viewer presents a key of its own, not the
  // ticket's, and is turned away.
  ASSERT_EQ(rig.relay->control("drop-acks 2"), "ok");
  const auto second = rig.offer();
  ASSERT_TRUE(second) << host.output();
  ASSERT_TRUE(wait_holding(host, "rendezvous: хост привязан к relay", 2, 20s)) << host.output();
  EXPECT_TRUE(host.holds("relay: BIND по плечу QUIC, открытому заранее")) << host.output();
  EXPECT_TRUE(
      host.holds("relay: нет BIND_ACK по плечу, открытому заранее — параллельно новое плечо"))
      << host.output();
  {
    const auto other_key = rig.dir.path() / "other.key";
    zv::testing::ProbeChild viewer(
        kE2eViewer, {"--relay-offer", *second, "--key-file", other_key.string(), "--seconds", "4"},
        {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    const auto run = viewer.finish(60s);
    EXPECT_NE(run.exit, 0) << story(run, host);
    EXPECT_TRUE(printed(run, "reason=\"ticket holder mismatch\"")) << story(run, host);
    EXPECT_EQ(run.figure("декодировано"), 0) << story(run, host);
  }
  EXPECT_TRUE(host.read_output_holding(10s, "не совпадает с ключом из тикета")) << host.output();
  EXPECT_EQ(count_holding(host, "rendezvous: клиент подключился через relay"), 1u) << host.output();
}

// A relayed viewer that comes while another one's session is active is told "busy" at once:
// the host looks at relayed connections during a session as at direct ones (before, they
// waited unseen in the hand-over channel until the session ended).
TEST(E2eRelay, ARelayedNewcomerDuringAnActiveSessionIsToldBusy) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = relay_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  RelayRig rig;
  ASSERT_EQ(rig.start({"-unbound-ms", "120000"}), "");
  auto& host = rig.host->child;
  const auto first = rig.offer();
  ASSERT_TRUE(first) << host.output();
  zv::testing::ProbeChild a(kE2eViewer, {"--relay-offer", *first, "--seconds", "15"},
                            {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(a.wait_for_line("сессия: активна", 30s)) << host.output();
  const auto second = rig.offer();
  ASSERT_TRUE(second) << host.output();
  const auto asked = std::chrono::steady_clock::now();
  zv::testing::ProbeChild b(kE2eViewer, {"--relay-offer", *second, "--seconds", "3"},
                            {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = b.finish(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  (void)host.read_output(500ms);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::Busy)) << story(run, host);
  EXPECT_TRUE(printed(run, "reason=\"busy\"")) << story(run, host);
  EXPECT_LT(took, 10s) << story(run, host);
  EXPECT_TRUE(host.holds("хост занят: идёт сессия другого клиента — соединение закрыто"))
      << host.output();
  const auto first_run = a.finish(60s);
  EXPECT_EQ(first_run.exit, 0) << story(first_run, host);
}

// Wrong PINs through a relay count under the viewer's address as the relay reported it, not
// under the relay's virtual peer that every relayed connection shares: a viewer at another
// address is not locked out by someone else's guesses.
TEST(E2eRelay, PinAttemptsThroughTheRelayCountUnderTheReportedAddress) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = relay_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  RelayRig rig;
  ASSERT_EQ(rig.start({"-unbound-ms", "120000"}, {"ZV_RENDEZVOUS_DIRECT=false"}), "");
  auto& host = rig.host->child;
  const auto attempt = [&](const std::string& ip, const std::string& pin) {
    const auto offer = rig.offer("peer-ip=" + ip);
    EXPECT_TRUE(offer) << host.output();
    zv::testing::ProbeChild v(kE2eViewer, {"--relay-offer", offer.value_or(""), "--seconds", "1"},
                              {"ZV_CLIENT_PIN=" + pin});
    auto run = v.finish(60s);
    (void)host.read_output(200ms);
    return run;
  };
  for (int i = 0; i < 5; ++i) {
    const auto run = attempt("198.51.100.7", "000000");
    EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::PinRefused)) << story(run, host);
  }
  // The guesser's address is locked now (code 34), even with the right PIN; another address
  // is not.
  const auto locked = attempt("198.51.100.7", kE2ePin);
  EXPECT_EQ(run_close_code(locked), 34) << story(locked, host);
  const auto other = attempt("198.51.100.8", kE2ePin);
  EXPECT_EQ(other.exit, 0) << story(other, host);
}

TEST(E2eRelay, ARelayWithoutQuicPortIsReachedOverRawUdpAndDirectPathsFollowTheSetting) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = relay_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "[rendezvous] direct = true" : "[rendezvous] direct = false");
    RelayRig rig;
    ASSERT_EQ(rig.start({"-no-quic"},
                        {std::string("ZV_RENDEZVOUS_DIRECT=") + (direct ? "true" : "false")}),
              "");
    auto& host = rig.host->child;
    // The server reports a viewer address beyond this machine: with direct paths on, the host
    // sends its candidates over the Control stream while the stream goes through the relay.
    const auto offer = rig.offer("peer-ip=198.51.100.7");
    ASSERT_TRUE(offer) << host.output();
    ASSERT_TRUE(host.read_output_holding(20s, "rendezvous: хост привязан к relay"))
        << host.output();
    EXPECT_TRUE(host.holds("relay без плеча QUIC (quic_port = 0)")) << host.output();
    zv::testing::ProbeChild viewer(kE2eViewer, {"--relay-offer", *offer, "--seconds", "3"},
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin});
    const auto run = viewer.finish(60s);
    (void)host.read_output_holding(25s, "rendezvous: клиент подключился через relay");
    EXPECT_EQ(run.exit, 0) << story(run, host);
    EXPECT_GT(run.figure("декодировано"), 5) << story(run, host);
    EXPECT_EQ(printed(run, "кандидаты пути: gen="), direct) << story(run, host);
  }
}

// The star of namespaces: the host in a public leaf, the viewer behind the router's
// masquerading NAT, the relay and the rendezvous server in a third leaf. Every address comes
// from 198.18.0.0/15 and stays inside the namespaces.
//
// With a gateway the host sits behind the NAT instead and the viewer on the segment: the
// router translates the host's datagrams to kGatewayExternal (a public-looking address of the
// router's own, so that miniupnpd grants mappings on it) and runs miniupnpd for the host.
constexpr const char* kGatewayExternal = "84.17.2.3";

struct StarRig {
  Desktop desk;
  zv::testing::TempDir dir;
  std::optional<zv::testing::NetnsStar> star;
  // miniupnpd in the router, stopped before the namespaces go.
  std::optional<zv::testing::Miniupnpd> gateway;
  std::size_t host_leaf = 0, viewer_leaf = 0, relay_leaf = 0;
  std::optional<TestRelay> relay;
  std::optional<TestServer> server;
  std::optional<Host> host;

  ~StarRig() {
    host.reset();
    gateway.reset();
  }

  std::string start(std::vector<std::string> host_env = {}, bool behind_gateway = false) {
    if (auto e = desk.start(320, 240, {"--scene", "clock"}); !e.empty()) return e;
    std::string error;
    star = zv::testing::NetnsStar::create(
        {{"host", behind_gateway}, {"viewer", !behind_gateway}, {"relay"}}, &error);
    if (!star) return error;
    host_leaf = star->leaf("host");
    viewer_leaf = star->leaf("viewer");
    relay_leaf = star->leaf("relay");
    if (behind_gateway)
      if (auto e = start_gateway(); !e.empty()) return e;
    const std::string rip = star->address(relay_leaf);
    relay.emplace(std::vector<std::string>{"-udp", rip + ":0", "-quic", rip + ":0", "-control",
                                           rip + ":0", "-unbound-ms", "120000"},
                  star->exec_prefix(relay_leaf));
    if (!relay->ok) return "zv-relay-test did not start";
    server.emplace(
        std::vector<std::string>{"--listen", rip + ":0", "--relay", relay->rendezvous_knob(),
                                 "--relay-key-file", relay->key_file.string()},
        star->exec_prefix(relay_leaf));
    if (server->address().empty()) return "zv-rendezvous-test did not start";
    host_env.insert(host_env.end(),
                    {"ZV_RENDEZVOUS_ENABLED=true", "ZV_RENDEZVOUS_SERVER=" + server->address()});
    host.emplace(desk.display(), kE2ePin, std::move(host_env));
    host->child.set_prefix(star->exec_prefix(host_leaf));
    if (!host->start({"--listen", star->address(host_leaf) + ":0"}))
      return "the host did not start:\n" + host->child.output();
    if (!host->child.read_output_holding(20s, "rendezvous: хост зарегистрирован"))
      return "the host did not register:\n" + host->child.output();
    return {};
  }
  // Pushes an offer naming the viewer's outside address; the viewer's line for it.
  std::optional<std::string> offer() {
    const std::string outside =
        star->behind_nat(viewer_leaf) ? star->outer_address() : star->address(viewer_leaf);
    if (!server->command("punch peer-ip=" + outside)) return std::nullopt;
    return server_line(*server, "offer ", 10s);
  }

  std::string in_router(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {zv::testing::system_tool("ip"), "netns", "exec", star->router_ns()});
    auto r = zv::testing::run_capture(argv, 10s);
    return r.status == 0 ? std::string() : argv[4] + ": " + r.output;
  }
  // The external address on the router, the host's datagrams translated to it, routes to it
  // from the other leaves, miniupnpd's nftables chains and miniupnpd serving NAT-PMP/PCP on
  // the host's link.
  std::string start_gateway() {
    const std::string ip = zv::testing::system_tool("ip");
    const std::string ext = kGatewayExternal;
    const std::string inside = star->address(host_leaf);
    const std::string lan = inside.substr(0, inside.rfind('.')) + ".0/24";
    const std::string lan_dev = "n" + std::to_string(host_leaf);
    if (auto e = in_router({ip, "addr", "add", ext + "/32", "dev", "br0"}); !e.empty()) return e;
    if (auto e = in_router({zv::testing::system_tool("iptables"), "-t", "nat", "-I", "POSTROUTING",
                            "1", "-s", lan, "-o", "br0", "-j", "SNAT", "--to-source", ext});
        !e.empty())
      return e;
    for (const auto leaf : {viewer_leaf, relay_leaf})
      if (auto r = star->run(leaf, {ip, "route", "add", ext + "/32", "dev", "eth0"}); r.status)
        return "route: " + r.output;
    std::string error;
    gateway = zv::testing::Miniupnpd::start(
        {ip, "netns", "exec", star->router_ns()}, dir.path(),
        {.ext_ifname = "br0", .ext_ip = ext, .listening_ip = lan_dev, .lan = lan}, &error);
    return gateway ? std::string() : error;
  }
  zv::testing::ProbeChild viewer(std::vector<std::string> args) {
    return zv::testing::ProbeChild(
        kE2eViewer, std::move(args),
        {std::string("ZV_CLIENT_PIN=") + kE2ePin, "ZV_LOG=warn,zv_transport::path=info"},
        star->exec_prefix(viewer_leaf));
  }
  // The relay's count of QUIC frames forwarded from both slots.
  std::optional<std::pair<long, long>> relayed_quic() {
    const auto answer = relay->control("counts all", [&] {
      return star->in(relay_leaf, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    });
    std::smatch m;
    static const std::regex re("quic0=([0-9]+) quic1=([0-9]+)");
    if (!std::regex_search(answer, m, re)) return std::nullopt;
    return std::pair{std::stol(m[1]), std::stol(m[2])};
  }
};

// Reads the host's and the viewer's output until `done` holds or `limit` has passed.
bool pump_until(zv::testing::HostChild& host, zv::testing::ProbeChild& viewer,
                const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)host.read_output(50ms);
    (void)viewer.wait_for_line("\x01", 50ms);
  }
}

// The host's lines holding `text`, in order.
std::vector<std::string> holding(const zv::testing::HostChild& h, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : h.lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

std::optional<std::string> field_of(const std::string& line, const std::string& key) {
  std::smatch m;
  const std::regex re(key + "=\"?([^\" ]+)\"?");
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return m[1].str();
}

// Why the star's tests cannot run here; empty when they can (with `gateway`, the tests with
// miniupnpd too).
std::string star_unavailable(bool gateway = false) {
  if (auto w = relay_unavailable(); !w.empty()) return w;
  if (auto w = zv::testing::netns_unavailable(); !w.empty()) return w;
  if (gateway &&
      (zv::testing::system_tool("miniupnpd").empty() || zv::testing::system_tool("nft").empty()))
    return "miniupnpd or nft missing (scripts/packages.d/portmap-tests.txt)";
  return {};
}

// Through the real host in the star: the relayed session moves to the direct path (the relay
// then carries no more QUIC), goes back to the relay when what the viewer sends directly no
// longer arrives (the host hears the silence), keeps streaming meanwhile, and comes back to
// the direct path once it is restored; each move is one path epoch of the session.
TEST(E2eRelayStar, TheSessionGoesDirectFallsBackOnSilenceKeepsStreamingAndComesBack) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = star_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  StarRig rig;
  ASSERT_EQ(rig.start(), "");
  auto& host = rig.host->child;
  const auto offer = rig.offer();
  ASSERT_TRUE(offer) << host.output();
  auto viewer = rig.viewer({"--relay-offer", *offer, "--seconds", "20"});
  const auto switches = [&] { return holding(host, "path: смена пути отправки"); };
  const auto both = [&] {
    std::string v;
    for (const auto& l : viewer.lines()) v += l + "\n";
    return "viewer:\n" + v + "host:\n" + host.output();
  };
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return !switches().empty(); }, 40s))
      << both();
  EXPECT_EQ(field_of(switches()[0], "reason"), "nominated") << switches()[0];
  EXPECT_EQ(field_of(switches()[0], "path")->rfind(rig.star->outer_address() + ":", 0), 0u)
      << switches()[0];
  // The viewer follows; then the relay carries no QUIC datagram any more.
  const auto viewer_moved = [&](std::size_t n) {
    std::size_t k = 0;
    for (const auto& l : viewer.lines()) k += l.starts_with("путь: epoch=");
    return k >= n;
  };
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return viewer_moved(1); }, 10s));
  std::optional<std::pair<long, long>> before;
  const bool quiet = pump_until(
      host, viewer,
      [&] {
        const auto now = rig.relayed_quic();
        const bool same = now && before && *now == *before;
        before = now;
        return same;
      },
      10s);
  EXPECT_TRUE(quiet) << "the relay still carries QUIC";
  std::optional<std::uint16_t> port;
  for (const auto& l : viewer.lines())
    if (l.starts_with("relay: привязан"))
      if (const auto local = field_of(l, "local"))
        port = static_cast<std::uint16_t>(std::stoi(local->substr(local->rfind(':') + 1)));
  ASSERT_TRUE(port);

  // What the viewer sends directly is dropped at the router; the relay passes.
  const std::string host_ip = rig.star->address(rig.host_leaf);
  ASSERT_EQ(rig.star->drop_udp_source_port(rig.viewer_leaf, *port, true, host_ip), "");
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return switches().size() >= 2; }, 10s))
      << host.output();
  EXPECT_EQ(field_of(switches()[1], "reason"), "silence") << switches()[1];
  EXPECT_EQ(field_of(switches()[1], "path"), "relay") << switches()[1];
  const auto silence = holding(host, "path: тишина на прямом пути");
  ASSERT_FALSE(silence.empty());
  const long threshold_ms = std::stol(*field_of(silence[0], "threshold_ms"));
  const auto relayed = rig.relayed_quic();
  ASSERT_TRUE(pump_until(
      host, viewer,
      [&] {
        const auto now = rig.relayed_quic();
        return now && relayed && now->first > relayed->first && now->second > relayed->second;
      },
      5s))
      << "QUIC did not come back to the relay";
  (void)pump_until(
      host, viewer, [] { return false; }, 2s);
  ASSERT_EQ(rig.star->drop_udp_source_port(rig.viewer_leaf, *port, false, host_ip), "");
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return switches().size() >= 3; }, 20s))
      << host.output();
  EXPECT_EQ(field_of(switches()[2], "reason"), "nominated") << switches()[2];

  const auto run = viewer.finish(60s);
  (void)host.read_output(500ms);
  EXPECT_EQ(run.exit, 0) << story(run, host);
  EXPECT_GT(run.figure("декодировано"), 100) << story(run, host);
  long longest = -1;
  for (const auto& l : run.lines)
    if (l.starts_with("кадры: ")) longest = std::stol(*field_of(l, "наибольший_перерыв_мс"));
  std::cout << "frames: decoded=" << run.figure("декодировано") << " longest_gap_ms=" << longest
            << " silence_threshold_ms=" << threshold_ms << std::endl;
  EXPECT_GE(longest, 0) << story(run, host);
  EXPECT_LE(longest, threshold_ms + 1000) << story(run, host);
  // Each switch is one epoch of the path socket, and one path epoch of the session.
  const auto all = switches();
  ASSERT_EQ(all.size(), 3u) << host.output();
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(field_of(all[i], "epoch"), std::to_string(i + 1)) << all[i];
  const auto epochs = holding(host, "CC: эпоха пути сменилась");
  ASSERT_EQ(epochs.size(), 3u) << host.output();
  for (std::size_t i = 0; i < epochs.size(); ++i)
    EXPECT_EQ(field_of(epochs[i], "epoch"), std::to_string(i + 1)) << epochs[i];
  EXPECT_EQ(holding(host, "сессия завершена").size(), 1u) << host.output();
}

// With `[rendezvous] direct = false` the host sends no candidates and stays on the relay.
TEST(E2eRelayStar, WithoutDirectPathsTheSessionStaysOnTheRelay) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = star_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  StarRig rig;
  ASSERT_EQ(rig.start({"ZV_RENDEZVOUS_DIRECT=false"}), "");
  auto& host = rig.host->child;
  const auto offer = rig.offer();
  ASSERT_TRUE(offer) << host.output();
  auto viewer = rig.viewer({"--relay-offer", *offer, "--seconds", "6"});
  const auto run = viewer.finish(60s);
  (void)host.read_output(500ms);
  EXPECT_EQ(run.exit, 0) << story(run, host);
  EXPECT_GT(run.figure("декодировано"), 20) << story(run, host);
  EXPECT_FALSE(printed(run, "кандидаты пути:")) << story(run, host);
  EXPECT_FALSE(printed(run, "свои кандидаты пути:")) << story(run, host);
  EXPECT_FALSE(printed(run, "путь: epoch=")) << story(run, host);
  EXPECT_TRUE(holding(host, "path: смена пути отправки").empty()) << host.output();
}

// A host behind a gateway that maps ports: its relayed session asks a mapping for the
// session's socket, offers the mapped address among its candidates, and the viewer's direct
// path is that address while the frames go on over it; the session's end deletes the mapping.
TEST(E2eRelayStar, ABehindTheGatewaySessionGoesDirectOverItsMappedPortAndDeletesItAtTheEnd) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = star_unavailable(true); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  StarRig rig;
  ASSERT_EQ(rig.start({"ZV_NAT_PORT_MAPPING=true"}, true), "");
  auto& host = rig.host->child;
  const auto offer = rig.offer();
  ASSERT_TRUE(offer) << host.output();
  auto viewer = rig.viewer({"--relay-offer", *offer, "--seconds", "12"});
  const auto both = [&] {
    std::string v;
    for (const auto& l : viewer.lines()) v += l + "\n";
    return "viewer:\n" + v + "host:\n" + host.output() + "gateway:\n" + rig.gateway->log();
  };
  const auto mapped = [&] {
    for (const auto& l : holding(host, "portmap: назначение"))
      if (field_of(l, "result") == "created") return field_of(l, "external");
    return std::optional<std::string>();
  };
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return mapped().has_value(); }, 20s))
      << both();
  const std::string external = *mapped();
  EXPECT_EQ(external.rfind(std::string(kGatewayExternal) + ":", 0), 0u) << external;
  const std::string port = external.substr(external.rfind(':') + 1);
  EXPECT_NE(rig.gateway->rules().find("dport " + port), std::string::npos) << rig.gateway->rules();
  const auto path_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : viewer.lines())
      if (l.starts_with("путь: epoch=")) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(pump_until(
      host, viewer, [&] { return !path_lines().empty(); }, 30s))
      << both();
  EXPECT_EQ(field_of(path_lines()[0], "path"), external) << both();
  // Over the direct path the relay carries QUIC no more.
  std::optional<std::pair<long, long>> before;
  EXPECT_TRUE(pump_until(
      host, viewer,
      [&] {
        const auto now = rig.relayed_quic();
        const bool same = now && before && *now == *before;
        before = now;
        return same;
      },
      10s))
      << "the relay still carries QUIC";

  const auto run = viewer.finish(60s);
  EXPECT_EQ(run.exit, 0) << story(run, host);
  EXPECT_GT(run.figure("декодировано"), 100) << story(run, host);
  bool offered_mapped = false;
  for (const auto& l : run.lines)
    offered_mapped |= l.starts_with("кандидаты пути:") && field_of(l, "port_mapped") == "1";
  EXPECT_TRUE(offered_mapped) << story(run, host);
  std::cout << "mapped=" << external << " viewer_path=" << *field_of(path_lines()[0], "path")
            << " decoded=" << run.figure("декодировано") << std::endl;
  // The session's end sets the mapping off: the gateway forgets it.
  ASSERT_TRUE(host.read_output_holding(20s, "result=\"deleted\"")) << host.output();
  EXPECT_EQ(rig.gateway->rules().find("dport " + port), std::string::npos) << rig.gateway->rules();
}

// With `[nat] port_mapping = false` the same host behind the same gateway maps nothing.
TEST(E2eRelayStar, WithPortMappingOffTheHostBehindTheGatewayMapsNothing) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = star_unavailable(true); !why.empty()) GTEST_SKIP() << why;
  ASSERT_GE(sodium_init(), 0);
  StarRig rig;
  ASSERT_EQ(rig.start({"ZV_NAT_PORT_MAPPING=false"}, true), "");
  auto& host = rig.host->child;
  const auto offer = rig.offer();
  ASSERT_TRUE(offer) << host.output();
  auto viewer = rig.viewer({"--relay-offer", *offer, "--seconds", "6"});
  const auto run = viewer.finish(60s);
  (void)host.read_output(500ms);
  EXPECT_EQ(run.exit, 0) << story(run, host);
  EXPECT_GT(run.figure("декодировано"), 20) << story(run, host);
  EXPECT_TRUE(holding(host, "portmap: назначение").empty()) << host.output();
  EXPECT_EQ(rig.gateway->rules().find("dport"), std::string::npos) << rig.gateway->rules();
  for (const auto& l : run.lines) {
    if (l.starts_with("кандидаты пути:")) {
      EXPECT_EQ(field_of(l, "port_mapped"), "0") << l;
    }
  }
}

}  // namespace
}  // namespace zv::e2e
