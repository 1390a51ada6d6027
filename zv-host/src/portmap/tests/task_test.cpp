// The port-mapping task: its start rules, the renewal and change tables, the mapping record,
// and the task against the scripted gateway with a network of the test's own.
#include "portmap/task.hpp"

#include "portmap/path_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_gateway.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/virtual_clock.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::portmap::task_test {
namespace {

using namespace std::chrono_literals;
using testing::NatPmpMode;
using testing::PcpMode;
using testing::ScriptedGateway;

const IpAddress kLo = IpAddress::v4(127, 0, 0, 1);

IpAddress v6(std::initializer_list<std::uint8_t> tail) {
  IpAddress ip;
  ip.v6 = true;
  std::size_t i = 16 - tail.size();
  for (auto b : tail) ip.octets[i++] = b;
  return ip;
}

TEST(PortMapTables, RenewalDelay) {
  struct Case {
    std::uint32_t lifetime_s;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {{121, 60500ms},
                        {7200, 3600s},
                        {100, 60s},
                        {30, 60s},
                        {0, 60s},
                        {120, 60s},
                        {4294967295u, std::chrono::milliseconds(4294967295ull * 500)}};
  for (const auto& c : cases) EXPECT_EQ(renew_delay(c.lifetime_s), c.want) << c.lifetime_s;
}

TEST(PortMapTables, DoubleNatRanges) {
  struct Case {
    IpAddress ip;
    bool want;
  };
  const Case cases[] = {
      {IpAddress::v4(100, 100, 1, 1), true},    {IpAddress::v4(100, 128, 0, 1), false},
      {IpAddress::v4(100, 64, 0, 0), true},     {IpAddress::v4(100, 63, 255, 255), false},
      {IpAddress::v4(172, 31, 255, 255), true}, {IpAddress::v4(172, 32, 0, 1), false},
      {IpAddress::v4(172, 16, 0, 0), true},     {IpAddress::v4(172, 15, 255, 255), false},
      {IpAddress::v4(192, 168, 0, 1), true},    {IpAddress::v4(192, 169, 0, 1), false},
      {IpAddress::v4(10, 0, 0, 1), true},       {IpAddress::v4(11, 0, 0, 1), false},
      {IpAddress::v4(203, 0, 113, 7), false},   {v6({10, 0, 0, 1}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_double_nat(SocketAddress{c.ip, 1}), c.want) << ip_text(c.ip);
}

TEST(PortMapTables, ChangeDetection) {
  const NetworkSnapshot base{SocketAddress{IpAddress::v4(192, 168, 1, 1), 5351},
                             IpAddress::v4(192, 168, 1, 20),
                             {IpAddress::v4(10, 0, 0, 5), IpAddress::v4(192, 168, 1, 20)}};
  const auto with = [&](auto edit) {
    NetworkSnapshot s = base;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    PortMapCommand cmd;
    NetworkSnapshot net;
    bool change;
  };
  const Case cases[] = {
      {"same", PortMapCommand::map(4000), base, false},
      {"other port", PortMapCommand::map(4001), base, true},
      {"off", PortMapCommand::off(), base, true},
      {"gateway gone", PortMapCommand::map(4000), with([](auto& s) { s.gateway.reset(); }), true},
      {"other gateway", PortMapCommand::map(4000),
       with([](auto& s) { s.gateway->ip = IpAddress::v4(192, 168, 1, 254); }), true},
      {"other gateway port", PortMapCommand::map(4000), with([](auto& s) { s.gateway->port = 1; }),
       true},
      {"gateway of another family", PortMapCommand::map(4000), with([](auto& s) {
         s.gateway->ip = v6({192, 168, 1, 1});
       }),
       true},
      {"other local address", PortMapCommand::map(4000),
       with([](auto& s) { s.local = IpAddress::v4(192, 168, 1, 21); }), true},
      {"address added", PortMapCommand::map(4000),
       with([](auto& s) { s.addresses.push_back(IpAddress::v4(192, 168, 2, 1)); }), true},
      {"address replaced", PortMapCommand::map(4000),
       with([](auto& s) { s.addresses[0] = IpAddress::v4(10, 0, 0, 6); }), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_change(PortMapCommand::map(4000), base, c.cmd, c.net), c.change) << c.name;
  EXPECT_FALSE(
      is_change(PortMapCommand::off(), NetworkSnapshot{}, PortMapCommand::off(), NetworkSnapshot{}))
      << "two empty snapshots are equal";
}

TEST(PortMapTables, ControlValueAndLoopback) {
  EXPECT_EQ(PortMapCommand::map(4000).packed(), 1u | 4000u << 16);
  EXPECT_EQ(PortMapCommand::stop().packed(), 2u);
  EXPECT_EQ(PortMapCommand::off().packed(), 0u);
  EXPECT_EQ(PortMapCommand::unpack(1u | 4000u << 16), PortMapCommand::map(4000));
  EXPECT_EQ(PortMapCommand::unpack(2u), PortMapCommand::stop());
  EXPECT_TRUE(is_loopback_listen(IpAddress::v4(127, 0, 0, 1)));
  EXPECT_TRUE(is_loopback_listen(IpAddress::v4(127, 1, 2, 3)));
  EXPECT_TRUE(is_loopback_listen(v6({1})));
  EXPECT_FALSE(is_loopback_listen(IpAddress::v4(0, 0, 0, 0)));
  EXPECT_FALSE(is_loopback_listen(v6({})));
  EXPECT_FALSE(is_loopback_listen(v6({0xFF, 0xFF, 127, 0, 0, 1}))) << "only ::1 itself";
}

TEST(PortMapTables, StatusAsThePathLayerReadsIt) {
  auto status = std::make_shared<StatusValue>(PortMapStatus());
  const auto source = port_mapping_source(status);
  EXPECT_FALSE(source());
  publish_port_map_status(*status,
                          PortMapGrant{4000, SocketAddress{IpAddress::v4(203, 0, 113, 7), 5000}});
  const auto v = source();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->internal_port, 4000);
  const auto* a = reinterpret_cast<const sockaddr_in*>(&v->external);
  EXPECT_EQ(a->sin_family, AF_INET);
  EXPECT_EQ(ntohs(a->sin_port), 5000);
  EXPECT_EQ(ntohl(a->sin_addr.s_addr), 0xCB007107u);
  publish_port_map_status(*status, std::nullopt);
  EXPECT_FALSE(source());
}

// The network the task sees, changed by the test.
struct TestNetwork {
  std::mutex mu;
  std::optional<std::pair<IpAddress, IpAddress>> gateway{std::pair{kLo, kLo}};
  std::vector<IpAddress> addresses{kLo};
  std::atomic<int> probes{0};

  NetworkProbe probe() {
    NetworkProbe p;
    p.gateway = [this] {
      ++probes;
      std::lock_guard lk(mu);
      return gateway;
    };
    p.addresses = [this] {
      std::lock_guard lk(mu);
      return addresses;
    };
    return p;
  }
};

class PortMapTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::start({.name = "pm-task", .workers = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    log_ = std::make_unique<zv::testing::WorkerLog>(*rt_, 2);
  }
  void TearDown() override {
    log_.reset();
    rt_.reset();
  }
  PortMapOptions options() {
    PortMapOptions o;
    o.probe = net_.probe();
    o.gateway_port = gw_.udp_port();
    o.ssdp_port = gw_.ssdp_port();
    if (clock_) o.clock = clock_;
    return o;
  }
  PortMapHandle start(bool enabled = true, IpAddress listen = IpAddress::v4(0, 0, 0, 0)) {
    return start_port_mapping(rt_->context().get_executor(), enabled, listen, stop_, options());
  }
  void stop(PortMapHandle& h) { runtime::block_on(*rt_, stop_port_mapping(h)); }
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string wait_log(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return log_->wait_for(text, limit);
  }
  // With the test's clock (`clock_`): moves it on by `step` each time the task waits on a
  // deadline that step reaches, until `done` holds; the time moved, none when `done` does not
  // hold within `limit` of that clock (or the task stops waiting on it).
  std::optional<std::chrono::milliseconds> advance_until(const std::function<bool()>& done,
                                                         std::chrono::milliseconds step,
                                                         std::chrono::milliseconds limit) {
    const auto from = clock_->now();
    const auto moved = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - from);
    };
    for (;;) {
      if (!wait_until([&] { return clock_->sleepers_ahead_within(step) > 0; })) return std::nullopt;
      if (done()) return moved();
      if (moved() >= limit) return std::nullopt;
      clock_->advance(step);
    }
  }

  ScriptedGateway gw_;
  TestNetwork net_;
  // The clock of the task's schedule when a test sets one before start(); the steady clock
  // otherwise.
  std::shared_ptr<zv::testing::VirtualClock> clock_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::Runtime> rt_;
  std::unique_ptr<zv::testing::WorkerLog> log_;
};

TEST_F(PortMapTask, NoTaskWhenOffOrOnLoopback) {
  struct Case {
    bool enabled;
    IpAddress listen;
    bool task;
  };
  const Case cases[] = {
      {false, IpAddress::v4(0, 0, 0, 0), false},  {true, IpAddress::v4(127, 0, 0, 1), false},
      {true, IpAddress::v4(127, 1, 2, 3), false}, {true, v6({1}), false},
      {true, IpAddress::v4(0, 0, 0, 0), true},    {true, v6({}), true}};
  for (const auto& c : cases) {
    auto h = start(c.enabled, c.listen);
    EXPECT_EQ(h.has_task(), c.task) << ip_text(c.listen);
    EXPECT_EQ(h.status_value()->closed(), !c.task) << "without a task the status has no writer";
    if (!c.task) {
      h.set(PortMapCommand::map(4000));
      EXPECT_FALSE(h.status());
    }
    stop(h);
  }
  EXPECT_TRUE(gw_.natpmp_requests().empty());
  EXPECT_TRUE(gw_.pcp_requests().empty());
  EXPECT_EQ(net_.probes.load(), 0) << "a task that was never asked to map does not probe";
}

TEST_F(PortMapTask, NatPmpMappingIsPublishedAndDeletedOnOff) {
  auto h = start();
  h.set(PortMapCommand::map(4000));
  const auto created = wait_log("portmap: назначение");
  ASSERT_NE(created.find("result=\"created\""), std::string::npos) << created;
  EXPECT_NE(created.find("protocol=\"NAT-PMP\""), std::string::npos);
  EXPECT_NE(created.find("external=\"203.0.113.7:4000\""), std::string::npos);
  EXPECT_NE(created.find("double_nat=false"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return h.status().has_value(); }));
  EXPECT_EQ(*h.status(), (PortMapGrant{4000, SocketAddress{IpAddress::v4(203, 0, 113, 7), 4000}}));
  EXPECT_TRUE(gw_.pcp_requests().empty()) << "a gateway that speaks NAT-PMP is not asked by PCP";

  h.set(PortMapCommand::off());
  const auto deleted = wait_log("result=\"deleted\"");
  ASSERT_FALSE(deleted.empty()) << log_->dump();
  EXPECT_NE(deleted.find("error=\"\""), std::string::npos) << deleted;
  EXPECT_FALSE(h.status());
  const auto reqs = gw_.natpmp_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3], (std::vector<std::uint8_t>{0, 1, 0, 0, 0x0F, 0xA0, 0, 0, 0, 0, 0, 0}));
  stop(h);
}

