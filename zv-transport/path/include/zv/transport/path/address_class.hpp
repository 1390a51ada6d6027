#pragma once
// The three classes of IPv4 addresses that the path layer sorts addresses into: usable
// (may be offered as our own), private (a home or carrier network) and public (reachable
// across the internet, worth opening packets and NAT keep-alives).

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace zv::transport::path {

// The IPv4 address (first octet most significant) of an IPv4 socket address or of an
// IPv4-mapped IPv6 one; none for anything else.
std::optional<std::uint32_t> ipv4_of(const sockaddr_storage& a);

// Not 0.0.0.0, not 255.255.255.255, not loopback, link-local or multicast.
bool is_usable_ipv4(std::uint32_t ip);
// 10/8, 100.64/10, 172.16/12, 192.168/16.
bool is_private_ipv4(std::uint32_t ip);
// IPv4 (or IPv4-mapped) outside the private, loopback, link-local and multicast ranges and
// not 0.0.0.0 or 255.255.255.255; other IPv6 addresses never are.
bool is_public_addr(const sockaddr_storage& a);

}  // namespace zv::transport::path
