// The machine's adapters and routes as the path layer sees them: host candidates and the
// port-mapping gateway chosen over given tables, then the real tables of a network
// namespace made by the test (veth pairs, a tun device, a bridge named docker0, default routes with
// chosen metrics) compared with what iproute2 reports of the same namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/testing/netns.hpp"
#include "zv/transport/path/adapters.hpp"

namespace zv::transport::path {
namespace {

using platform::DefaultRoute;
using platform::IpAddress;

IpAddress ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpAddress::v4(a, b, c, d);
}

IpAddress parse_ip(const std::string& s) {
  IpAddress out;
  EXPECT_EQ(inet_pton(AF_INET, s.c_str(), out.octets.data()), 1) << s;
  return out;
}

std::string text_of(const sockaddr_storage& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  return buf;
}

AdapterEntry adapter(std::string name, AdapterKind kind, std::vector<IpAddress> addrs,
                     std::uint32_t index = 0, std::uint32_t metric = 0) {
  AdapterEntry a;
  a.name = std::move(name);
  a.kind = kind;
  a.addresses = std::move(addrs);
  a.up = true;
  a.if_index = index;
  a.if_metric = metric;
  return a;
}

TEST(HostCandidates, PriorityOrderDuplicatesAndLimits) {
  const std::vector<AdapterEntry> table = {
      adapter("wlan0", AdapterKind::Wifi, {ip(192, 168, 0, 5)}),
      adapter("usb0", AdapterKind::Other, {ip(10, 9, 0, 1)}),
      adapter("eth0", AdapterKind::Ethernet,
              {ip(169, 254, 10, 20), ip(192, 168, 0, 5), ip(10, 0, 0, 1)}),
      adapter("docker0", AdapterKind::Virtual, {ip(172, 17, 0, 1)}),
  };
  const auto c = host_candidates(table, 5000);
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& x : c) {
    EXPECT_EQ(x.kind, CandidateKind::Host);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(x.addr).sin_port), 5000);
    got.emplace_back(text_of(x.addr), x.prio);
  }
  // The address on both eth0 and wlan0 appears once, with Ethernet's priority.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::uint32_t>>{
                {"192.168.0.5", 0x5A0003FF}, {"10.0.0.1", 0x5A0003FF}, {"10.9.0.1", 0x5A0001FF}}));
  EXPECT_TRUE(host_candidates(table, 0).empty());
  EXPECT_TRUE(host_candidates(std::vector<AdapterEntry>{adapter(
                                  "vEthernet (WSL)", AdapterKind::Virtual, {ip(172, 20, 0, 1)})},
                              5000)
                  .empty());
  std::vector<AdapterEntry> many;
  for (std::uint8_t i = 1; i <= 10; ++i)
    many.push_back(adapter("eth" + std::to_string(i), AdapterKind::Ethernet, {ip(10, 0, i, 1)}));
  EXPECT_EQ(host_candidates(many, 1).size(), 8u);
  EXPECT_EQ(host_priority(AdapterKind::Wifi), 0x5A0002FFu);
}

TEST(LocalAddresses, AscendingUniqueWithoutVirtual) {
  const std::vector<AdapterEntry> table = {
      adapter("eth0", AdapterKind::Ethernet, {ip(192, 168, 0, 5), ip(10, 0, 0, 1)}),
      adapter("docker0", AdapterKind::Virtual, {ip(172, 17, 0, 1)}),
      adapter("wlan0", AdapterKind::Wifi, {ip(10, 0, 0, 1), ip(127, 0, 0, 1)}),
  };
  EXPECT_EQ(usable_local_addresses(table),
            (std::vector<IpAddress>{ip(10, 0, 0, 1), ip(192, 168, 0, 5)}));
}