TEST_F(PortMapTask, RefusedNatPmpFallsToPcpWithOneDebugLine) {
  gw_.natpmp = NatPmpMode::Refuse;
  gw_.lifetime = 100;
  auto h = start();
  h.set(PortMapCommand::map(4000));
  const auto created = wait_log("result=\"created\"");
  ASSERT_NE(created.find("protocol=\"PCP\""), std::string::npos) << log_->dump();
  EXPECT_EQ(log_->count("portmap: протокол не сработал"), 1u);
  EXPECT_NE(log_->wait_for("portmap: протокол не сработал").find("protocol=\"NAT-PMP\""),
            std::string::npos);
  const auto warn = wait_log("portmap: шлюз выдал аренду меньше 120 с");
  EXPECT_NE(warn.find("floor_s=60"), std::string::npos) << warn;
  EXPECT_NE(warn.find("lifetime=100"), std::string::npos) << warn;
  stop(h);
  EXPECT_EQ(log_->count("result=\"deleted\""), 1u) << "the stop path deletes";
  EXPECT_TRUE(h.status_value()->closed());
}

TEST_F(PortMapTask, GatewayThatRefusesEverythingIsReportedOnce) {
  gw_.natpmp = NatPmpMode::Refuse;
  gw_.pcp = PcpMode::Refuse;
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(wait_log("portmap: шлюз не назначил порт (не поддерживает или отказал)").empty())
      << log_->dump();
  EXPECT_EQ(log_->count("portmap: протокол не сработал"), 3u);
  EXPECT_NE(log_->dump().find("protocol=\"UPnP-IGD\""), std::string::npos);
  EXPECT_FALSE(h.status());
  EXPECT_EQ(log_->count("portmap: назначение"), 0u);
  stop(h);
  EXPECT_EQ(log_->count("portmap: шлюз не назначил порт"), 1u);
}

