// Path-probe packets, relay observed-address reports and the envelope signing input.

#include "zv/proto/probe/probe.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zv/blake3/blake3.hpp"
#include "zv/proto/hotpath/wire.hpp"

namespace zv::proto {
namespace {

constexpr std::uint8_t magic[3] = {'z', 'v', 'P'};
constexpr std::uint8_t probe_version = 1;
constexpr std::string_view tag_label = "zv-path/v1";

// The address field starts here and its last address byte is 42; bytes 43 to 47 stay zero up to
// the tag.
constexpr std::size_t off_address = 24;
constexpr std::size_t off_tag = 48;

// Compares all 16 bytes without stopping at the first difference.
bool tags_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  // memcpy reads the words without needing aligned pointers, and the two XOR results are joined so
  // that one differing bit anywhere makes the result non-zero.
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace

// The tag is the start of a keyed BLAKE3 hash over the label and the packet head. Sender and
// receiver both call this, so a change to the label or the order of the input makes their tags
// disagree.
ProbeTag probe_tag(const PathKey& key,
                   std::span<const std::uint8_t, probe_tagged_size> head) noexcept {
  // Label and head together are 58 bytes: one compression.
  std::uint8_t input[tag_label.size() + probe_tagged_size];
  std::memcpy(input, tag_label.data(), tag_label.size());
  std::memcpy(input + tag_label.size(), head.data(), head.size());
  const auto digest = blake3::keyed_hash(key, input);
  ProbeTag tag;
  std::copy_n(digest.begin(), tag.size(), tag.begin());
  return tag;
}

std::expected<std::size_t, ProbeEncodeError> encode_probe_packet(
    const ProbeFields& p, const PathKey& key, std::span<std::uint8_t> out) noexcept {
  // A long probe never carries an address; verify_probe_packet refuses one that does.
  if (p.probe_type > 3 || (p.kind == probe_kind_long && p.address)) {
    return std::unexpected(ProbeEncodeError::InvalidProbe);
  }
  const std::size_t len = p.kind == probe_kind_long ? probe_long_size : probe_short_size;
  if (out.size() < len) return std::unexpected(ProbeEncodeError::BufferTooSmall);

  std::uint8_t* b = out.data();
  // Clearing the whole length leaves byte 7 and bytes 43 to 47 zero, as verify_probe_packet
  // demands, and zeroes what follows the tag in a long packet.
  std::memset(b, 0, len);
  b[0] = p.kind;
  std::memcpy(b + 1, magic, 3);
  b[4] = probe_version;
  b[5] = p.role;
  b[6] = p.probe_type;
  store_u32le(b + 8, p.generation);
  std::memcpy(b + 12, p.nonce.data(), p.nonce.size());
  encode_probe_address(p.address, out.subspan(off_address).first<address_field_size>());
  // The tag covers the first 48 bytes, so it must be computed after the last head field is
  // written.
  const ProbeTag tag = probe_tag(key, out.first<probe_tagged_size>());
  std::memcpy(b + off_tag, tag.data(), tag.size());
  return len;
}

// Checks run from cheap to costly: length, fixed bytes, role and address come before the hash.
// Fields are handed out only once the tag matches.
std::expected<VerifiedProbe, ProbeRefusal> verify_probe_packet(std::span<const std::uint8_t> d,
                                                               const PathKey& key,
                                                               std::uint8_t own_role) noexcept {
  const std::size_t n = d.size();
  // The kind byte can be read only from a non-empty packet. The exact length per kind then keeps
  // the fixed offsets below in range.
  if (n == 0) return std::unexpected(ProbeRefusal::WrongLength);
  const std::uint8_t kind = d[0];
  if (kind == probe_kind_long) {
    if (n != probe_long_size) return std::unexpected(ProbeRefusal::WrongLength);
  } else if (kind == probe_kind_short) {
    if (n != probe_short_size) return std::unexpected(ProbeRefusal::WrongLength);
  } else {
    return std::unexpected(ProbeRefusal::Malformed);
  }
  const bool reserved_zero =
      std::all_of(d.begin() + 43, d.begin() + 48, [](std::uint8_t c) { return c == 0; });
  if (std::memcmp(d.data() + 1, magic, 3) != 0 || d[4] != probe_version || d[7] != 0 || d[6] > 3 ||
      !reserved_zero) {
    return std::unexpected(ProbeRefusal::Malformed);
  }
  const std::uint8_t role = d[5];
  if (role > 1) return std::unexpected(ProbeRefusal::Malformed);
  // A side accepts only the opposite role: with own_role 1, a packet of role 1 is refused and one
  // of role 0 goes on.
  if ((role & 1) == own_role) return std::unexpected(ProbeRefusal::OwnRole);

  auto address = decode_probe_address(d.subspan(off_address, address_field_size));
  // The cast carries the number over, so the values of AddressRefusal must agree with the matching
  // ones in ProbeRefusal.
  if (!address) return std::unexpected(static_cast<ProbeRefusal>(address.error()));
  if (kind == probe_kind_long && address->has_value())
    return std::unexpected(ProbeRefusal::Malformed);

  const ProbeTag tag = probe_tag(key, d.first<probe_tagged_size>());
  if (!tags_equal(tag.data(), d.data() + off_tag)) return std::unexpected(ProbeRefusal::BadTag);

  VerifiedProbe v;
  v.address = *address;
  v.generation = load_u32le(d.data() + 8);
  // The 12-byte nonce is split into its first eight bytes and its last four, both little-endian.
  v.nonce_lo = load_u64le(d.data() + 12);
  v.nonce_hi = load_u32le(d.data() + 20);
  v.kind = kind;
  v.role = role;
  v.probe_type = d[6];
  return v;
}

// The layout is a 64-bit number, the address field at 8, then zeros from byte 27. A report whose
// address field says "none" still decodes, with an empty optional inside.
std::optional<RelayObserved> decode_relay_observed(std::span<const std::uint8_t> b) noexcept {
  if (b.size() != relay_observed_size) return std::nullopt;
  if (!std::all_of(b.begin() + 27, b.end(), [](std::uint8_t c) { return c == 0; }))
    return std::nullopt;
  auto address = decode_probe_address(b.subspan(8, address_field_size));
  if (!address) return std::nullopt;
  return RelayObserved{load_u64le(b.data()), *address};
}

std::string to_string(EnvelopeError e) {
  switch (e) {
    case EnvelopeError::ServerNameTooLong:
      return "rendezvous: имя сервера длиннее 255 байт";
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, EnvelopeError> build_envelope_signing_input(
    std::span<const std::uint8_t> name, std::uint32_t value,
    const std::array<std::uint8_t, 32>& public_key, std::uint64_t first, std::uint64_t second,
    std::span<const std::uint8_t> body) {
  // The length is stored in the single byte p[0], so 255 is the largest that fits.
  if (name.size() > 255) return std::unexpected(EnvelopeError::ServerNameTooLong);
  const std::size_t n = name.size();
  // The fixed part is 1 length byte + 4 + 32 + 8 + 8 + 32 for the body digest = 85.
  std::vector<std::uint8_t> out(n + 85);
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(n);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(p + 1, name.data(), n);
  store_u32le(p + n + 1, value);
  std::memcpy(p + n + 5, public_key.data(), 32);
  store_u64le(p + n + 37, first);
  store_u64le(p + n + 45, second);
  // The body enters as its hash, so the size of the result depends only on the name.
  const auto digest = blake3::hash(body);
  std::memcpy(p + n + 53, digest.data(), 32);
  return out;
}

}  // namespace zv::proto