TEST(PortMappingGateway, ChoiceOverTables) {
  const std::vector<AdapterEntry> adapters = {
      adapter("eth0", AdapterKind::Ethernet, {ip(192, 168, 1, 20)}, 2, 25),
      adapter("eth1", AdapterKind::Ethernet, {ip(10, 0, 0, 20)}, 3, 25),
      adapter("wlan0", AdapterKind::Wifi, {ip(192, 168, 7, 20)}, 4, 5),
      adapter("ll0", AdapterKind::Ethernet, {ip(169, 254, 10, 20)}, 5, 0),
      adapter("tun0", AdapterKind::Virtual, {ip(10, 8, 0, 2)}, 6, 0),
      adapter("modem", AdapterKind::Ethernet, {ip(203, 0, 113, 20)}, 7, 0),
  };
  struct Row {
    const char* name;
    std::vector<DefaultRoute> routes;
    std::optional<std::pair<IpAddress, IpAddress>> expect;
    std::uint32_t metric = 0;
  };
  const Row rows[] = {
      {"equal sums: the smaller next hop",
       {{2, ip(192, 168, 1, 1), 0}, {3, ip(10, 0, 0, 1), 0}},
       std::pair{ip(10, 0, 0, 1), ip(10, 0, 0, 20)},
       25},
      {"a Wi-Fi route with a smaller sum wins",
       {{2, ip(192, 168, 1, 1), 0}, {3, ip(10, 0, 0, 1), 0}, {4, ip(192, 168, 7, 1), 10}},
       std::pair{ip(192, 168, 7, 1), ip(192, 168, 7, 20)},
       15},
      {"a public next hop does not count", {{7, ip(203, 0, 113, 1), 0}}, std::nullopt},
      {"an adapter without a primary address does not count",
       {{5, ip(192, 168, 9, 1), 0}},
       std::nullopt},
      {"a virtual adapter does not count", {{6, ip(10, 8, 0, 1), 0}}, std::nullopt},
      {"an unknown interface does not count", {{99, ip(10, 0, 0, 1), 0}}, std::nullopt},
      {"the metric saturates",
       {{2, ip(192, 168, 1, 1), 0xFFFFFFF0u}},
       std::pair{ip(192, 168, 1, 1), ip(192, 168, 1, 20)},
       0xFFFFFFFFu},
  };
  for (const auto& r : rows) {
    const auto got = choose_port_mapping_gateway(adapters, r.routes);
    ASSERT_EQ(got.has_value(), r.expect.has_value()) << r.name;
    if (!got) continue;
    EXPECT_EQ(got->gateway, r.expect->first) << r.name;
    EXPECT_EQ(got->local, r.expect->second) << r.name;
    EXPECT_EQ(got->metric, r.metric) << r.name;
  }
}

// iproute2's view of one namespace.
nlohmann::json ip_json(const zv::testing::NetnsPair& net, std::vector<std::string> args) {
  args.insert(args.begin(), {zv::testing::system_tool("ip"), "-j"});
  const auto r = net.run(zv::testing::NetSide::a, args);
  EXPECT_EQ(r.status, 0) << r.output;
  return nlohmann::json::parse(r.output, nullptr, false);
}

void must(const zv::testing::NetnsPair& net, std::vector<std::string> args) {
  args.insert(args.begin(), zv::testing::system_tool("ip"));
  const auto r = net.run(zv::testing::NetSide::a, args);
  ASSERT_EQ(r.status, 0) << r.output;
}

class AdaptersInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    net_ = zv::testing::NetnsPair::create(&error);
    ASSERT_TRUE(net_) << error;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             // The kernel here may lack the dummy driver: the far end of a veth pair in the
             // same namespace serves as the second Ethernet-like adapter.
             {"link", "add", "dum0", "type", "veth", "peer", "name", "dum0p"},
             {"link", "set", "dum0p", "up"},
             {"addr", "add", "192.168.50.2/24", "dev", "dum0"},
             {"addr", "add", "198.51.100.2/24", "dev", "dum0"},
             {"link", "set", "dum0", "up"},
             {"link", "add", "docker0", "type", "bridge"},
             {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
             {"link", "set", "docker0", "up"},
             {"tuntap", "add", "dev", "tun7", "mode", "tun"},
             {"addr", "add", "10.99.0.1/24", "dev", "tun7"},
             {"link", "set", "tun7", "up"},
             {"link", "add", "ve1", "type", "veth", "peer", "name", "ve2"},
             {"addr", "add", "10.77.0.1/24", "dev", "ve1"},
             {"link", "set", "ve1", "up"},
             {"link", "set", "ve2", "master", "docker0"},
             {"link", "set", "ve2", "up"},
         })
      must(*net_, cmd);
  }

  template <class F>
  auto inside(F&& f) {
    return net_->in(zv::testing::NetSide::a, std::forward<F>(f));
  }

  std::optional<zv::testing::NetnsPair> net_;
};

