/*
 * Checks the list of network adapters against the C library's getifaddrs, then the rules that sort
 * adapters into kinds, and last the parsers for routing-socket messages. The first test depends on
 * the machine it runs on, while the others work on fixed rows or on messages built in memory. The
 * message helper writes well-formed netlink records, which the parser test then damages one way at
 * a time.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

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
    // Loopbacks are noted before the address check below, so one without an IPv4 address counts
    // too.
    if (i->ifa_flags & IFF_LOOPBACK) loopbacks.insert(i->ifa_name);
    // The list has one entry for each address, so an interface can appear several times, and an
    // entry without an address has a null pointer here.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    IpAddress ip;
    std::memcpy(ip.octets.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    system[i->ifa_name].insert(ip);
  }
  freeifaddrs(list);
  for (const auto& a : *table) {
    EXPECT_TRUE(a.up) << a.name;
    EXPECT_FALSE(loopbacks.count(a.name)) << a.name;
    // Compared as sets, since the two sources need not agree on order. An adapter without IPv4
    // addresses gets an empty set from the map and must then list none.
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
  // A mark in either the name or the description is enough: eth0 appears twice and only its
  // description decides.
  for (const auto& row : rows)
    EXPECT_EQ(virtual_adapter_name(row.name, row.description), row.is_virtual) << row.name;
}

TEST(NetworkAdapters, KindByNameMarksThenLinkType) {
  struct Row {
    const char* name;
    const char* description;
    std::uint16_t type;
    bool wireless;
    AdapterKind kind;
  } rows[] = {
      {"eth0", "", ARPHRD_ETHER, false, AdapterKind::Ethernet},
      {"veth1a2b", "", ARPHRD_ETHER, false, AdapterKind::Ethernet},
      {"wlan0", "", ARPHRD_ETHER, true, AdapterKind::Wifi},
      {"eth1", "VirtualBOX Host-Only", ARPHRD_ETHER, false, AdapterKind::Virtual},
      {"docker0", "", ARPHRD_ETHER, false, AdapterKind::Virtual},
      {"ppp0", "", ARPHRD_PPP, false, AdapterKind::Virtual},
      {"tun0", "", ARPHRD_NONE, false, AdapterKind::Virtual},
      {"gre1", "", ARPHRD_IPGRE, false, AdapterKind::Virtual},
      {"sit1", "", ARPHRD_SIT, false, AdapterKind::Virtual},
      {"ipip1", "", ARPHRD_TUNNEL, false, AdapterKind::Virtual},
      {"ib0", "", ARPHRD_INFINIBAND, false, AdapterKind::Other},
  };
  // Marks in the text win over the link type: eth1 has the Ethernet type but its description makes
  // it Virtual, whatever the case of the letters. The wireless flag turns an Ethernet type into
  // Wifi, tunnel types count as Virtual, and InfiniBand falls through to Other. The veth row
  // guards against a mark that matches too much.
  for (const auto& r : rows)
    EXPECT_EQ(adapter_kind(r.name, r.description, r.type, r.wireless), r.kind) << r.name;
  // The numbers themselves are fixed here, so reordering the enum fails the test.
  EXPECT_EQ(static_cast<int>(AdapterKind::Ethernet), 0);
  EXPECT_EQ(static_cast<int>(AdapterKind::Wifi), 1);
  EXPECT_EQ(static_cast<int>(AdapterKind::Other), 2);
  EXPECT_EQ(static_cast<int>(AdapterKind::Virtual), 3);
}

// A routing-socket message: header, fixed part, attributes (type, payload).
template <class Body>
std::vector<std::uint8_t> message(std::uint16_t type, const Body& body,
                                  const std::vector<std::pair<std::uint16_t, std::string>>& attrs) {
  // Starts with the header and the fixed part, padded to four bytes and zeroed; the header is
  // filled in at the end.
  std::vector<std::uint8_t> m(NLMSG_SPACE(sizeof(Body)), 0);
  std::memcpy(m.data() + NLMSG_HDRLEN, &body, sizeof body);
  for (const auto& [t, data] : attrs) {
    const std::size_t at = m.size();
    // The space taken is rounded up to four bytes but the length written is not: the five bytes of
    // "eth3" with its terminator give a length of 9 and take 12, so the next attribute starts
    // aligned.
    m.resize(at + RTA_SPACE(data.size()), 0);
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(data.size())), t};
    std::memcpy(m.data() + at, &a, sizeof a);
    std::memcpy(m.data() + at + RTA_LENGTH(0), data.data(), data.size());
  }
  // Written last because the total length is known only once all attributes are in.
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(m.size());
  h.nlmsg_type = type;
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

TEST(NetworkAdapters, UnreadableRecordsAreSkipped) {
  ifinfomsg ifi{};
  ifi.ifi_index = 3;
  ifi.ifi_type = ARPHRD_ETHER;
  const std::string up(1, static_cast<char>(6));
  // The message is 60 bytes long: 32 for the header and fixed part, 12 for the name, 8 for the
  // unknown attribute and 8 for the state. The explicit length of 5 keeps the terminator in the
  // payload, and the parsed name must come back without it.
  auto good = message(RTM_NEWLINK, ifi,
                      {{IFLA_IFNAME, std::string("eth3\0", 5)}, {999, "x"}, {IFLA_OPERSTATE, up}});
  auto link = parse_link_message(good);
  ASSERT_TRUE(link) << "an unknown attribute is passed over";
  EXPECT_EQ(link->name, "eth3");
  EXPECT_EQ(link->index, 3u);
  EXPECT_EQ(link->operstate, 6);  // up
  // An attribute that claims more bytes than the message holds.
  auto cut = good;
  // The state attribute is the last 8 bytes, at offset 52. Its length is copied out, changed and
  // copied back, so it claims 200 bytes where 8 are left.
  rtattr last{};
  const std::size_t last_at = cut.size() - RTA_SPACE(1);
  std::memcpy(&last, cut.data() + last_at, sizeof last);
  last.rta_len = 200;
  std::memcpy(cut.data() + last_at, &last, sizeof last);
  EXPECT_FALSE(parse_link_message(cut));
  // A message cut inside its fixed part, one whose length field disagrees, another type.
  EXPECT_FALSE(parse_link_message(std::span(good).first(NLMSG_HDRLEN + 4)));
  // Only 56 bytes are passed while the header still says 60.
  EXPECT_FALSE(parse_link_message(std::span(good).first(good.size() - 4)));
  EXPECT_FALSE(parse_address_message(good));

  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_index = 3;
  // On a point-to-point link the two attributes differ: IFA_ADDRESS is the other end and IFA_LOCAL
  // is this machine. The peer comes first in the message, so taking the first address found would
  // give 10.0.0.2.
  const auto a = parse_address_message(message(RTM_NEWADDR, ifa,
                                               {{IFA_ADDRESS, std::string("\x0a\x00\x00\x02", 4)},
                                                {IFA_LOCAL, std::string("\x0a\x00\x00\x01", 4)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, IpAddress::v4(10, 0, 0, 1)) << "the local address, not the peer's";
  EXPECT_FALSE(
      parse_address_message(message(RTM_NEWADDR, ifa, {{IFA_LOCAL, std::string("\x0a\x00", 2)}})))
      << "a short address is no address";
}

}  // namespace
}  // namespace zv::platform
