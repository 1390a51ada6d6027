// A session over two path sockets in a pair of network namespaces, each side a process of
// its own: the Host and a raw-UDP relay in side a, the Client in side b. Both derive the path
// key from their real TLS sessions and exchange candidate generations over a control stream;
// the Host nominates the direct path, the relay stops carrying QUIC datagrams, the Client
// follows; an iptables rule on the direct ports (the relay's port untouched) kills the path
// and the session goes back to the relay on silence without losing stream data; restored,
// the Host comes back to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "path_peer_support.hpp"
#include "zv/testing/machine_load.hpp"
#include "zv/testing/netns.hpp"
#include "zv/transport/path/path_select.hpp"

namespace zv::transport::path::peer_tests {
namespace {

std::string run_iptables(const std::vector<std::string>& args) {
  std::vector<std::string> argv{zv::testing::system_tool("iptables")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = zv::testing::run_capture(argv);
  return r.status == 0 ? std::string() : (r.output.empty() ? "iptables failed" : r.output);
}

// Drops (or lets through again) the direct datagrams between the two ports: what reaches
// the Host, and with `both` also what it sends.
std::string cut_direct(std::uint16_t host_port, std::uint16_t client_port, bool cut, bool both) {
  const std::string op = cut ? "-I" : "-D";
  const auto hp = std::to_string(host_port), cp = std::to_string(client_port);
  if (both)
    if (auto e =
            run_iptables({op, "OUTPUT", "-p", "udp", "--sport", hp, "--dport", cp, "-j", "DROP"});
        !e.empty())
      return e;
  return run_iptables({op, "INPUT", "-p", "udp", "--sport", cp, "--dport", hp, "-j", "DROP"});
}

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return testing::eventually(f, limit);
}

// The Host's process, in side a with the relay.
TEST(PathPairInner, DISABLED_Host) {
  const char* here = std::getenv("ZV_PAIR_HOST_ADDR");
  if (!here) GTEST_SKIP() << "runs only inside the pair test";
  auto log = log_to_stderr("zv-pair-host");
  auto host_sock = UdpSocket::bind(quic::make_address(here, 0));
  auto relay_sock = UdpSocket::bind(quic::make_address(here, 0));
  ASSERT_TRUE(host_sock && relay_sock);
  const auto host_addr = *(*host_sock)->local_address();
  RawUdpRelay relay(*relay_sock, host_addr);
  PathPeer peer(PathPeer::unbound_socket(*host_sock, relay.address(), RelaySlot::Host),
                {host_addr});
  std::cout << "relay=" << socket_address_text(relay.address()) << std::endl;
  ASSERT_TRUE(peer.connect(20s));
  RelayState* const st = peer.state().get();
  PatternWriter writer(peer.conn(), 4000);
  peer.start_exchange();

  // Nomination within 3 s of the first generations.
  ASSERT_TRUE(
      wait_for([&] { return peer.own_generation() >= 1 && peer.peer_generation() >= 1; }, 10s))
      << "own " << peer.own_generation() << " peer " << peer.peer_generation();
  const auto first_gen = SteadyClock::now();
  ASSERT_TRUE(wait_for([&] { return st->send_slot.load() != 0; }, 10s)) << "never nominated";
  const auto nominated_ms = ms_since(first_gen);
  std::cout << "nominated_ms=" << nominated_ms << std::endl;
  EXPECT_LE(nominated_ms, 3000);
  EXPECT_EQ(st->send_epoch.load(), 1u);
  const auto client_addr = *unpack_address(st->send_slot.load());

  // The relay stops carrying QUIC datagrams once the Client has followed.
  const auto quiet_relay = [&] {
    const auto a = relay.counts();
    std::this_thread::sleep_for(1s);
    const auto b = relay.counts();
    return a.quic_to_host == b.quic_to_host && a.quic_to_client == b.quic_to_client;
  };
  EXPECT_TRUE(wait_for(quiet_relay, 8s)) << "QUIC still through the relay";
  const auto direct_rx = st->path_counters.direct_received.load();
  EXPECT_GT(direct_rx, 0u);

  // Two cuts. The first drops the direct datagrams both ways: either side may hear the
  // silence first (the Client then tells the Host with the fallback flag). The second drops
  // only what reaches the Host, so the Host alone hears the silence. The first failure
  // comes back after 1 s of rest, the second, within 60 s of it, only after 5 s.
  for (int cut = 1; cut <= 2; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const bool both = cut == 1;
    Duration threshold{};
    {
      std::lock_guard lk(st->paths_mu);
      threshold = silence_threshold(st->paths.find(client_addr));
    }
    ASSERT_EQ(cut_direct(port_of(host_addr), port_of(client_addr), true, both), "");
    const auto cut_at = SteadyClock::now();
    ASSERT_TRUE(wait_for([&] { return st->send_slot.load() == 0; }, 10s)) << "no fallback";
    const auto fallback_ms = ms_since(cut_at);
    std::cout << "cut=" << cut << " fallback_ms=" << fallback_ms << " threshold_ms="
              << std::chrono::duration_cast<std::chrono::milliseconds>(threshold).count()
              << std::endl;
    // The silence clock started with the first unanswered send, at the cut; the check runs
    // every 50 ms. When the Client hears the silence first, its word comes through the relay;
    // a machine with more runnable threads than processors holds either side off for longer.
    const std::int64_t slack_ms = zv::testing::load_per_processor() > 1.0 ? 1500 : 300;
    EXPECT_LE(fallback_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(threshold).count() + slack_ms);
    EXPECT_EQ(st->send_epoch.load(), static_cast<std::uint32_t>(2 * cut));
    EXPECT_FALSE(peer.conn().is_closed());
    const auto on_relay = relay.counts();
    EXPECT_TRUE(wait_for(
        [&] {
          const auto c = relay.counts();
          return c.quic_to_host > on_relay.quic_to_host &&
                 c.quic_to_client > on_relay.quic_to_client;
        },
        5s))
        << "QUIC did not come back to the relay";
    // Restored only after the relay has carried the session for more than a second, so the
    // failure counts (an outage of the whole line would not).
    std::this_thread::sleep_for(cut == 1 ? 2s : 1500ms);
    ASSERT_EQ(cut_direct(port_of(host_addr), port_of(client_addr), false, both), "");
    ASSERT_TRUE(wait_for([&] { return st->send_slot.load() != 0; }, 15s)) << "never back";
    const auto back_ms = ms_since(cut_at);
    std::cout << "cut=" << cut << " back_ms=" << back_ms << std::endl;
    EXPECT_EQ(st->send_epoch.load(), static_cast<std::uint32_t>(2 * cut + 1));
    if (cut == 2) {
      EXPECT_GE(back_ms - fallback_ms, 5000);
    }
    EXPECT_TRUE(wait_for(quiet_relay, 8s)) << "QUIC still through the relay";
  }
  EXPECT_EQ(st->epoch.load(), st->send_epoch.load());

  writer.finish();
  EXPECT_FALSE(writer.failed());
  std::cout << "written=" << writer.written() << std::endl;
  // The Client closes once it has read the whole stream.
  EXPECT_TRUE(peer.conn().wait_closed(testing::in(30s)));
  const auto c = relay.counts();
  std::cout << "relay quic_to_host=" << c.quic_to_host << " quic_to_client=" << c.quic_to_client
            << " probes_to_host=" << c.probes_to_host << " probes_to_client=" << c.probes_to_client
            << std::endl;
  peer.shut_down();
}

// The Client's process, in side b.
TEST(PathPairInner, DISABLED_Client) {
  const char* here = std::getenv("ZV_PAIR_CLIENT_ADDR");
  const char* relay = std::getenv("ZV_PAIR_RELAY");
  if (!here || !relay) GTEST_SKIP() << "runs only inside the pair test";
  auto log = log_to_stderr("zv-pair-client");
  auto sock = UdpSocket::bind(quic::make_address(here, 0));
  ASSERT_TRUE(sock);
  const auto addr = *(*sock)->local_address();
  PathPeer peer(PathPeer::unbound_socket(*sock, parse_socket_address(relay), RelaySlot::Initiator),
                {addr});
  ASSERT_TRUE(peer.connect(20s));
  peer.start_exchange();
  const auto got = read_pattern(peer.conn(), 120s);
  std::cout << "read=" << got.bytes << " intact=" << got.intact << " ended=" << got.ended
            << " longest_gap_ms=" << got.longest_gap_ms << " error=" << got.error << std::endl;
  EXPECT_TRUE(got.ended) << got.error;
  EXPECT_TRUE(got.intact);
  std::cout << "client_epoch=" << peer.state()->send_epoch.load() << std::endl;
  peer.conn().close(0);
  peer.shut_down();
}

TEST(PathPairInNamespaces, TheHostNominatesLeavesOnSilenceAndReturns) {
  if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto net = zv::testing::NetnsPair::create(&error);
  ASSERT_TRUE(net) << error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  opt.merge_stderr = true;
  PeerChild host{"host"}, client{"client"};
  opt.env = {"ZV_PAIR_HOST_ADDR=" + net->address(zv::testing::NetSide::a)};
  host.proc = net->spawn(
      zv::testing::NetSide::a,
      {self, "--gtest_filter=PathPairInner.DISABLED_Host", "--gtest_also_run_disabled_tests"}, opt);
  ASSERT_TRUE(host.proc);
  host.proc->close_input();
  const auto until = SteadyClock::now() + 150s;
  while (!host.value("relay") && !host.status && SteadyClock::now() < until) host.pump();
  ASSERT_TRUE(host.value("relay")) << host.output;
  opt.env = {"ZV_PAIR_CLIENT_ADDR=" + net->address(zv::testing::NetSide::b),
             "ZV_PAIR_RELAY=" + *host.value("relay")};
  client.proc = net->spawn(
      zv::testing::NetSide::b,
      {self, "--gtest_filter=PathPairInner.DISABLED_Client", "--gtest_also_run_disabled_tests"},
      opt);
  ASSERT_TRUE(client.proc);
  client.proc->close_input();
  while ((!host.status || !client.status) && SteadyClock::now() < until) {
    host.pump();
    client.pump();
  }
  ASSERT_TRUE(host.status && client.status) << host.output << client.output;
  EXPECT_EQ(*host.status, 0) << host.output;
  EXPECT_EQ(*client.status, 0) << client.output;
  EXPECT_NE(host.output.find("[  PASSED  ] 1 test"), std::string::npos) << host.output;
  EXPECT_NE(client.output.find("[  PASSED  ] 1 test"), std::string::npos) << client.output;

  // The Host: nominated, back to the relay, nominated, back on its own silence, nominated,
  // each raising the epoch by one; the Client follows each move to the direct path by the
  // active flag.
  const auto hs = switches_in(host.output);
  ASSERT_EQ(hs.size(), 5u) << host.output;
  for (std::size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].epoch, i + 1) << i;
  EXPECT_EQ(hs[0].reason, "nominated");
  EXPECT_TRUE(hs[1].reason == "silence" || hs[1].reason == "peer_fallback") << hs[1].reason;
  EXPECT_EQ(hs[1].path, "relay");
  EXPECT_EQ(hs[2].reason, "nominated");
  EXPECT_EQ(hs[3].reason, "silence");
  EXPECT_EQ(hs[3].path, "relay");
  EXPECT_EQ(hs[4].reason, "nominated");
  EXPECT_NE(host.output.find("path: тишина на прямом пути — возврат на relay"), std::string::npos);
  const auto cs = switches_in(client.output);
  ASSERT_FALSE(cs.empty()) << client.output;
  EXPECT_EQ(cs.front().reason, "peer_active");
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(cs[i].epoch, i + 1) << i;
    if (cs[i].path != "relay") {
      EXPECT_EQ(cs[i].reason, "peer_active") << i;
    }
  }
  EXPECT_EQ(client.value("ended"), "1") << client.output;
  EXPECT_EQ(client.value("intact"), "1") << client.output;
  EXPECT_EQ(host.output.find("IdleTimeout"), std::string::npos);
}

}  // namespace
}  // namespace zv::transport::path::peer_tests