TEST_F(AdaptersInNamespace, ListMatchesIproute2AndVethCountsAsEthernet) {
  const auto links = ip_json(*net_, {"-d", "link", "show"});
  const auto addrs = ip_json(*net_, {"-4", "addr", "show"});
  ASSERT_TRUE(links.is_array());
  ASSERT_TRUE(addrs.is_array());
  // What iproute2 says each kind should be: up, not loopback; docker by its name, then the
  // link type (no device here has a wireless phy).
  std::map<std::string, std::pair<AdapterKind, unsigned>> expect;
  for (const auto& l : links) {
    const std::string name = l["ifname"];
    const auto flags = l["flags"];
    const bool up = l.value("operstate", "") == "UP" ||
                    (l.value("operstate", "") == "UNKNOWN" &&
                     std::find(flags.begin(), flags.end(), "LOWER_UP") != flags.end());
    if (l["link_type"] == "loopback" || !up) continue;
    AdapterKind k = AdapterKind::Other;
    if (name.find("docker") != std::string::npos)
      k = AdapterKind::Virtual;
    else if (l["link_type"] == "ether")
      k = AdapterKind::Ethernet;
    else if (l["link_type"] == "none" || l["link_type"] == "ppp")
      k = AdapterKind::Virtual;
    expect[name] = {k, l["ifindex"].get<unsigned>()};
  }
  std::map<std::string, std::set<IpAddress>> expect_addrs;
  for (const auto& a : addrs)
    for (const auto& info : a["addr_info"])
      expect_addrs[a["ifname"]].insert(parse_ip(info["local"]));

  const auto got = inside([] { return list_adapters(); });
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::pair<AdapterKind, unsigned>> seen;
  for (const auto& a : *got) {
    seen[a.name] = {a.kind, a.if_index};
    EXPECT_EQ(std::set<IpAddress>(a.addresses.begin(), a.addresses.end()), expect_addrs[a.name])
        << a.name;
    EXPECT_EQ(a.if_metric, 0u);
  }
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(seen["zv-a"].first, AdapterKind::Ethernet);
  EXPECT_EQ(seen["ve1"].first, AdapterKind::Ethernet);
  EXPECT_EQ(seen["dum0"].first, AdapterKind::Ethernet);
  EXPECT_EQ(seen["docker0"].first, AdapterKind::Virtual);

  // Host candidates: every address except the bridge's (and the tun's, if it is up).
  const auto cands = inside([] { return gather_host_candidates(4242); });
  ASSERT_TRUE(cands);
  std::set<std::string> texts;
  for (const auto& c : *cands) texts.insert(text_of(c.addr));
  EXPECT_EQ(texts,
            (std::set<std::string>{"10.201.0.1", "192.168.50.2", "198.51.100.2", "10.77.0.1"}));
}

