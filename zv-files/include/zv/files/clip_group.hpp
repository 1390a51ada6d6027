#pragma once
// Files copied on the viewer and pasted on the host: the viewer's group pages collected into
// one checked group, and the check of every record of a clipboard files stream against the
// group's block plan, turned into writes. No I/O.
//
//   ClientFileGroupPlan group{.entry_limit = 10000, .expected_bytes = announced, .transaction_id =
//   t}; auto step = plan_client_file_group(group, std::move(page));   // per page
//   ...
//   auto entries = group_result_or_missing(std::move(group));
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/files/group.hpp"
#include "zv/files/records.hpp"
#include "zv/files/status.hpp"
#include "zv/proto/messages.hpp"

namespace zv::files {

inline constexpr std::uint64_t kClipGroupEntryLimit = 10000;

struct ClientFileGroupPlan {
  std::vector<FileEntry> entries;
  std::uint64_t entry_limit = kClipGroupEntryLimit;
  std::uint64_t expected_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t transaction_id = 0;
  bool complete = false;
  bool refused = false;  // a page was refused: the group is never handed over
};

// Takes one page: whether the group is now complete, or the code the whole group is refused
// with (FileNameInvalid for a bad path, FileJobInvalid otherwise).
std::expected<bool, FilesStatusCode> plan_client_file_group(ClientFileGroupPlan& plan,
                                                            proto::ClipboardFileGroup page);
// The entries of a complete group; FileJobInvalid when it is not complete or a page of it was
// refused.
std::expected<std::vector<FileEntry>, FilesStatusCode> group_result_or_missing(
    ClientFileGroupPlan plan);

struct ClipFilesPlan {
  BlockPlan block_map;
  std::vector<std::uint64_t> targets;  // per block-map file: the caller's index of that file
  std::uint64_t start_block = 0;
  std::uint64_t end_block = 0;   // exclusive
  std::uint64_t skip_bytes = 0;  // leading bytes of the first block the receiver already has
  bool verify_first = false;     // whether the stream's first file is checked against its digest
};

// The plan of a content request as resolve_group_file answered it: each block-map file known
// by its entry index, the first file checked when the stream carries it from its first block.
ClipFilesPlan clip_files_plan(const ResolvedRange& range);

struct ClipWrite {
  RecordBytes bytes;
  std::uint64_t target = 0;
  std::uint64_t offset = 0;  // within the target file
  bool operator==(const ClipWrite&) const = default;
};
struct ClipDone {
  std::uint64_t target = 0;
  bool verified = false;  // its digest was compared and matched
  bool operator==(const ClipDone&) const = default;
};
using ClipFilesAction = std::variant<ClipWrite, ClipDone>;

class ClipFilesVerifier {
 public:
  explicit ClipFilesVerifier(ClipFilesPlan plan);
  // Nothing, one write or one done; FileJobInvalid for a record that does not fit the plan,
  // DigestMismatch for a bad digest. The record's payload is moved into the write.
  std::expected<std::optional<ClipFilesAction>, FilesStatusCode> check(FileRecord record);
  // Every block of the plan has come and the last file's digest with it.
  bool finished() const noexcept { return !digest_pending_ && next_block_ >= plan_.end_block; }

 private:
  ClipFilesPlan plan_;
  std::optional<blake3::Hasher> hasher_;
  std::uint64_t next_block_ = 0;
  std::uint64_t skip_remaining_ = 0;
  std::uint64_t pending_block_ = 0;
  std::uint64_t pending_target_ = 0;
  bool digest_pending_ = false;
};

}  // namespace zv::files
