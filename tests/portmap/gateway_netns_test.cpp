// The port-mapping task and its exchanges against miniupnpd. Three namespaces: the host's LAN
// side (192.168.77.2, default route through the gateway), the gateway (192.168.77.1 on the
// LAN, the external address on its WAN side, miniupnpd and its nftables chains), and an outer
// one behind the WAN side. The external address exists only there. Needs root, miniupnpd
// and nft (the test skips otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "portmap/exchange.hpp"
#include "portmap/task.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/miniupnpd.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::portmap::gateway_test {
namespace {

using namespace std::chrono_literals;
using zv::testing::NetSide;

// Must lie outside the reserved ranges, or miniupnpd would refuse the mappings that the other
// tests expect. map_and_unmap also has it spelled out in a log string, so both change together.
constexpr const char* kExternal = "84.17.2.3";
const IpAddress kGateway = IpAddress::v4(192, 168, 77, 1);
const IpAddress kLocal = IpAddress::v4(192, 168, 77, 2);

struct GatewaySetup {
  bool natpmp = true;
  bool upnp = true;
  // A WAN address in a reserved range, without ext_ip: miniupnpd refuses every mapping.
  bool reserved_external = false;
};

class MiniupnpdGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    miniupnpd_ = zv::testing::system_tool("miniupnpd");
    nft_ = zv::testing::system_tool("nft");
    if (miniupnpd_.empty() || nft_.empty())
      GTEST_SKIP() << "miniupnpd or nft missing (scripts/packages.d/portmap-tests.txt)";
    std::string error;
    lan_ = zv::testing::NetnsPair::create(&error);
    ASSERT_TRUE(lan_) << error;
    wan_ = zv::testing::NetnsPair::create(&error);
    ASSERT_TRUE(wan_) << error;
    dir_ = std::filesystem::temp_directory_path() /
           ("zv-portmap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Also runs after a skipped or failed SetUp, where the optionals are empty and dir_ may be too.
  // The log goes before the runtime it was built on, and both go before the gateway.
  void TearDown() override {
    log_.reset();
    rt_.reset();
    gateway_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A failed ASSERT returns from this helper only, so start_gateway runs on after a failed
  // command. The tests wrap start_gateway in ASSERT_NO_FATAL_FAILURE, which stops them there.
  void must(NetSide side, zv::testing::NetnsPair& pair, std::vector<std::string> argv) {
    auto r = pair.run(side, argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                           << r.output;
  }

  // The LAN, the WAN link to the outer namespace, the nftables chains and miniupnpd.
  void start_gateway(const GatewaySetup& g) {
    const std::string ip = zv::testing::system_tool("ip");
    const std::string ext = g.reserved_external ? "203.0.113.1" : kExternal;
    // The LAN has only its 192.168.77.0/24 addresses.
    must(NetSide::a, *lan_, {ip, "addr", "flush", "dev", "zv-a"});
    must(NetSide::b, *lan_, {ip, "addr", "flush", "dev", "zv-b"});
    must(NetSide::a, *lan_, {ip, "addr", "add", "192.168.77.2/24", "dev", "zv-a"});
    must(NetSide::b, *lan_, {ip, "addr", "add", "192.168.77.1/24", "dev", "zv-b"});
    must(NetSide::a, *lan_, {ip, "route", "add", "default", "via", "192.168.77.1", "metric", "5"});
    // One veth pair joins the two NetnsPairs: zv-w lands in the gateway's namespace, which is side
    // b of lan_, and zv-o in side a of wan_. The gateway namespace thus has both a LAN and a WAN
    // interface.
    auto link = zv::testing::run_capture(
        {ip, "link", "add", "zv-w", "netns", lan_->name(NetSide::b), "type", "veth", "peer", "name",
         "zv-o", "netns", wan_->name(NetSide::a)},
        10s);
    ASSERT_EQ(link.status, 0) << link.output;
    must(NetSide::b, *lan_, {ip, "addr", "add", ext + "/24", "dev", "zv-w"});
    must(NetSide::b, *lan_, {ip, "link", "set", "zv-w", "up"});
    must(NetSide::a, *wan_,
         {ip, "addr", "add", (g.reserved_external ? "203.0.113.9/24" : "84.17.2.1/24"), "dev",
          "zv-o"});
    must(NetSide::a, *wan_, {ip, "link", "set", "zv-o", "up"});

    std::string error;
    gateway_ = zv::testing::Miniupnpd::start(lan_->exec_prefix(NetSide::b), dir_,
                                             {.ext_ifname = "zv-w",
                                              .ext_ip = g.reserved_external ? "" : kExternal,
                                              .listening_ip = "zv-b",
                                              .lan = "192.168.77.0/24",
                                              .natpmp = g.natpmp,
                                              .upnp = g.upnp},
                                             &error);
    ASSERT_TRUE(gateway_) << error;

    // The host's run time lives in the LAN namespace: its sockets and probes are made there.
    rt_ = lan_->in(NetSide::a, [] {
      // A network namespace belongs to a thread on Linux, and new threads inherit their creator's.
      // Starting the workers inside in() is therefore what puts them on the LAN; a runtime started
      // outside would probe the machine's own network.
      auto rt = runtime::Runtime::start({.name = "pm-gw", .workers = 2});
      return rt ? std::optional<runtime::Runtime>(std::move(*rt)) : std::nullopt;
    });
    ASSERT_TRUE(rt_);
    log_ = std::make_unique<zv::testing::WorkerLog>(*rt_, 2);
  }

  std::string rules() { return gateway_->rules(); }
  template <typename T>
  T run(runtime::Task<T> t) {
    return runtime::block_on(*rt_, std::move(t));
  }
  PortMapHandle start_task() {
    PortMapOptions o;  // the system's own probe, inside the LAN namespace
    return start_port_mapping(rt_->context().get_executor(), true, IpAddress::v4(0, 0, 0, 0),
                              std::make_shared<std::atomic<bool>>(false), std::move(o));
  }
  // done is tried before the clock is read, so it runs at least once even with a zero limit, and
  // false means that a try failed and the limit had passed.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Maps port 4000 with the task, expects `protocol` and the external address, then Off.
  void map_and_unmap(std::string_view protocol) {
    // The log line, the handle's status and the nftables rules are checked separately: the first
    // two are the task's own account, while the rules show what the gateway did.
    auto h = start_task();
    h.set(PortMapCommand::map(4000));
    const auto created = log_->wait_for("result=\"created\"", 15s);
    ASSERT_FALSE(created.empty()) << log_->dump() << gateway_->log();
    EXPECT_NE(created.find(fmt::format("protocol=\"{}\"", protocol)), std::string::npos) << created;
    EXPECT_NE(created.find("external=\"84.17.2.3:4000\""), std::string::npos) << created;
    // Port 5351 belongs to NAT-PMP and PCP, but the UPnP run goes through this check as well, so
    // the log line is expected to name it whichever protocol won.
    EXPECT_NE(created.find("gateway=\"192.168.77.1:5351\""), std::string::npos) << created;
    EXPECT_NE(created.find("internal=\"192.168.77.2:4000\""), std::string::npos) << created;
    // The status is not taken to be set as soon as the log line appears, so it is awaited before
    // the dereference below.
    ASSERT_TRUE(wait_until([&] { return h.status().has_value(); }));
    EXPECT_EQ(h.status()->external, (SocketAddress{*parse_ipv4(kExternal), 4000}));
    EXPECT_NE(rules().find("dport 4000"), std::string::npos) << rules();

    runtime::block_on(*rt_, stop_port_mapping(h));
    const auto deleted = log_->wait_for("result=\"deleted\"", 5s);
    ASSERT_FALSE(deleted.empty()) << log_->dump();
    EXPECT_NE(deleted.find("error=\"\""), std::string::npos) << deleted;
    EXPECT_TRUE(wait_until([&] { return rules().find("dport 4000") == std::string::npos; }, 5s))
        << rules();
  }

  std::string miniupnpd_, nft_;
  // Members are destroyed in reverse order, so the namespaces declared here outlast the gateway,
  // the runtime and the log below, even without TearDown's resets.
  std::optional<zv::testing::NetnsPair> lan_, wan_;
  std::filesystem::path dir_;
  std::optional<zv::testing::Miniupnpd> gateway_;
  std::optional<runtime::Runtime> rt_;
  std::unique_ptr<zv::testing::WorkerLog> log_;
};

TEST_F(MiniupnpdGateway, NatPmpCreatesAndDeletes) {
  ASSERT_NO_FATAL_FAILURE(start_gateway({.natpmp = true, .upnp = false}));
  map_and_unmap("NAT-PMP");
}

TEST_F(MiniupnpdGateway, UpnpIgdCreatesAndDeletes) {
  ASSERT_NO_FATAL_FAILURE(start_gateway({.natpmp = false, .upnp = true}));
  map_and_unmap("UPnP-IGD");
  // Turning natpmp off takes PCP away too, so two of the three methods fail before UPnP answers: 3
  // - 1 = 2 log lines.
  EXPECT_EQ(log_->count("portmap: протокол не сработал"), 2u) << "NAT-PMP and PCP first";
}

// miniupnpd serves NAT-PMP and PCP behind one switch, so PCP is asked by its own exchange.
TEST_F(MiniupnpdGateway, PcpCreatesRenewsAndDeletes) {
  ASSERT_NO_FATAL_FAILURE(start_gateway({.natpmp = true, .upnp = false}));
  const MappingTarget target{SocketAddress{kGateway, kNatPmpPort}, kLocal, 4000};
  // A PCP gateway ties a mapping to its nonce and expects the same one in a renewal or deletion.
  // apply_mapping gets no nonce argument, so it has to find what it needs in the mapping passed to
  // it.
  const PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto m = run(pcp_map_exchange(target, 7200, nonce, 4000, std::nullopt));
  ASSERT_TRUE(m) << m.error().text() << gateway_->log();
  EXPECT_EQ(m->external, (SocketAddress{*parse_ipv4(kExternal), 4000}));
  // The 7200 s is a request; the gateway may grant another lifetime, so any value above zero
  // passes.
  EXPECT_GT(m->lifetime_s, 0u);
  EXPECT_NE(rules().find("dport 4000"), std::string::npos);
  auto renewed = run(apply_mapping(target, *m, 7200));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->external, m->external);
  // In PCP a lifetime of 0 turns a mapping request into a deletion, so the renewal above and this
  // call differ in that number alone.
  auto deleted = run(apply_mapping(target, *m, 0));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(wait_until([&] { return rules().find("dport 4000") == std::string::npos; }, 5s))
      << rules();
}

TEST_F(MiniupnpdGateway, ReservedExternalAddressRefusesEveryMethod) {
  // Every method is switched on, so a failure can't be put down to a protocol that isn't offered.
  // NAT-PMP, PCP and UPnP are each refused once, which gives the count of 3 below.
  ASSERT_NO_FATAL_FAILURE(start_gateway({.natpmp = true, .upnp = true, .reserved_external = true}));
  auto h = start_task();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(
      log_->wait_for("portmap: шлюз не назначил порт (не поддерживает или отказал)", 20s).empty())
      << log_->dump() << gateway_->log();
  EXPECT_EQ(log_->count("portmap: протокол не сработал"), 3u) << log_->dump();
  // Refused answers, not a gateway that is not there.
  EXPECT_NE(log_->wait_for("protocol=\"NAT-PMP\"").find("неверный ответ шлюза"), std::string::npos)
      << log_->dump();
  EXPECT_NE(log_->wait_for("protocol=\"PCP\"").find("неверный ответ шлюза"), std::string::npos)
      << log_->dump();
  EXPECT_EQ(log_->count("portmap: назначение"), 0u);
  EXPECT_FALSE(h.status());
  runtime::block_on(*rt_, stop_port_mapping(h));
  // The count is taken after the stop: a value of 1 means that stopping with no mapping held adds
  // no second refusal report, and that the task did not repeat it meanwhile.
  EXPECT_EQ(log_->count("portmap: шлюз не назначил порт"), 1u);
}

}  // namespace
}  // namespace zv::host::portmap::gateway_test
