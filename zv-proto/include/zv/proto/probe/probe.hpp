#pragma once
// Path-probe packets (sent as raw UDP beside QUIC, authenticated with a keyed BLAKE3
// tag), the relay's observed-address report and the rendezvous envelope signing input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv/proto/probe/address.hpp"

namespace zv::proto {

inline constexpr std::uint8_t probe_kind_long = 8;   // 1200 bytes, no address
inline constexpr std::uint8_t probe_kind_short = 9;  // 64 bytes
inline constexpr std::size_t probe_long_size = 1200;
inline constexpr std::size_t probe_short_size = 64;
inline constexpr std::size_t probe_tagged_size = 48;  // bytes the tag covers

using PathKey = std::array<std::uint8_t, 32>;
using ProbeTag = std::array<std::uint8_t, 16>;

struct ProbeFields {
  std::uint8_t kind = probe_kind_short;
  std::uint8_t role = 0;
  std::uint8_t probe_type = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 12> nonce{};
  std::optional<SocketAddress> address;
};

enum class ProbeEncodeError : std::uint8_t { InvalidProbe, BufferTooSmall };

// Writes the packet into the front of `out` and returns its length (64 or 1200).
// Refusals happen before any byte is written.
std::expected<std::size_t, ProbeEncodeError> encode_probe_packet(
    const ProbeFields& fields, const PathKey& key, std::span<std::uint8_t> out) noexcept;

struct VerifiedProbe {
  std::optional<SocketAddress> address;
  std::uint32_t generation = 0;
  std::uint64_t nonce_lo = 0;  // nonce bytes 0..7 (packet bytes 12..19), little-endian
  std::uint32_t nonce_hi = 0;  // nonce bytes 8..11 (packet bytes 20..23), little-endian
  std::uint8_t kind = 0;
  std::uint8_t role = 0;
  std::uint8_t probe_type = 0;
};

// Refusal reasons of `verify_probe_packet`, in the order the checks run.
enum class ProbeRefusal : std::uint8_t {
  WrongLength = 0,  // empty, wrong length for the kind, or an address field of wrong length
  Malformed = 1,
  OwnRole = 2,  // the receiver's own role: a reflected or own packet
  BadTag = 3,
};

std::expected<VerifiedProbe, ProbeRefusal> verify_probe_packet(
    std::span<const std::uint8_t> datagram, const PathKey& key, std::uint8_t own_role) noexcept;

// First 16 bytes of keyed BLAKE3 over "zv-path/v1" and the first 48 packet bytes.
ProbeTag probe_tag(const PathKey& key,
                   std::span<const std::uint8_t, probe_tagged_size> head) noexcept;

inline constexpr std::size_t relay_observed_size = 56;

struct RelayObserved {
  std::uint64_t value = 0;  // copied by the relay from the request it answers
  std::optional<SocketAddress> address;
};

// Nothing when the report is malformed.
std::optional<RelayObserved> decode_relay_observed(std::span<const std::uint8_t> body) noexcept;

enum class EnvelopeError : std::uint8_t { ServerNameTooLong };
std::string to_string(EnvelopeError e);

// The bytes the rendezvous client signs: name length, name, `value`, the signer's key,
// the two u64 fields and the plain BLAKE3 hash of `body` (name length + 85 bytes).
std::expected<std::vector<std::uint8_t>, EnvelopeError> build_envelope_signing_input(
    std::span<const std::uint8_t> server_name, std::uint32_t value,
    const std::array<std::uint8_t, 32>& public_key, std::uint64_t first, std::uint64_t second,
    std::span<const std::uint8_t> body);

}  // namespace zv::proto
