/*
 * Turns copied items into a flat list of entries and works out how their contents are laid out in
 * blocks. build_manifest() walks the items depth first, keeps each entry beside its source path,
 * and digests the finished list. group_pages() cuts that list into pages for sending, while
 * block_plan() numbers the blocks of all files that have content and resolve_group_file() maps a
 * request for part of a file onto those numbers. Both ends must use the same entries in the same
 * order, because file indices and block numbers follow from it.
 */
#include "zv/files/group.hpp"

#include <algorithm>
#include <limits>

#include "zv/text/unicode.hpp"
#include "zv/text/utf8.hpp"

namespace zv::files {
namespace {

constexpr std::uint64_t kBlock = kGroupBlockSize;

// Rounds up without adding to the size first, which could overflow. Two full blocks and one byte
// make 3 blocks, and an empty file makes none.
std::uint64_t blocks_of(std::uint64_t size) noexcept {
  return size / kBlock + (size % kBlock != 0 ? 1 : 0);
}

class Walk {
 public:
  Walk(FileSystemOps& fs, std::uint64_t limit,
       std::optional<std::chrono::steady_clock::time_point> deadline)
      : fs_(fs), limit_(limit), deadline_(deadline) {}

  // Adds one entry and, for a folder, everything below it. Unreadable entries and links are
  // recorded as skipped and the walk goes on, while an error returned here ends the whole walk.
  std::expected<void, WalkError> add(const Path& source, const std::string& relative,
                                     std::uint8_t kind) {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return std::unexpected(WalkError{WalkError::Kind::TimedOut, PathError::Empty, {}, {}});
    }
    auto meta = fs_.metadata(source);
    if (!meta || meta->kind == EntryKind::Link) {
      out.skipped.push_back({source, kind});
      return {};
    }
    if (auto rule = check_wire_path(relative)) {
      // A walk with a deadline leaves out a path that breaks the rules, and one without a deadline
      // fails on it.
      if (deadline_) {
        out.skipped.push_back({source, kind});
        return {};
      }
      return std::unexpected(WalkError{WalkError::Kind::PathRule, *rule, relative, {}});
    }
    // Folders count towards the limit as well as files.
    if (out.entries.size() >= limit_) return limit_error(kMoreEntriesThanLimit);
    const bool is_dir = meta->kind == EntryKind::Folder;
    FileEntry entry{relative, is_dir ? 0 : meta->size, is_dir, meta->mtime_ns,
                    (meta->readonly ? 1u : 0u) | (meta->hidden ? 2u : 0u)};
    out.body_bytes += entry_encoded_size(entry);
    if (out.body_bytes > kMaxManifestBodyBytes) return limit_error(kBodiesOver16MiB);
    // A folder is added before its contents, so parents come first in the list. Entries and
    // sources grow together, and the same index must mean the same item in both.
    out.entries.push_back(std::move(entry));
    out.sources.push_back(source);

    if (!is_dir) {
      if (out.total_bytes > std::numeric_limits<std::uint64_t>::max() - meta->size) {
        return limit_error(kTotalOverflows);
      }
      out.total_bytes += meta->size;
      ++out.file_count;
      return {};
    }
    auto names = fs_.list_folder(source);
    if (!names) {
      // The folder's own entry is already in the list and stays there, so an unreadable folder
      // appears both as an empty entry and as skipped.
      out.skipped.push_back({source, kind});
      return {};
    }
    // Sorted so that the entry order, and the digest with it, does not depend on the order in
    // which the file system lists names.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (!text::is_valid_utf8(name)) {
        out.skipped.push_back({source / name, kind});
        continue;
      }
      // The source keeps the name as it is on disk, so that it can be opened, while the relative
      // path carries the NFC form.
      if (auto r = add(source / name, relative + "/" + text::to_nfc(name), kind); !r) return r;
    }
    return {};
  }

  ManifestBuild out;

 private:
  static std::expected<void, WalkError> limit_error(std::string_view text) {
    return std::unexpected(WalkError{WalkError::Kind::Limit, PathError::Empty, {}, text});
  }

  FileSystemOps& fs_;
  std::uint64_t limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

