#include "zv/transport/path/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zv::transport::path {

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo &&
           x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

std::optional<PackedAddr> pack_address(const sockaddr_storage& a) {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    ip = ntohl(x.sin_addr.s_addr);
    port = ntohs(x.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&x.sin6_addr)) return std::nullopt;
    std::uint32_t v4;
    std::memcpy(&v4, x.sin6_addr.s6_addr + 12, 4);
    ip = ntohl(v4);
    port = ntohs(x.sin6_port);
  } else {
    return std::nullopt;
  }
  return kPackedPresent | (std::uint64_t{ip} << 16) | port;
}

std::optional<sockaddr_storage> unpack_address(PackedAddr p) {
  if ((p & kPackedPresent) == 0) return std::nullopt;
  sockaddr_storage s{};
  auto& x = reinterpret_cast<sockaddr_in&>(s);
  x.sin_family = AF_INET;
  x.sin_port = htons(static_cast<std::uint16_t>(p & 0xffff));
  x.sin_addr.s_addr = htonl(static_cast<std::uint32_t>((p >> 16) & 0xffffffffu));
  return s;
}

sockaddr_storage ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                              std::uint16_t port) {
  sockaddr_storage s{};
  auto& x = reinterpret_cast<sockaddr_in&>(s);
  x.sin_family = AF_INET;
  x.sin_port = htons(port);
  x.sin_addr.s_addr =
      htonl((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d);
  return s;
}

const sockaddr_storage& virtual_peer() {
  static const sockaddr_storage v = ipv4_address(192, 0, 2, 1, 7400);
  return v;
}

bool is_virtual_peer(const sockaddr_storage& a) {
  return same_address(a, virtual_peer());
}

}  // namespace zv::transport::path
