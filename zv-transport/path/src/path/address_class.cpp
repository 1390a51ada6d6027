#include "zv/transport/path/address_class.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zv::transport::path {
namespace {

bool in_prefix(std::uint32_t ip, std::uint32_t net, int len) {
  const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  return (ip & mask) == net;
}

bool loopback_linklocal_or_multicast(std::uint32_t ip) {
  return in_prefix(ip, 0x7F000000, 8) || in_prefix(ip, 0xA9FE0000, 16) ||
         in_prefix(ip, 0xE0000000, 4);
}

}  // namespace

std::optional<std::uint32_t> ipv4_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&x)) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, x.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

bool is_usable_ipv4(std::uint32_t ip) {
  return ip != 0 && ip != 0xFFFFFFFF && !loopback_linklocal_or_multicast(ip);
}

bool is_private_ipv4(std::uint32_t ip) {
  return in_prefix(ip, 0x0A000000, 8) || in_prefix(ip, 0x64400000, 10) ||
         in_prefix(ip, 0xAC100000, 12) || in_prefix(ip, 0xC0A80000, 16);
}

bool is_public_addr(const sockaddr_storage& a) {
  const auto ip = ipv4_of(a);
  return ip && is_usable_ipv4(*ip) && !is_private_ipv4(*ip);
}

}  // namespace zv::transport::path
