#pragma once
// An IP address as the attempt limiter keys it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zv::session {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes, the rest zero

  static IpAddress from_v4(std::array<std::uint8_t, 4> a);
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address.
  static IpAddress from_v6(const std::array<std::uint8_t, 16>& a);
  // Dotted IPv4 or textual IPv6 (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address.
  static std::optional<IpAddress> from_sockaddr(const ::sockaddr* sa);

  // For IPv6 the /64 network (the host half zeroed); IPv4 unchanged. One subscriber
  // usually holds a whole /64 and can pick any address in it.
  IpAddress network_key() const;

  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace zv::session
