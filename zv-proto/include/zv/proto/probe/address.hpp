#pragma once
// The 19-byte socket-address field of path-probe packets and relay reports:
// family (0 none, 4 IPv4, 6 IPv6), port u16 little-endian, 16 address bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace zv::proto {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // V4 uses the first 4 bytes; network order
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // V6 only
  std::uint32_t scope_id = 0;  // V6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);
  // "10.0.0.1:50000" or "[::1]:5000".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

inline constexpr std::size_t address_field_size = 19;

// Why an address field was refused; the numbers are the probe refusal reasons.
enum class AddressRefusal : std::uint8_t { WrongLength = 0, InvalidField = 1 };

// No address (family 0), an address, or a refusal.
std::expected<std::optional<SocketAddress>, AddressRefusal> decode_probe_address(
    std::span<const std::uint8_t> field) noexcept;

// Writes the field for `address` (none: family 0). An IPv4-mapped IPv6 address is
// written as family 4 with the embedded IPv4 address.
void encode_probe_address(const std::optional<SocketAddress>& address,
                          std::span<std::uint8_t, address_field_size> out) noexcept;

}  // namespace zv::proto
