#pragma once
// The path layer's view of the machine's own network: the host candidates for a local
// port, the local addresses and the gateway that port mapping asks, and whether the route
// to a peer runs through a tunnel. Plain functions over the system's tables; the choices
// are also offered over given tables so that they can be judged without a system.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zv/platform/network_adapters.hpp"

namespace zv::transport::path {

using platform::AdapterKind;
using AdapterEntry = platform::NetworkAdapter;

enum class CandidateKind : std::uint8_t { Host = 1, Srflx = 2 };

struct LocalCandidate {
  sockaddr_storage addr{};
  std::uint32_t prio = 0;
  CandidateKind kind = CandidateKind::Host;
};

// 0x5A0003FF for Ethernet, 0x5A0002FF for Wi-Fi, 0x5A0001FF for the others.
std::uint32_t host_priority(AdapterKind kind);

// The first address that is not loopback, link-local or 0.0.0.0.
std::optional<platform::IpAddress> primary_address(const AdapterEntry& a);

std::expected<std::vector<AdapterEntry>, std::error_code> list_adapters();

// At most 8 host candidates, best first: the usable addresses of the adapters that are not
// virtual, each address once. Port 0 gives none.
std::vector<LocalCandidate> host_candidates(std::span<const AdapterEntry> adapters,
                                            std::uint16_t port);
std::expected<std::vector<LocalCandidate>, std::error_code> gather_host_candidates(
    std::uint16_t port);

// The usable addresses of the adapters that are not virtual, ascending, each once.
std::vector<platform::IpAddress> usable_local_addresses(std::span<const AdapterEntry> adapters);
std::expected<std::vector<platform::IpAddress>, std::error_code> local_ipv4_addresses();

struct PortMappingGateway {
  platform::IpAddress gateway;
  platform::IpAddress local;
  std::string adapter;
  std::uint32_t metric = 0;
  bool operator==(const PortMappingGateway&) const = default;
};

// The default route to a private next hop through an Ethernet or Wi-Fi adapter with a
// primary address with the smallest metric (route + interface, saturating), the smaller
// next hop on a tie.
std::optional<PortMappingGateway> choose_port_mapping_gateway(
    std::span<const AdapterEntry> adapters, std::span<const platform::DefaultRoute> routes);
// The same over the system's tables; a change of the result is logged once.
std::expected<std::optional<PortMappingGateway>, std::error_code> find_port_mapping_gateway();

// The name of the tunnel interface the route to `peer` leaves through; none for any other
// interface, for an address that is not IPv4, and when the route cannot be found.
std::optional<std::string> tun_route_to(const sockaddr_storage& peer);

}  // namespace zv::transport::path
