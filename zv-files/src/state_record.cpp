// The bytes of the resume state record and the part folder's name; no file-system work.
#include <algorithm>
#include <cstring>
#include <limits>

#include "le_bytes.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/files/wire_path.hpp"
#include "zv/text/utf8.hpp"

namespace zv::files {
namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'V', 'P', 'S'};
constexpr std::uint32_t kVersion = 1;
// Magic 4, version 4, seq 8, manifest digest 32, block size 4, three 8-byte fields and the name
// count 4 make 80. The offsets in decode_store_state follow this layout, so both must change
// together, along with kVersion.
constexpr std::size_t kFixedBytes = 80;
constexpr std::size_t kDigestBytes = blake3::digest_size;

}  // namespace

std::vector<std::uint8_t> encode_store_state(const StoreState& s) {
  std::vector<std::uint8_t> out;
  out.reserve(128 + 16 * s.names.size());
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  detail::append_le<std::uint32_t>(out, kVersion);
  detail::append_le<std::uint64_t>(out, s.seq);
  out.insert(out.end(), s.manifest_digest.begin(), s.manifest_digest.end());
  detail::append_le<std::uint32_t>(out, s.block_size);
  detail::append_le<std::uint64_t>(out, s.commit_block);
  detail::append_le<std::uint64_t>(out, s.commit_bytes);
  detail::append_le<std::uint64_t>(out, s.reserved);
  detail::append_le<std::uint32_t>(
      out, static_cast<std::uint32_t>(
               std::min<std::size_t>(s.names.size(), std::numeric_limits<std::uint32_t>::max())));
  for (const auto& n : s.names) {
    detail::append_le<std::uint32_t>(out, n.index);
    // The length field has 16 bits, so a name of 70000 bytes is stored as its first 65535.
    const std::size_t len = std::min<std::size_t>(n.name.size(), 65535);
    detail::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    out.insert(out.end(), n.name.begin(), n.name.begin() + static_cast<std::ptrdiff_t>(len));
  }
  // The digest covers everything before it, so a torn or altered record fails to decode and
  // load_state falls back to the other slot.
  const blake3::Digest d = blake3::hash(out);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Checks the digest before reading a field, and gives no partial result: one bad entry rejects the
// whole record.
std::optional<StoreState> decode_store_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDigestBytes) return std::nullopt;
  const auto body = bytes.first(bytes.size() - kDigestBytes);
  const blake3::Digest d = blake3::hash(body);
  if (!std::equal(d.begin(), d.end(), bytes.end() - kDigestBytes)) return std::nullopt;
  if (body.size() < 8 || std::memcmp(body.data(), kMagic, 4) != 0 ||
      detail::get_le<std::uint32_t>(body.data() + 4) != kVersion) {
    return std::nullopt;
  }
  // The fixed offsets below need 112 bytes, 80 of fields and 32 of digest; a smaller minimum would
  // let the sizes in the loop wrap.
  if (bytes.size() < kMinStateFileBytes) return std::nullopt;
  const std::uint8_t* p = body.data();
  StoreState s;
  s.seq = detail::get_le<std::uint64_t>(p + 8);
  std::memcpy(s.manifest_digest.data(), p + 16, kDigestBytes);
  s.block_size = detail::get_le<std::uint32_t>(p + 48);
  s.commit_block = detail::get_le<std::uint64_t>(p + 52);
  s.commit_bytes = detail::get_le<std::uint64_t>(p + 60);
  s.reserved = detail::get_le<std::uint64_t>(p + 68);
  const std::uint32_t count = detail::get_le<std::uint32_t>(p + 76);
  if (count > kMaxStateNames) return std::nullopt;
  // Capped so that a large count does not reserve memory before its entries have been seen.
  s.names.reserve(std::min<std::uint32_t>(count, 1024));
  std::size_t at = kFixedBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // at does not pass body.size(), so the subtraction cannot wrap. An entry takes 6 bytes, index
    // 4 and length 2, plus the name.
    if (body.size() - at < 6) return std::nullopt;
    const std::uint32_t index = detail::get_le<std::uint32_t>(p + at);
    const std::uint16_t len = detail::get_le<std::uint16_t>(p + at + 4);
    at += 6;
    if (body.size() - at < len) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(p + at), len);
    at += len;
    if (!text::is_valid_utf8(name) || !check_stored_name(name)) return std::nullopt;
    s.names.push_back({index, std::move(name)});
  }
  // Bytes left over after the last name mean the count does not fit the content.
  if (at != body.size()) return std::nullopt;
  return s;
}

std::string part_folder_name(std::span<const std::uint8_t> owner,
                             std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> len;
  // The owner's length goes in first so that the split counts: owner "ab" with key "c" and owner
  // "a" with key "bc" hash differently.
  detail::append_le<std::uint64_t>(len, owner.size());
  blake3::Hasher h;
  h.update(len).update(owner).update(key);
  const blake3::Digest d = h.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // Half of the digest becomes 32 hex digits, a byte 0x3f giving "3f". Changing this would keep
  // probe_resume from finding folders already on disk.
  for (std::size_t i = 0; i < 16; ++i) {
    name += kHex[d[i] >> 4];
    name += kHex[d[i] & 15];
  }
  return name;
}

}  // namespace zv::files