std::expected<ManifestBuild, WalkError> build_manifest(
    FileSystemOps& fs, std::span<const CopiedItem> items, std::uint64_t max_entries,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Walk walk(fs, std::min<std::uint64_t>(max_entries, kMaxManifestEntries), deadline);
  for (const auto& item : items) {
    const std::string name = item.path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) {
      walk.out.skipped.push_back(item);
      continue;
    }
    // A copied link stands for what it points to: the user chose it.
    auto resolved = fs.resolve_link(item.path);
    if (!resolved) {
      walk.out.skipped.push_back(item);
      continue;
    }
    // The name comes from the copied path, not from the link's target: a link "a" to a file "b" is
    // listed as "a".
    if (auto r = walk.add(*resolved, text::to_nfc(name), item.kind); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  walk.out.digest = digest_manifest(walk.out.entries);
  return std::move(walk.out);
}

std::vector<proto::ClipboardFileGroup> group_pages(std::uint32_t transaction_id,
                                                   std::span<const FileEntry> entries) {
  std::vector<proto::ClipboardFileGroup> pages;
  // Starting with one page means that even an empty list gives a page marked last.
  pages.push_back({transaction_id, 1, {}, false});
  std::uint64_t bytes = 0;
  for (const auto& e : entries) {
    const std::uint64_t size = entry_encoded_size(e);
    auto& page = pages.back();
    // An entry larger than the page limit still goes out, on a page of its own, because an empty
    // page accepts any entry.
    if (!page.entries.empty() &&
        (page.entries.size() >= kGroupPageEntries || bytes + size > kGroupPageBytes)) {
      pages.push_back({transaction_id, 1, {}, false});
      bytes = 0;
    }
    // Looks up the last page again, since the push_back above may have moved the pages and left
    // the earlier reference dangling.
    pages.back().entries.push_back(e);
    bytes += size;
  }
  pages.back().last = true;
  return pages;
}

// Each file starts on a new block. Sizes of one block plus a byte, 0, and 5 bytes give files
// starting at blocks 0 and 2, 3 blocks in all, and file indices 0 and 2.
std::expected<BlockPlan, FilesStatusCode> block_plan(std::span<const FileEntry> entries) {
  BlockPlan plan;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    if (e.is_dir || e.size == 0) continue;
    plan.files.push_back({plan.total_blocks, plan.total_bytes, e.size});
    plan.file_indices.push_back(static_cast<std::uint32_t>(i));
    const std::uint64_t blocks = blocks_of(e.size);
    if (plan.total_blocks > std::numeric_limits<std::uint64_t>::max() - blocks ||
        plan.total_bytes > std::numeric_limits<std::uint64_t>::max() - e.size) {
      return std::unexpected(FilesStatusCode::FileJobInvalid);
    }
    plan.total_blocks += blocks;
    plan.total_bytes += e.size;
  }
  if (plan.total_blocks > kMaxGroupBlocks) return std::unexpected(FilesStatusCode::FileJobInvalid);
  return plan;
}

std::expected<ResolvedRange, FilesStatusCode> resolve_group_file(std::span<const FileEntry> entries,
                                                                 const GroupFileRequest& request) {
  constexpr auto invalid = FilesStatusCode::FileJobInvalid;
  if (!request.file_idx || *request.file_idx >= entries.size()) return std::unexpected(invalid);
  const FileEntry& e = entries[*request.file_idx];
  if (e.is_dir || request.offset > e.size) return std::unexpected(invalid);
  // The first test keeps the sum in the second from wrapping round to a small value that would
  // pass.
  if (request.length != 0 &&
      (request.offset > std::numeric_limits<std::uint64_t>::max() - request.length ||
       request.offset + request.length > e.size)) {
    return std::unexpected(invalid);
  }
  auto plan = block_plan(entries);
  if (!plan) return std::unexpected(invalid);
  std::uint64_t base = 0;
  // Adds up the blocks of the files before the requested one, which gives the number of its first
  // block. An empty file, which is not in the plan, gets the number where the next file starts.
  for (std::size_t i = 0; i < plan->files.size() && plan->file_indices[i] < *request.file_idx;
       ++i) {
    base += blocks_of(plan->files[i].size);
  }
  ResolvedRange range;
  const bool at_end = request.offset == e.size;
  // An offset at the end of the file means the next file's first block. For a file of two and a
  // half blocks the division gives 2, and the extra 1 passes the partial block.
  range.first_block = request.offset / kBlock + base + (at_end && e.size % kBlock != 0 ? 1 : 0);
  range.skip = at_end ? 0 : request.offset % kBlock;
  // A length of 0 runs to the end of the whole group, not just of this file. Any other length ends
  // after the block that holds its last byte.
  range.end_block =
      request.length != 0 ? blocks_of(request.offset + request.length) + base : plan->total_blocks;
  // True if the range starts with a file's first block, so that its digest can be checked. At the
  // end of a file, that is the next file's first block.
  range.from_first_block = at_end || request.offset < kBlock;
  range.plan = std::move(*plan);
  return range;
}

// Leaves out the same entries as block_plan(), so the nth source here belongs to the nth file of
// the plan as long as both lists are of equal length.
std::vector<GroupFileSource> build_file_group_entries(std::span<const FileEntry> entries,
                                                      std::span<const Path> sources) {
  std::vector<GroupFileSource> out;
  const std::size_t n = std::min(entries.size(), sources.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i].is_dir || entries[i].size == 0) continue;
    out.push_back({sources[i], entries[i].size, entries[i].mtime_unix_ns});
  }
  return out;
}

}  // namespace zv::files
