#pragma once
// File groups: the host's copied files and folders offered to the viewer. The copied items
// are walked into manifest entries (a copied item that is a link stands for its target, the
// user chose it; links met inside folders are skipped), the entries are split into
// ClipboardFileGroup messages of bounded size, and the files' contents are laid out as one
// sequence of 1 MiB blocks that content requests are resolved against.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/files/fs_ops.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/files/status.hpp"
#include "zv/proto/messages.hpp"

namespace zv::files {

inline constexpr std::size_t kGroupPageEntries = 1000;
inline constexpr std::uint64_t kGroupPageBytes = 262112;
inline constexpr std::uint64_t kMaxGroupBlocks = (1ull << 44) - 1;

// One copied item: its full local path and the caller's flag, handed back when it is skipped.
struct CopiedItem {
  Path path;
  std::uint8_t kind = 0;
  bool operator==(const CopiedItem&) const = default;
};

inline constexpr std::string_view kMoreEntriesThanLimit = "more entries than the limit";

struct WalkError {
  enum class Kind : std::uint8_t { PathRule, Limit, TimedOut };
  Kind kind = Kind::Limit;
  PathError rule = PathError::Empty;  // PathRule
  std::string relative;               // PathRule: the relative path that broke it
  std::string_view text;              // Limit
  bool operator==(const WalkError&) const = default;
};

struct ManifestBuild {
  std::vector<FileEntry> entries;  // in walk order
  std::vector<Path> sources;       // the source path of each entry
  blake3::Digest digest{};
  std::uint64_t body_bytes = 0;  // encoded size of the entries
  std::uint64_t total_bytes = 0;
  std::uint32_t file_count = 0;
  std::vector<CopiedItem> skipped;  // unreadable, linked or badly named paths
};

// Walks the copied items in order. With a deadline the walk is best-effort: a name that
// breaks the wire rules is skipped instead of failing the build. `max_entries` is capped at
// 100000.
std::expected<ManifestBuild, WalkError> build_manifest(
    FileSystemOps& fs, std::span<const CopiedItem> items, std::uint64_t max_entries,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The entries in messages of at most 1000 entries and 262112 encoded bytes (an entry larger
// than that alone), group 1, `last` on the final one; no entries give one empty message.
std::vector<proto::ClipboardFileGroup> group_pages(std::uint32_t transaction_id,
                                                   std::span<const FileEntry> entries);

struct BlockPlan {
  struct File {
    std::uint64_t first_block = 0;
    std::uint64_t offset = 0;  // of the file's first byte in the group's data
    std::uint64_t size = 0;
    bool operator==(const File&) const = default;
  };
  std::vector<File> files;                  // the non-empty files, in entry order
  std::vector<std::uint32_t> file_indices;  // the entry index of each
  std::uint64_t total_blocks = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t block_size = kGroupBlockSize;
};

// FileJobInvalid when a counter overflows or the group has more than 2^44 - 1 blocks.
std::expected<BlockPlan, FilesStatusCode> block_plan(std::span<const FileEntry> entries);

// A content request: the file, the offset and the length (0: to the end).
struct GroupFileRequest {
  std::optional<std::uint32_t> file_idx;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ResolvedRange {
  BlockPlan plan;
  std::uint64_t first_block = 0;
  std::uint64_t end_block = 0;    // exclusive
  std::uint64_t skip = 0;         // bytes to skip at the start of the first block
  bool from_first_block = false;  // the offset lies in the file's first block or is its size
};

std::expected<ResolvedRange, FilesStatusCode> resolve_group_file(std::span<const FileEntry> entries,
                                                                 const GroupFileRequest& request);

// The files the block reader reads for a group: every non-folder entry with a size, with its
// source path.
std::vector<GroupFileSource> build_file_group_entries(std::span<const FileEntry> entries,
                                                      std::span<const Path> sources);

}  // namespace zv::files
