// The client inside a network namespace made by the test, against test servers in the other
// one. Names come from the client namespace's own /etc/netns/<name>/hosts; its resolv.conf
// names an address where nothing answers, so every DNS query stays unanswered. The client
// side runs as a child process of this program (only `ip netns exec` puts those files in
// place), in the test RendezvousNetnsChild.Run with the scenario in the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_server.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::rendezvous {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The parent passes these three variables to the child through /usr/bin/env in run_client. A
// missing scenario is how the child test knows it was started by an ordinary run and must skip.
constexpr const char* kScenario = "ZV_RDV_NETNS_SCENARIO";
constexpr const char* kCache = "ZV_RDV_NETNS_CACHE";
constexpr const char* kDoors = "ZV_RDV_NETNS_DOORS";

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined. Callers therefore can't tell unset from empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Splits on commas without trimming: "a,b" gives doors a and b, neither with a built-in address.
// An empty list still gives one door with an empty text, which the "defaults" scenario gets and
// then replaces.
std::vector<ServerDoor> doors_of(const std::string& list) {
  std::vector<ServerDoor> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    // At the last item comma is npos, so the length is huge and substr cuts it at the end of the
    // string.
    out.push_back(ServerDoor{list.substr(start, comma - start), std::nullopt});
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The client's side of each scenario.
TEST(RendezvousNetnsChild, Run) {
  const std::string scenario = env(kScenario);
  if (scenario.empty()) GTEST_SKIP() << "runs only as the client of a namespace test";
  auto rt = *runtime::Runtime::start({.name = "rdv-netns", .workers = 2, .blocking = 4});
  testing::WorkerLog log(rt, 2, "debug");
  // A fixed seed makes the identity the same in each run, with a key path that names no real file.
  identity::Seed seed;
  seed[5] = 9;
  auto id = std::make_shared<const identity::DeviceIdentity>("/nonexistent/key", seed);
  // An empty path means no cache at all, which the client takes as nullopt.
  const std::optional<fs::path> cache =
      env(kCache).empty() ? std::nullopt : std::optional<fs::path>(env(kCache));
  auto doors = doors_of(env(kDoors));
  // The spare door comes first and can't win, so the connection has to come from the second door.
  if (scenario == "defaults") {
    // The primary server of a defaults table: its spare door (a name nobody answers, with a
    // built-in address where nothing listens) first, then the entry itself.
    const BuiltinServers defaults{.primary_host = "rdv.test",
                                  .secondary_host = "rdv-2.test",
                                  .secondary_address = "192.0.2.20",
                                  .spare_host = "spare.test",
                                  .spare_address = "10.201.0.2"};
    doors = server_doors("rdv.test", defaults);
    ASSERT_EQ(doors.size(), 2u);
    const auto start = Clock::now();
    auto c = runtime::block_on(rt, rendezvous_connect(doors, std::nullopt, id));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(c) << fmt_rendezvous_error(c.error()) << "\n" << log.dump();
    EXPECT_EQ(c->label, "rdv.test");
    // The lower bound shows that the second door was held back while the first had its chance. The
    // upper one stays under the 1.5 s after which a silent DNS lookup is given up, so the
    // connection did not wait for spare.test to run out of time.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_NE(log.wait_for("соединение через запасной вход сервера", 0ms).find("attempt=2"),
              std::string::npos)
        << log.dump();
    // Registering sends a real request, so the winning connection is shown to carry data and not
    // only to have finished its handshake.
    EXPECT_TRUE(runtime::block_on(rt, rendezvous_register(*c, {})));
    return;
  }
  if (scenario == "grace") {
    // A literal door at once, a name whose resolver stays silent settled 100 ms later on its
    // built-in address.
    auto entries = doors;
    // Both the address and port 7302 differ from anything silent.test could yield by itself, so
    // finding them in the result proves that the built-in address was used.
    entries[1].fixed_address = transport::quic::make_address("192.0.2.8", 7302);
    const auto start = Clock::now();
    auto got = runtime::block_on(rt, resolve_rendezvous_servers(entries, std::nullopt));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(got) << fmt_rendezvous_error(got.error());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(transport::quic::address_text((*got)[1].address), "192.0.2.8:7302");
    // The second entry is settled after the 100 ms of grace, well before the resolver's own limit
    // of 1.5 s.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 600ms);
    // The same entries without a built-in address: the slow one has nothing to fall back on and is
    // dropped, leaving the literal door alone.
    entries[1].fixed_address.reset();
    got = runtime::block_on(rt, resolve_rendezvous_servers(entries, std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
    EXPECT_NE(
        log.wait_for("вход сервера не разрешился", 0ms).find("DNS отвечает дольше других входов"),
        std::string::npos)
        << log.dump();
    return;
  }
  // Two rounds in one process, because the fallback to the cached address warns the first time and
  // only writes a debug record the second. The log counts below rely on exactly two.
  const auto rounds = scenario == "silent" ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto c = runtime::block_on(rt, rendezvous_connect(doors, cache, id));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(c) << fmt_rendezvous_error(c.error()) << "\n" << log.dump();
    auto ack = runtime::block_on(rt, rendezvous_register(*c, {}));
    ASSERT_TRUE(ack) << fmt_rendezvous_error(ack.error()) << "\n" << log.dump();
    if (scenario == "silent") {
      // Each round waits out the resolver's limit again before the cached address is used, so the
      // bounds hold for both.
      EXPECT_GE(took, 1500ms);
      EXPECT_LT(took, 3s);
    }
    if (scenario == "bye") {
      EXPECT_LT(took, 700ms) << "a silent door makes the next one start at once";
      // The label is the text of the door that won, here the one behind the mute server.
      EXPECT_EQ(c->label, doors[1].text);
    }
  }
  if (scenario == "silent") {
    // Round one gives the warning and round two the debug record, one of each.
    EXPECT_EQ(log.count("имя не разрешилось — использую последний рабочий адрес"), 1u)
        << log.dump();
    EXPECT_EQ(log.count("имя не разрешилось, последний рабочий адрес"), 1u) << log.dump();
    EXPECT_NE(log.wait_for("DNS не ответил за 1,5 с", 0ms), "") << log.dump();
  }
  if (scenario == "bye") {
    const auto silent = log.wait_for("сервер молчит после рукопожатия", 0ms);
    // The round trip between two namespaces on one host is tiny, so twice its value falls under
    // the floor of watch_window and the window is 150 ms.
    EXPECT_NE(silent.find("window_ms=150"), std::string::npos) << log.dump();
    EXPECT_NE(silent.find("attempt=1"), std::string::npos) << log.dump();
    EXPECT_NE(log.wait_for("соединение через запасной вход сервера", 0ms).find("attempt=2"),
              std::string::npos)
        << log.dump();
  }
}

// The parent's side: each test starts the servers it needs in side b, then run_client starts this
// same program in side a and judges it by its exit status and output.
class RendezvousNetns : public ::testing::Test {
 protected:
  // Runs the client's side in side a; its output on failure.
  void run_client(testing::NetnsPair& net, const std::string& scenario, const std::string& doors,
                  const fs::path& cache) {
    // `ip netns exec` lays the files of this folder over those in /etc for the command it starts,
    // so they must be written before the child is launched.
    const fs::path etc = fs::path("/etc/netns") / net.name(testing::NetSide::a);
    fs::create_directories(etc);
    etc_ = etc;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the child reads it.
    std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n10.201.0.2 rdv.test\n";
    // Nothing answers at 10.201.0.9: every DNS query stays unanswered.
    std::ofstream(etc / "resolv.conf") << "nameserver 10.201.0.9\noptions timeout:30 attempts:1\n";
    std::vector<std::string> argv = net.exec_prefix(testing::NetSide::a);
    // The result is env, the variables, the namespace prefix, then the program. env stands
    // outermost, so the variables are inherited through `ip netns exec` by the child.
    argv.insert(argv.begin(),
                {"/usr/bin/env", std::string(kScenario) + "=" + scenario,
                 std::string(kDoors) + "=" + doors, std::string(kCache) + "=" + cache.string()});
    // The link is resolved here: passed on as it is, /proc/self/exe would name whichever program
    // opens it inside the prefix.
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=RendezvousNetnsChild.Run");
    const auto r = testing::run_capture(argv, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    // A skipped test also exits with 0 but is counted as "0 tests" passed, so this line catches a
    // child that never got its scenario.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
  ~RendezvousNetns() override {
    std::error_code ec;
    // etc_ is still empty when the test was skipped before run_client. The error_code form keeps
    // the destructor from throwing.
    if (!etc_.empty()) fs::remove_all(etc_, ec);
  }

  testing::TempDir dir_;
  fs::path etc_;
};

// The cache is written by the child and read here through the shared file system. Its key is the
// name with the default port added, its value the address that worked.
TEST_F(RendezvousNetns, NameFromTheNamespacesHostsIsResolvedAndCached) {
  ZV_REQUIRE_NETNS(net);
  TestServer server({"--listen", "10.201.0.2:7301"}, net.exec_prefix(testing::NetSide::b));
  ASSERT_EQ(server.address(), "10.201.0.2:7301");
  const auto cache = dir_ / "rendezvous-addr.toml";
  run_client(net, "name", "rdv.test", cache);
  EXPECT_NE(server.next_request().find("envelope=ok"), std::string::npos);
  EXPECT_EQ(load_addr_cache(cache).addrs,
            (std::map<std::string, std::string>{{"rdv.test:7301", "10.201.0.2:7301"}}));
}

TEST_F(RendezvousNetns, SilentResolverGivesTheCachedAddressAfterItsLimit) {
  ZV_REQUIRE_NETNS(net);
  TestServer server({"--listen", "10.201.0.2:7301"}, net.exec_prefix(testing::NetSide::b));
  ASSERT_FALSE(server.address().empty());
  const auto cache = dir_ / "rendezvous-addr.toml";
  // Filled before the child starts: silent.test is in no hosts file and its DNS query gets no
  // reply, so this entry is the only way to the server.
  remember_working_address(cache, "silent.test:7301",
                           transport::quic::make_address("10.201.0.2", 7301));
  run_client(net, "silent", "silent.test", cache);
}

TEST_F(RendezvousNetns, PrimaryOfADefaultsTableWinsThroughItsSecondDoor) {
  ZV_REQUIRE_NETNS(net);
  TestServer server({"--listen", "10.201.0.2:7301"}, net.exec_prefix(testing::NetSide::b));
  ASSERT_FALSE(server.address().empty());
  // No doors are passed, since the child builds them from its own defaults table.
  run_client(net, "defaults", "", dir_ / "rendezvous-addr.toml");
  EXPECT_NE(server.next_request().find("envelope=ok"), std::string::npos);
}

// No server is started, because this scenario only resolves the entries and never connects.
TEST_F(RendezvousNetns, SlowEntryIsSettledAfterTheGracePeriod) {
  ZV_REQUIRE_NETNS(net);
  run_client(net, "grace", "10.201.0.2:7301,silent.test", dir_ / "rendezvous-addr.toml");
}

TEST_F(RendezvousNetns, DoorSilentAfterItsHandshakeIsGivenUpWithBye) {
  ZV_REQUIRE_NETNS(net);
  const auto prefix = net.exec_prefix(testing::NetSide::b);
  TestServer mute({"--listen", "10.201.0.2:7301"}, prefix);
  TestServer live({"--listen", "10.201.0.2:7302"}, prefix);
  ASSERT_FALSE(mute.address().empty());
  ASSERT_FALSE(live.address().empty());
  // The first server's short-header packets (its HANDSHAKE_DONE and everything after the
  // handshake) never leave its namespace.
  const auto drop = net.run(testing::NetSide::b, {testing::system_tool("iptables"), "-A", "OUTPUT",
                                                  "-p", "udp", "--sport", "7301", "-m", "u32",
                                                  "--u32", "0>>22&0x3C@8>>31=0", "-j", "DROP"});
  ASSERT_EQ(drop.status, 0) << drop.output;
  run_client(net, "bye", "10.201.0.2:7301,10.201.0.2:7302", dir_ / "rendezvous-addr.toml");
}

}  // namespace
}  // namespace zv::rendezvous
