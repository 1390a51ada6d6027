// The socket-address field of probe packets and relay reports.

#include "zv/proto/probe/address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zv/proto/hotpath/wire.hpp"

namespace zv::proto {
namespace {

// An empty span also counts as zero, since all_of is true when there is nothing to test.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// The pattern is ::ffff:a.b.c.d, with the IPv4 address in bytes 12 to 15.
bool is_v4_mapped(std::span<const std::uint8_t, 16> ip) {
  return all_zero(ip.first(10)) && ip[10] == 0xFF && ip[11] == 0xFF;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::V4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::V6;
  a.ip = ip;
  a.port = port;
  return a;
}

std::string SocketAddress::to_string() const {
  if (family == Family::V4) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  // RFC 5952: lower-case groups without leading zeros, the longest run of two or more
  // zero groups shortened to "::".
  std::array<unsigned, 8> g{};
  // Groups are big-endian, so bytes 0x20 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a lone zero group stays
    // "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string s = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // The loop's own ++i adds the last step: a run at 2 of length 5 moves i to 6 here, then to
      // 7.
      i += best_len - 1;
      continue;
    }
    // No separator goes after the opening bracket or after "::", which already ends in a colon.
    if (!s.ends_with(':') && s.size() > 1) s += ':';
    fmt::format_to(std::back_inserter(s), "{:x}", g[i]);
  }
  fmt::format_to(std::back_inserter(s), "]:{}", port);
  return s;
}

// An empty optional is a success meaning no address was given; only malformed fields give the
// error side.
std::expected<std::optional<SocketAddress>, AddressRefusal> decode_probe_address(
    std::span<const std::uint8_t> f) noexcept {
  // The reads at fixed offsets below rely on this check.
  if (f.size() != address_field_size) return std::unexpected(AddressRefusal::WrongLength);
  const std::uint16_t port = load_u16le(f.data() + 1);
  switch (f[0]) {
    case 0:
      if (!all_zero(f.subspan(1))) return std::unexpected(AddressRefusal::InvalidField);
      return std::optional<SocketAddress>{};
    case 4: {
      // Bytes past the IPv4 address must be zero, so one address has one encoding.
      if (!all_zero(f.subspan(7))) return std::unexpected(AddressRefusal::InvalidField);
      return SocketAddress::v4({f[3], f[4], f[5], f[6]}, port);
    }
    case 6: {
      std::array<std::uint8_t, 16> ip;
      std::memcpy(ip.data(), f.data() + 3, 16);
      // The encoder writes mapped addresses as family 4, so the family 6 form of one is refused
      // here.
      if (is_v4_mapped(ip)) return std::unexpected(AddressRefusal::InvalidField);
      return SocketAddress::v6(ip, port);
    }
    default:
      return std::unexpected(AddressRefusal::InvalidField);
  }
}

void encode_probe_address(const std::optional<SocketAddress>& a,
                          std::span<std::uint8_t, address_field_size> out) noexcept {
  // The decoder refuses non-zero unused bytes, so they are cleared before the field is filled.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!a) return;
  store_u16le(out.data() + 1, a->port);
  if (a->family == SocketAddress::Family::V4) {
    out[0] = 4;
    std::memcpy(out.data() + 3, a->ip.data(), 4);
  } else if (is_v4_mapped(a->ip)) {
    out[0] = 4;
    std::memcpy(out.data() + 3, a->ip.data() + 12, 4);
  } else {
    out[0] = 6;
    std::memcpy(out.data() + 3, a->ip.data(), 16);
  }
}

}  // namespace zv::proto