TEST_F(AdaptersInNamespace, GatewayFollowsTheDefaultRoutes) {
  must(*net_, {"route", "add", "default", "via", "192.168.50.1", "dev", "dum0", "metric", "20"});
  must(*net_, {"route", "add", "default", "via", "10.201.0.2", "dev", "zv-a", "metric", "10"});
  must(*net_, {"route", "add", "default", "via", "198.51.100.1", "dev", "dum0", "metric", "1"});
  must(*net_, {"route", "add", "default", "via", "172.17.0.9", "dev", "docker0", "metric", "0"});
  // iproute2's default routes, and the rule applied to them by hand: a private next hop on
  // an Ethernet adapter, smallest metric.
  const auto routes = ip_json(*net_, {"route", "show", "default"});
  ASSERT_EQ(routes.size(), 4u);
  std::optional<std::pair<unsigned, std::string>> best;
  for (const auto& r : routes) {
    const std::string via = r["gateway"];
    const std::string dev = r["dev"];
    const unsigned metric = r.value("metric", 0u);
    const auto hop = parse_ip(via).v4_number();
    const bool priv = (hop >> 24) == 10 || (hop >> 16) == 0xC0A8 || (hop >> 20) == 0xAC1;
    if (!priv || dev == "docker0") continue;
    if (!best || metric < best->first) best = std::pair{metric, via};
  }
  ASSERT_TRUE(best);
  // The search's log lines, from the namespace's thread.
  std::vector<std::string> lines;
  std::mutex lines_mu;
  const auto sink =
      app::log::make_dispatcher(*app::log::Filter::parse("info"), [&](std::string_view l) {
        std::lock_guard lk(lines_mu);
        lines.emplace_back(l);
      });
  const auto search = [&] {
    return inside([&] {
      app::log::ScopedDispatch here(sink);
      return find_port_mapping_gateway();
    });
  };
  const auto logged = [&](std::string_view text) {
    std::lock_guard lk(lines_mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  auto got = search();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->gateway, parse_ip(best->second));
  EXPECT_EQ((*got)->gateway, ip(10, 201, 0, 2));
  EXPECT_EQ((*got)->local, ip(10, 201, 0, 1));
  EXPECT_EQ((*got)->adapter, "zv-a");
  EXPECT_EQ((*got)->metric, 10u);
  ASSERT_TRUE(search());
  EXPECT_EQ(logged("portmap: шлюз для назначения порта"), 1) << "an unchanged result is not logged";

  must(*net_, {"route", "del", "default", "via", "10.201.0.2", "dev", "zv-a", "metric", "10"});
  got = search();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->gateway, ip(192, 168, 50, 1));
  EXPECT_EQ((*got)->local, ip(192, 168, 50, 2));

  must(*net_, {"route", "del", "default", "via", "192.168.50.1", "dev", "dum0", "metric", "20"});
  got = search();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "only a public next hop and a bridge are left";
  EXPECT_EQ(logged("portmap: шлюз для назначения порта"), 2);
  EXPECT_EQ(logged("portmap: нет маршрута по умолчанию через Ethernet/Wi-Fi"), 1);
}

TEST_F(AdaptersInNamespace, TunRouteMatchesRouteGet) {
  must(*net_, {"route", "add", "203.0.113.0/24", "dev", "tun7"});
  struct Row {
    const char* peer;
    std::optional<std::string> expect;
  };
  const Row rows[] = {
      {"203.0.113.5", "tun7"}, {"10.201.0.2", std::nullopt}, {"198.51.100.7", std::nullopt}};
  for (const auto& r : rows) {
    const auto view = ip_json(*net_, {"route", "get", r.peer});
    ASSERT_TRUE(view.is_array() && !view.empty()) << r.peer;
    const std::string dev = view[0]["dev"];
    EXPECT_EQ(dev == "tun7", r.expect.has_value()) << r.peer;
    sockaddr_storage peer{};
    auto& x = reinterpret_cast<sockaddr_in&>(peer);
    x.sin_family = AF_INET;
    x.sin_port = htons(9);
    inet_pton(AF_INET, r.peer, &x.sin_addr);
    EXPECT_EQ(inside([&] { return tun_route_to(peer); }), r.expect) << r.peer;
  }
  // No route at all (no default route here), and an IPv6 peer: none.
  sockaddr_storage far{};
  auto& y = reinterpret_cast<sockaddr_in&>(far);
  y.sin_family = AF_INET;
  inet_pton(AF_INET, "8.8.8.8", &y.sin_addr);
  EXPECT_EQ(inside([&] { return tun_route_to(far); }), std::nullopt);
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  EXPECT_EQ(inside([&] { return tun_route_to(v6); }), std::nullopt);
}

}  // namespace
}  // namespace zv::transport::path
