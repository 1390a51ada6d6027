#pragma once
// Socket addresses of the path layer: exact equality (IPv6 includes flow label and scope)
// and the 64-bit packed form of an IPv4 socket address that tasks publish in atomics.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace zv::transport::path {

// Bit 48 marks a present address; bits 16..47 hold the IPv4 address (first octet most
// significant), bits 0..15 the port. 0 means none.
using PackedAddr = std::uint64_t;
inline constexpr PackedAddr kPackedPresent = std::uint64_t{1} << 48;

// Same family; IPv4: address and port; IPv6: address, port, flow label and scope id.
// An IPv4 address never equals an IPv4-mapped IPv6 address.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);

// The packed form; an IPv4-mapped IPv6 address packs as its IPv4 address, any other
// IPv6 address (and anything that is not IP) has none.
std::optional<PackedAddr> pack_address(const sockaddr_storage& a);
// Back to an IPv4 socket address; none for 0 or a value without the presence bit.
std::optional<sockaddr_storage> unpack_address(PackedAddr p);

// IPv4 a.b.c.d with port; for tests and constants.
sockaddr_storage ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                              std::uint16_t port);

// The address QUIC sees as its only peer: 192.0.2.1 port 7400 (documentation range).
const sockaddr_storage& virtual_peer();
bool is_virtual_peer(const sockaddr_storage& a);

}  // namespace zv::transport::path
