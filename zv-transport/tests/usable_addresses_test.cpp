/*
 * Drains a cursor over hand-built adapter tables and checks which addresses come out and in what
 * order. walk makes a fresh cursor per call, so no position carries over between cases. The tests
 * compare its vector, or only the size, with what the table should yield.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zv/transport/usable_addresses.hpp"

namespace zv::transport {
namespace {

using platform::AdapterKind;
using platform::IpAddress;
using platform::NetworkAdapter;

IpAddress ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpAddress::v4(a, b, c, d);
}

std::vector<IpAddress> walk(const std::vector<NetworkAdapter>& table) {
  UsableAddressCursor cur{table};
  std::vector<IpAddress> out;
  while (auto a = pick_usable_ipv4_address(cur)) out.push_back(*a);
  EXPECT_FALSE(pick_usable_ipv4_address(cur));  // the end stays the end
  return out;
}

TEST(UsableAddresses, EmptyTableEndsAtOnce) {
  EXPECT_TRUE(walk({}).empty());
}

TEST(UsableAddresses, AddressRanges) {
  struct Row {
    IpAddress address;
    bool kept;
  } rows[] = {
      {ip(169, 254, 0, 1), false},    {ip(169, 253, 0, 1), true},
      {ip(224, 0, 0, 1), false},      {ip(239, 255, 255, 250), false},
      {ip(240, 0, 0, 1), true},       {ip(0, 0, 0, 0), false},
      {ip(0, 0, 0, 1), true},         {ip(255, 255, 255, 255), false},
      {ip(255, 255, 255, 254), true}, {ip(127, 0, 0, 1), false},
      {ip(10, 1, 2, 3), true},        {ip(100, 64, 0, 1), true},
      {ip(172, 16, 0, 1), true},      {ip(192, 168, 1, 1), true},
  };
  for (const auto& row : rows) {
    // One address on an Ethernet adapter that is up, so only the address decides between size 0
    // and 1.
    const auto got = walk({NetworkAdapter{"eth0", "", {row.address}, true, AdapterKind::Ethernet}});
    EXPECT_EQ(got.size(), row.kept ? 1u : 0u)
        << int(row.address.octets[0]) << "." << int(row.address.octets[1]);
  }
  IpAddress v6;
  v6.v6 = true;
  // A first octet of 32 is outside the IPv4 ranges dropped above, so the empty result must come
  // from the v6 flag.
  v6.octets[0] = 0x20;
  EXPECT_TRUE(walk({NetworkAdapter{"eth0", "", {v6}, true, AdapterKind::Ethernet}}).empty());
}

TEST(UsableAddresses, AdaptersDownOrVirtualGiveNothingOrderIsKept) {
  const std::vector<NetworkAdapter> table = {
      {"eth0",
       "",
       {ip(10, 0, 0, 1), ip(127, 0, 0, 2), ip(10, 0, 0, 2)},
       true,
       AdapterKind::Ethernet},
      {"eth1", "", {ip(10, 0, 1, 1)}, false, AdapterKind::Ethernet},
      {"docker0", "", {ip(172, 17, 0, 1)}, true, AdapterKind::Virtual},
      {"wlan0", "", {ip(192, 168, 0, 5), ip(10, 0, 0, 1)}, true, AdapterKind::Wifi},
      {"x", "", {}, true, AdapterKind::Other},
      {"usb0", "", {ip(10, 0, 0, 1)}, true, AdapterKind::Other},
  };
  // The repetition of 10.0.0.1 stays: removing it is the caller's work.
  EXPECT_EQ(walk(table),
            (std::vector<IpAddress>{ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(192, 168, 0, 5),
                                    ip(10, 0, 0, 1), ip(10, 0, 0, 1)}));
}

}  // namespace
}  // namespace zv::transport
