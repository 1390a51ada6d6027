/*
 * Keeps the progress of an unfinished transfer as two numbered records in a part folder below the
 * receiver root. write_state fills the slot picked by the parity of seq, and load_state takes the
 * newer record that still decodes, so a write cut short leaves the previous record to fall back
 * on. Callers must raise seq by one per write for the slots to alternate. probe_resume finds the
 * part folder from owner and key and offers a resume point if the record fits the manifest and
 * block size, while sweep_part_folders deletes part folders that have grown too old.
 */
#include "zv/files/resume_state.hpp"

#include <algorithm>
#include <limits>

namespace zv::files {
namespace {

bool is_folder(FileSystemOps& fs, const Path& p) {
  auto meta = fs.metadata(p);
  return meta && meta->kind == EntryKind::Folder;
}

// A time ahead of the clock gives age 0 instead of wrapping to a huge number, so such a folder
// counts as fresh.
std::uint64_t age_ns(std::uint64_t now, std::uint64_t then) noexcept {
  return now > then ? now - then : 0;
}

}  // namespace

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

// Seq 7 goes to kStateFile1 and seq 8 to kStateFile0, so writing 8 leaves record 7 untouched.
std::string_view state_file_name(std::uint64_t seq) noexcept {
  return (seq & 1) != 0 ? kStateFile1 : kStateFile0;
}

IoResult<void> write_state(FileSystemOps& fs, const Path& part_folder, const StoreState& state) {
  const Path path = part_folder / state_file_name(state.seq);
  // The new file needs a free name, so the old record goes first. Until the sync below succeeds
  // this slot may be missing or torn.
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
  // An mtime of 0 counts as unknown and skips the age limit; the sweep likewise leaves such a
  // folder alone.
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
  // The division tests for overflow before multiplying. With no nanoseconds, 18446744073 seconds
  // still fits; one more keeps max_age at the maximum, which no age can exceed, so nothing is
  // removed.
  if (max_age_seconds <= (max_age - max_age_nanos) / 1000000000ull) {
    max_age = max_age_seconds * 1000000000ull + max_age_nanos;
  }
  std::size_t removed = 0;
  for (const auto& name : *names) {
    const Path entry = area / name;
    auto meta = fs.metadata(entry);
    if (!meta || meta->kind != EntryKind::Folder || meta->mtime_ns == 0) continue;
    if (age_ns(now_unix_ns, meta->mtime_ns) <= max_age) continue;
    // Looked at again before each removal, because the area may have been replaced since the
    // listing.
    if (!is_folder(fs, area)) break;
    if (fs.remove_tree(entry)) ++removed;
  }
  return removed;
}

IoResult<void> ensure_folder(FileSystemOps& fs, const Path& path) {
  auto made = fs.create_folder(path);
  if (made) return {};
  if (made.error().kind != IoKind::AlreadyExists) return made;
  // Something already has the name, which is success if it is a folder, so repeated calls do no
  // harm.
  auto meta = fs.metadata(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->kind == EntryKind::Folder) return {};
  return std::unexpected(io_error(IoKind::InvalidInput, kRootNotAFolder));
}

}  // namespace zv::files
