#pragma once
// The machine's network adapters with their IPv4 addresses, as the address and route
// code needs them (read from the kernel's routing socket).

#include <array>
#include <cstdint>
#include <expected>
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
  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;
};

enum class AdapterKind : std::uint8_t { Ethernet, Wireless, Virtual, Other };

struct NetworkAdapter {
  std::string name;
  std::string description;
  std::vector<IpAddress> addresses;  // unicast IPv4, in the system's order
  bool up = false;
  AdapterKind kind = AdapterKind::Other;
};

// Adapters whose operational state is up, never loopback, in the system's order.
std::expected<std::vector<NetworkAdapter>, std::error_code> list_network_adapters();

// Whether an adapter's name and description mark it as virtual (hypervisor switches,
// container bridges, tunnels of proxy tools).
bool virtual_adapter_name(std::string_view name, std::string_view description);

}  // namespace zv::platform
