// Collecting the viewer's file-group pages and verifying a clipboard files stream.
#include "zv/files/clip_group.hpp"

#include <algorithm>
#include <limits>

#include "zv/files/manifest.hpp"
#include "zv/files/wire_path.hpp"

namespace zv::files {
namespace {

constexpr std::uint64_t kMaxGroupBodyBytes = 16777216;

std::unexpected<FilesStatusCode> invalid() {
  return std::unexpected(FilesStatusCode::FileJobInvalid);
}

}  // namespace

namespace {

// Adds one page to the plan and returns true once the last page has arrived and the group checks
// out, or false while more pages are due. Entries before a bad one have already been added to the
// byte sums, so a failed plan must not be resumed.
std::expected<bool, FilesStatusCode> take_page(ClientFileGroupPlan& plan,
                                               proto::ClipboardFileGroup page) {
  if (plan.complete || page.transaction_id != plan.transaction_id || page.group_id != 1)
    return invalid();
  // The page is compared with the limit first, so the subtraction cannot wrap. With a limit of 10
  // and 4 new entries, at most 6 may already be held.
  if (page.entries.size() > plan.entry_limit ||
      plan.entries.size() > plan.entry_limit - page.entries.size())
    return invalid();
  for (const auto& e : page.entries) {
    if (check_wire_path(e.relative_path)) return std::unexpected(FilesStatusCode::FileNameInvalid);
    if (e.is_dir && e.size > 0) return invalid();
    plan.body_bytes += entry_encoded_size(e);
    // The sum runs over all pages of the group, so splitting a large listing into many pages does
    // not get round the cap.
    if (plan.body_bytes > kMaxGroupBodyBytes) return invalid();
    if (plan.total_bytes > std::numeric_limits<std::uint64_t>::max() - e.size) return invalid();
    plan.total_bytes += e.size;
  }
  std::move(page.entries.begin(), page.entries.end(), std::back_inserter(plan.entries));
  if (!page.last) return false;
  // Set before the totals are compared, so a group that fails that comparison is complete as well.
  // The refused flag is what tells the two apart.
  plan.complete = true;
  if (plan.total_bytes != plan.expected_bytes || plan.entries.empty()) return invalid();
  return true;
}

}  // namespace

std::expected<bool, FilesStatusCode> plan_client_file_group(ClientFileGroupPlan& plan,
                                                            proto::ClipboardFileGroup page) {
  auto r = take_page(plan, std::move(page));
  if (!r) plan.refused = true;
  return r;
}

// Takes the plan by value to move its entries out. A group still waiting for its last page and a
// refused one give the same error.
std::expected<std::vector<FileEntry>, FilesStatusCode> group_result_or_missing(
    ClientFileGroupPlan plan) {
  if (!plan.complete || plan.refused) return invalid();
  return std::move(plan.entries);
}

ClipFilesPlan clip_files_plan(const ResolvedRange& range) {
  ClipFilesPlan plan;
  plan.block_map = range.plan;
  // Each target is the index of a file in the full entry list, which also counts the folders and
  // empty files that have no blocks.
  plan.targets.assign(range.plan.file_indices.begin(), range.plan.file_indices.end());
  plan.start_block = range.first_block;
  plan.end_block = range.end_block;
  plan.skip_bytes = range.skip;
  plan.verify_first = range.from_first_block;
  return plan;
}

// A stream that starts inside a file has no hash of the earlier blocks, so the hasher stays empty
// until that file's digest has passed.
ClipFilesVerifier::ClipFilesVerifier(ClipFilesPlan plan)
    : plan_(std::move(plan)), next_block_(plan_.start_block), skip_remaining_(plan_.skip_bytes) {
  if (plan_.verify_first) hasher_.emplace();
}

std::expected<std::optional<ClipFilesAction>, FilesStatusCode> ClipFilesVerifier::check(
    FileRecord record) {
  const BlockPlan& map = plan_.block_map;
  if (record.kind == RecordKind::Data) {
    // After a file's last block its digest must come before any more data, and block ids must
    // follow one another without gaps.
    if (digest_pending_ || record.id != next_block_ || record.id >= plan_.end_block ||
        record.id >= map.total_blocks)
      return invalid();
    // Finds the first file that starts after this block, then steps back one. With files starting
    // at blocks 0 and 2, block 1 finds the second and steps back to the first.
    auto it = std::upper_bound(
        map.files.begin(), map.files.end(), record.id,
        [](std::uint64_t b, const BlockPlan::File& f) { return b < f.first_block; });
    if (it == map.files.begin()) return invalid();
    --it;
    const std::uint64_t rel = record.id - it->first_block;
    if (rel > std::numeric_limits<std::uint64_t>::max() / map.block_size) return invalid();
    const std::uint64_t offset = rel * map.block_size;
    if (offset >= it->size) return invalid();
    const std::uint64_t remaining = it->size - offset;
    const bool last = map.block_size >= remaining;
    if (record.last != last) return invalid();
    if (record.bytes.size() != std::min<std::uint64_t>(map.block_size, remaining)) return invalid();
    const auto file = static_cast<std::size_t>(it - map.files.begin());
    if (file >= plan_.targets.size()) return invalid();
    // The whole block is hashed, before the skipped bytes are cut off, because the digest covers
    // them too.
    if (hasher_) hash_payload(*hasher_, record.bytes);
    ++next_block_;
    const std::uint64_t skip = std::exchange(skip_remaining_, 0);
    if (last) {
      digest_pending_ = true;
      pending_block_ = record.id;
      pending_target_ = plan_.targets[file];
    }
    if (skip >= record.bytes.size()) return std::optional<ClipFilesAction>();
    record.bytes = record.bytes.tail(skip);
    return std::optional<ClipFilesAction>(
        ClipWrite{std::move(record.bytes), plan_.targets[file], offset + skip});
  }
  if (record.kind == RecordKind::Digest) {
    const bool was_pending = std::exchange(digest_pending_, false);
    if (!was_pending || record.id != pending_block_) return invalid();
    const bool verified = hasher_.has_value();
    if (hasher_) {
      const blake3::Digest d = hasher_->finalize();
      if (record.bytes.size() != d.size() || !std::equal(d.begin(), d.end(), record.bytes.begin()))
        return std::unexpected(FilesStatusCode::DigestMismatch);
    }
    // Created anew after each accepted digest, so the files after an unverified first one are
    // checked from their first block.
    hasher_.emplace();
    return std::optional<ClipFilesAction>(ClipDone{pending_target_, verified});
  }
  return invalid();
}

}  // namespace zv::files
