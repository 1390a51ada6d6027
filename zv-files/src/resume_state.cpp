#include "zv/files/resume_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "le_bytes.hpp"
#include "zv/files/wire_path.hpp"
#include "zv/text/utf8.hpp"

namespace zv::files {
namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'V', 'P', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kFixedBytes = 80;
constexpr std::size_t kDigestBytes = blake3::digest_size;

bool is_folder(FileSystemOps& fs, const Path& p) {
  auto meta = fs.metadata(p);
  return meta && meta->kind == EntryKind::Folder;
}

std::uint64_t age_ns(std::uint64_t now, std::uint64_t then) noexcept {
  return now > then ? now - then : 0;
}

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
    const std::size_t len = std::min<std::size_t>(n.name.size(), 65535);
    detail::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    out.insert(out.end(), n.name.begin(), n.name.begin() + static_cast<std::ptrdiff_t>(len));
  }
  const blake3::Digest d = blake3::hash(out);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

std::optional<StoreState> decode_store_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDigestBytes) return std::nullopt;
  const auto body = bytes.first(bytes.size() - kDigestBytes);
  const blake3::Digest d = blake3::hash(body);
  if (!std::equal(d.begin(), d.end(), bytes.end() - kDigestBytes)) return std::nullopt;
  if (body.size() < 8 || std::memcmp(body.data(), kMagic, 4) != 0 ||
      detail::get_le<std::uint32_t>(body.data() + 4) != kVersion) {
    return std::nullopt;
  }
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
  s.names.reserve(std::min<std::uint32_t>(count, 1024));
  std::size_t at = kFixedBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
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
  if (at != body.size()) return std::nullopt;
  return s;
}

std::optional<StoreState> read_store_state(FileSystemOps& fs, const Path& folder,
                                           std::string_view name) {
  auto reader = fs.open_read(folder / name);
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(65536);
  while (bytes.size() < kMaxStateFileBytes) {
    const std::size_t want = std::min(chunk.size(), kMaxStateFileBytes - bytes.size());
    auto n = reader->read(std::span(chunk).first(want));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return decode_store_state(bytes);
}

std::string_view state_file_name(std::uint64_t seq) noexcept {
  return (seq & 1) != 0 ? kStateFile1 : kStateFile0;
}

IoResult<void> write_state(FileSystemOps& fs, const Path& part_folder, const StoreState& state) {
  const Path path = part_folder / state_file_name(state.seq);
  if (auto r = fs.remove_file(path); !r && r.error().kind != IoKind::NotFound) {
    return std::unexpected(std::move(r.error()));
  }
  auto writer = fs.create_new_file(path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  const auto bytes = encode_store_state(state);
  if (auto r = writer->write_all(bytes); !r) return r;
  return writer->sync();
}

std::optional<StoreState> load_state(FileSystemOps& fs, const Path& part_folder) {
  auto zero = read_store_state(fs, part_folder, kStateFile0);
  auto one = read_store_state(fs, part_folder, kStateFile1);
  if (zero && one) return zero->seq > one->seq ? zero : one;
  return one ? one : zero;
}

std::string part_folder_name(std::span<const std::uint8_t> owner,
                             std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> len;
  detail::append_le<std::uint64_t>(len, owner.size());
  blake3::Hasher h;
  h.update(len).update(owner).update(key);
  const blake3::Digest d = h.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
    name += kHex[d[i] >> 4];
    name += kHex[d[i] & 15];
  }
  return name;
}

std::optional<ResumePoint> probe_resume(FileSystemOps& fs, const Path& root,
                                        std::span<const std::uint8_t> owner,
                                        std::span<const std::uint8_t> key,
                                        const blake3::Digest& manifest_digest,
                                        std::uint32_t block_size, std::uint64_t now_unix_ns) {
  if (key.empty()) return std::nullopt;
  const Path area = root / kPartialArea;
  const Path part = area / part_folder_name(owner, key);
  if (!is_folder(fs, root) || !is_folder(fs, area)) return std::nullopt;
  auto meta = fs.metadata(part);
  if (!meta || meta->kind != EntryKind::Folder) return std::nullopt;
  if (meta->mtime_ns != 0 &&
      age_ns(now_unix_ns, meta->mtime_ns) > kResumeMaxAgeSeconds * 1000000000ull) {
    return std::nullopt;
  }
  auto state = load_state(fs, part);
  if (!state || state->manifest_digest != manifest_digest || state->block_size != block_size ||
      state->commit_block == 0) {
    return std::nullopt;
  }
  return ResumePoint{state->commit_block, state->commit_bytes};
}

std::size_t sweep_part_folders(FileSystemOps& fs, const Path& root, std::uint64_t now_unix_ns,
                               std::uint64_t max_age_seconds, std::uint32_t max_age_nanos) {
  const Path area = root / kPartialArea;
  if (!is_folder(fs, root) || !is_folder(fs, area)) return 0;
  auto names = fs.list_folder(area);
  if (!names) return 0;
  std::uint64_t max_age = std::numeric_limits<std::uint64_t>::max();
  if (max_age_seconds <= (max_age - max_age_nanos) / 1000000000ull) {
    max_age = max_age_seconds * 1000000000ull + max_age_nanos;
  }
  std::size_t removed = 0;
  for (const auto& name : *names) {
    const Path entry = area / name;
    auto meta = fs.metadata(entry);
    if (!meta || meta->kind != EntryKind::Folder || meta->mtime_ns == 0) continue;
    if (age_ns(now_unix_ns, meta->mtime_ns) <= max_age) continue;
    if (!is_folder(fs, area)) break;
    if (fs.remove_tree(entry)) ++removed;
  }
  return removed;
}

IoResult<void> ensure_folder(FileSystemOps& fs, const Path& path) {
  auto made = fs.create_folder(path);
  if (made) return {};
  if (made.error().kind != IoKind::AlreadyExists) return made;
  auto meta = fs.metadata(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->kind == EntryKind::Folder) return {};
  return std::unexpected(io_error(IoKind::InvalidInput, kRootNotAFolder));
}

}  // namespace zv::files
