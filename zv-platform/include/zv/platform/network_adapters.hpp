#pragma once
// The machine's network adapters with their IPv4 addresses, its IPv4 default routes and
// the route to one address, as the address and route code needs them (read from the
// kernel's routing socket).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::platform {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 in the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.octets = {a, b, c, d};
    return ip;
  }
  // IPv4 as a number, first octet most significant.
  std::uint32_t v4_number() const {
    return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
           std::uint32_t{octets[2]} << 8 | octets[3];
  }
  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;
};

// The number of a kind orders it: host candidates of an Ethernet adapter rank first.
enum class AdapterKind : std::uint8_t { Ethernet = 0, Wifi = 1, Other = 2, Virtual = 3 };

struct NetworkAdapter {
  std::string name;
  std::string description;           // the interface alias, empty when none is set
  std::vector<IpAddress> addresses;  // unicast IPv4, in the system's order
  bool up = false;
  AdapterKind kind = AdapterKind::Other;
  std::uint32_t if_index = 0;
  std::uint32_t if_metric = 0;  // Linux has no interface metric: always 0
  std::uint16_t link_type = 0;  // ARPHRD_*
};

// Adapters whose operational state is up, never loopback, in the system's order. A link or
// address record that cannot be read is skipped; the walk goes on.
std::expected<std::vector<NetworkAdapter>, std::error_code> list_network_adapters();

// Whether an adapter's name and description mark it as virtual (hypervisor switches,
// container bridges, tunnels of proxy tools).
bool virtual_adapter_name(std::string_view name, std::string_view description);

// The kind: the name marks first, then the link type (Ethernet, Wifi for an Ethernet link
// with a wireless phy; PPP and tunnels Virtual; anything else Other).
AdapterKind adapter_kind(std::string_view name, std::string_view description,
                         std::uint16_t link_type, bool wireless);

// Tunnel link types: ipip, gre, sit, IPv6 tunnels and tun devices (no link header).
bool tunnel_link_type(std::uint16_t link_type);

// One record of a link dump, and one of an address dump, read from a whole routing-socket
// message; none when the message is not such a record, is cut short, or has an attribute
// that runs past its end. Attributes of unknown types are passed over.
struct LinkRecord {
  std::uint32_t index = 0;
  std::string name, alias;
  unsigned flags = 0;
  std::uint8_t operstate = 0;
  std::uint16_t type = 0;
};
std::optional<LinkRecord> parse_link_message(std::span<const std::uint8_t> message);
struct AddressRecord {
  std::uint32_t index = 0;
  IpAddress address;
};
std::optional<AddressRecord> parse_address_message(std::span<const std::uint8_t> message);

// An IPv4 default route of the main table with a next hop.
struct DefaultRoute {
  std::uint32_t if_index = 0;
  IpAddress gateway;
  std::uint32_t metric = 0;
};
std::expected<std::vector<DefaultRoute>, std::error_code> list_ipv4_default_routes();

// The output interface of the route the kernel chooses for `to` (IPv4).
struct RouteOutput {
  std::uint32_t if_index = 0;
  std::string name;
  std::uint16_t link_type = 0;
};
std::expected<RouteOutput, std::error_code> route_output_to(const IpAddress& to);

}  // namespace zv::platform
