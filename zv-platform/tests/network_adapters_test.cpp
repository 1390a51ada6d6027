#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "zv/platform/network_adapters.hpp"

namespace zv::platform {
namespace {

TEST(NetworkAdapters, MatchTheSystemsInterfaceList) {
  auto table = list_network_adapters();
  ASSERT_TRUE(table) << table.error().message();
  // The C library's own view of the same interfaces.
  std::map<std::string, std::set<IpAddress>> system;
  std::set<std::string> loopbacks;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_flags & IFF_LOOPBACK) loopbacks.insert(i->ifa_name);
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    IpAddress ip;
    std::memcpy(ip.octets.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    system[i->ifa_name].insert(ip);
  }
  freeifaddrs(list);
  for (const auto& a : *table) {
    EXPECT_TRUE(a.up) << a.name;
    EXPECT_FALSE(loopbacks.count(a.name)) << a.name;
    EXPECT_EQ(std::set<IpAddress>(a.addresses.begin(), a.addresses.end()), system[a.name])
        << a.name;
  }
}

TEST(NetworkAdapters, VirtualNames) {
  struct Row {
    const char* name;
    const char* description;
    bool is_virtual;
  } rows[] = {{"vEthernet (WSL)", "", true},
              {"eth0", "Hyper-V Virtual Ethernet Adapter", true},
              {"docker0", "", true},
              {"tun0", "sing-tun", true},
              {"singbox_tun", "", true},
              {"VirtualBox Host-Only", "", true},
              {"eth0", "Intel(R) Ethernet I219", false},
              {"wlan0", "", false}};
  for (const auto& row : rows)
    EXPECT_EQ(virtual_adapter_name(row.name, row.description), row.is_virtual) << row.name;
}

}  // namespace
}  // namespace zv::platform