TEST_F(PortMapTask, ZeroLifetimeGrantCountsAsFailedMethod) {
  gw_.natpmp = NatPmpMode::ZeroLifetime;
  auto h = start();
  h.set(PortMapCommand::map(4000));
  const auto created = wait_log("result=\"created\"");
  EXPECT_NE(created.find("protocol=\"PCP\""), std::string::npos) << log_->dump();
  EXPECT_NE(log_->wait_for("portmap: протокол не сработал").find("неверный ответ шлюза"),
            std::string::npos);
  stop(h);
}

TEST_F(PortMapTask, NewPortDeletesTheOldMappingFirst) {
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(wait_log("external=\"203.0.113.7:4000\"").empty());
  h.set(PortMapCommand::map(4001));
  ASSERT_FALSE(wait_log("external=\"203.0.113.7:4001\"").empty()) << log_->dump();
  const auto lines = log_->lines();
  std::vector<std::string> records;
  for (const auto& l : lines)
    if (l.find("portmap: назначение") != std::string::npos) records.push_back(l);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[1].find("result=\"deleted\""), std::string::npos);
  EXPECT_NE(records[1].find("internal=\"127.0.0.1:4000\""), std::string::npos);
  EXPECT_NE(records[2].find("result=\"created\""), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return h.status() && h.status()->internal_port == 4001; }));
  stop(h);
}

TEST_F(PortMapTask, NetworkChangeRemapsAtTheNextProbe) {
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(wait_log("result=\"created\"").empty());
  {
    std::lock_guard lk(net_.mu);
    net_.addresses.push_back(IpAddress::v4(127, 0, 0, 9));
  }
  // Noticed within the 5-s probe period.
  ASSERT_TRUE(wait_until([&] { return log_->count("result=\"created\"") == 2; }, 15s))
      << log_->dump();
  EXPECT_EQ(log_->count("result=\"deleted\""), 1u);
  stop(h);
}

TEST_F(PortMapTask, DroppedHandleStillDeletes) {
  {
    auto h = start();
    h.set(PortMapCommand::map(4000));
    ASSERT_FALSE(wait_log("result=\"created\"").empty());
  }
  EXPECT_FALSE(wait_log("result=\"deleted\"").empty()) << log_->dump();
}

TEST_F(PortMapTask, StopWhileAnExchangeRunsReturnsInTime) {
  gw_.natpmp = NatPmpMode::Silent;
  gw_.pcp = PcpMode::Silent;
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_TRUE(wait_until([&] { return !gw_.natpmp_requests().empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  stop(h);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
}

TEST_F(PortMapTask, ShortLeaseIsWarnedAndRenewedAfterTheFloor) {
  gw_.lifetime = 100;
  clock_ = std::make_shared<zv::testing::VirtualClock>();
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(wait_log("result=\"created\"").empty());
  const auto created_at = clock_->now();
  EXPECT_FALSE(wait_log("portmap: шлюз выдал аренду меньше 120 с").empty());
  // The task's time goes on by its 5-s probe period, a step each time it waits again.
  const auto moved = advance_until([&] { return log_->count("result=\"renewed\"") > 0; }, 5s, 90s);
  ASSERT_TRUE(moved) << log_->dump();
  const auto renewed = wait_log("result=\"renewed\"");
  ASSERT_FALSE(renewed.empty()) << log_->dump();
  EXPECT_GE(clock_->now() - created_at, 59s) << "100 s is renewed after 60 s";
  EXPECT_NE(renewed.find("protocol=\"NAT-PMP\""), std::string::npos);
  const auto reqs = gw_.natpmp_requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[3][6] << 8 | reqs[3][7], 4000) << "a renewal suggests the granted port";
  stop(h);
}

TEST_F(PortMapTask, RefusalIsNotReportedAgainAtTheNextAttempt) {
  gw_.natpmp = NatPmpMode::Refuse;
  gw_.pcp = PcpMode::Refuse;
  clock_ = std::make_shared<zv::testing::VirtualClock>();
  auto h = start();
  h.set(PortMapCommand::map(4000));
  ASSERT_FALSE(log_->wait_for("portmap: шлюз не назначил порт", 10s).empty()) << log_->dump();
  // The next create attempt comes 60 s later on the task's clock, moved on by the 5-s probe
  // period, with its three DEBUG lines and no INFO.
  const auto moved =
      advance_until([&] { return log_->count("portmap: протокол не сработал") >= 6; }, 5s, 90s);
  ASSERT_TRUE(moved) << log_->dump();
  EXPECT_GE(*moved, 60s) << "the next attempt waits out the floor";
  EXPECT_EQ(log_->count("portmap: шлюз не назначил порт"), 1u);
  EXPECT_EQ(gw_.natpmp_requests().size(), 2u) << "one refused request per attempt";
  stop(h);
}

}  // namespace
}  // namespace zv::host::portmap::task_test
