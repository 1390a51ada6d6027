// The receive writer: block order against the plan, per-file hashing, commit points, the
// placing of finished files and the end of a job.
#include "zv/files/receive_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "le_bytes.hpp"
#include "zv/files/wire_path.hpp"

namespace zv::files {
namespace {

using Clock = std::chrono::steady_clock;
using Tag = WriteError::Tag;

// Deepest folder nesting ensure_folder_chain and load_resume will follow from an entry up to the
// root. The cap also ends the walk if parent links form a loop.
constexpr std::size_t kMaxChain = 64;
// Largest piece that reopen reads at once, so hashing a long partial file again needs at most 1
// MiB of buffer.
constexpr std::size_t kReadPiece = 1048576;

WriteError protocol(std::string_view text) {
  return {.tag = Tag::Protocol, .protocol = text};
}
WriteError io(IoError e) {
  return {.tag = Tag::Io, .io = std::move(e)};
}
template <typename T>
WriteResult<T> fail(WriteError e) {
  return std::unexpected(std::move(e));
}

// Tells apart the jobs of one process that have no resume key, even when two of them start in the
// same nanosecond.
std::atomic<std::uint64_t> g_job_counter{0};

std::string job_folder_name(std::span<const std::uint8_t> scope,
                            std::span<const std::uint8_t> key) {
  // With a key, the name is built from scope and key alone, which lets a later job with the same
  // pair look for the same folder. Without one, the process id, the counter and the time stand in
  // for the key, so the job does not meet an older folder.
  if (!key.empty()) return part_folder_name(scope, key);
  std::vector<std::uint8_t> unique;
  detail::append_le<std::uint64_t>(unique, static_cast<std::uint64_t>(::getpid()));
  detail::append_le<std::uint64_t>(unique, g_job_counter.fetch_add(1));
  // The wall-clock time as a 128-bit count of nanoseconds since 1970.
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  detail::append_le<std::uint64_t>(unique, static_cast<std::uint64_t>(ns));
  // The upper half is the sign extension of the count: all ones for a time before 1970, zero
  // otherwise.
  detail::append_le<std::uint64_t>(unique, ns < 0 ? ~std::uint64_t{0} : 0);
  return part_folder_name(scope, unique);
}

// A power of two has a single set bit, which v - 1 clears: 8 & 7 is 0, but 12 & 11 is 8. Zero
// would pass the bit test, so it is excluded first.
bool is_pow2(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// The name of attempt `n` (1: the entry's own name).
std::string attempt_name(const PlannedEntry& e, std::uint32_t n) {
  return n == 1 ? e.name : numbered_name(e.name, n, e.is_dir);
}

// The first name of the entry under which `make` succeeds (1: its own name, then " (2)" to
// " (9999)"): an existing entry moves on to the next name, any other error ends the search.
template <typename Make>
WriteResult<std::string> first_free_name(const PlannedEntry& e, Make&& make) {
  // The name is claimed by trying `make` itself, not by looking first, so nothing can take it
  // between a look and the claim. This needs a `make` that reports AlreadyExists for a taken name
  // rather than replacing what is there; folder creation, file creation and the rename of finished
  // files all run through here.
  for (std::uint32_t n = 1; n <= kMaxClashNumber; ++n) {
    std::string name = attempt_name(e, n);
    IoResult<void> r = make(name);
    if (r) return name;
    if (r.error().kind != IoKind::AlreadyExists) return fail<std::string>(io(r.error()));
  }
  return fail<std::string>({.tag = Tag::NoFreeName});
}

}  // namespace

FilesStatusCode WriteError::status_code() const noexcept {
  switch (tag) {
    case Tag::Io: {
      const int v = io.code.value();
      // The value is compared with errno constants, which means something only in these two
      // categories; the same number in another category could stand for a different error.
      if (io.code.category() == std::generic_category() ||
          io.code.category() == std::system_category()) {
        if (v == ENOSPC || v == EDQUOT) return FilesStatusCode::DiskFull;
      }
      // This case is recognised by the end of the message text, so the wording here and where the
      // error is made must change together.
      if (io.text.ends_with("in the receiver folder: not followed")) {
        return FilesStatusCode::FileReceiverUnavailable;
      }
      return FilesStatusCode::FileAccessDenied;
    }
    case Tag::ReceiverRoot:
    case Tag::PartFolderNotFolder:
    case Tag::JobFolderNotFolder:
      return FilesStatusCode::FileReceiverUnavailable;
    case Tag::NoFreeName:
      return FilesStatusCode::FileExists;
    case Tag::Protocol:
      return FilesStatusCode::FileJobInvalid;
    case Tag::FileDigestMismatch:
      return FilesStatusCode::DigestMismatch;
    case Tag::BadGeometry:
      // The same tag covers two cases: totals that do not fit in 64 bits, and a block size outside
      // the allowed set.
      return overflow ? FilesStatusCode::FileJobTooLarge : FilesStatusCode::FileJobInvalid;
  }
  return FilesStatusCode::Internal;
}

std::string WriteError::text() const {
  switch (tag) {
    case Tag::Io:
      return io.message();
    case Tag::ReceiverRoot:
      return "receiver root: " + io.message();
    case Tag::PartFolderNotFolder:
      return "the partial area is not a folder";
    case Tag::JobFolderNotFolder:
      return "the job folder was not a folder";
    case Tag::NoFreeName:
      return "no free name";
    case Tag::Protocol:
      return std::string(protocol);
    case Tag::FileDigestMismatch:
      return "file digest differs, send again from block " + std::to_string(restart_block);
    case Tag::BadGeometry:
      return overflow ? "job too large" : "block size not allowed";
  }
  return {};
}

// Maps a job-wide block number to its file, offset and expected length. With 65536-byte blocks and
// files of 100000 and 10 bytes, the spans start at blocks 0 and 2. Block 1 falls in the first file
// at offset 65536, with length 34464, and is its last block.
std::optional<ReceiveWriter::Located> ReceiveWriter::locate(std::uint64_t b) const {
  if (b >= total_blocks_ || spans_.empty()) return std::nullopt;
  // Finds the first span that starts after b; the one before it is the span that holds b. This
  // relies on spans_ being sorted by first_block, which open_receive_writer ensures by adding them
  // in plan order.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), b,
                             [](std::uint64_t v, const Span& s) { return v < s.first_block; });
  if (it == spans_.begin()) return std::nullopt;
  --it;
  const std::uint64_t rel = b - it->first_block;
  // Checked by division before multiplying, because a wrapped product could look like a valid
  // offset.
  if (rel > std::numeric_limits<std::uint64_t>::max() / block_size_) return std::nullopt;
  const std::uint64_t offset = rel * block_size_;
  if (offset >= it->size) return std::nullopt;
  // The offset is below the size here, so at least one byte remains. A file that is an exact
  // multiple of the block size ends with a full block: for 131072 bytes, block 1 has 65536
  // remaining and counts as last.
  const std::uint64_t remaining = it->size - offset;
  return Located{static_cast<std::size_t>(it - spans_.begin()), offset,
                 std::min<std::uint64_t>(block_size_, remaining), block_size_ >= remaining};
}

std::optional<std::uint64_t> ReceiveWriter::block_offset(std::uint64_t b) const {
  // The position after the final block belongs to no file, so locate would reject it, yet it is
  // the commit point of a finished job and needs an offset.
  if (b == total_blocks_) return total_bytes_;
  auto at = locate(b);
  if (!at) return std::nullopt;
  return spans_[at->file].base_offset + at->offset;
}

// `file` counts the non-empty files, while the name uses the plan index found through
// part_numbers_. The same plan therefore gives the same names again after a resume.
Path ReceiveWriter::partial_path(std::size_t file) const {
  return job_folder_ / ("f" + std::to_string(part_numbers_[file]) + ".part");
}

// Records `block` as the commit point together with the folder names chosen so far. Callers must
// have made everything before that block durable first, since a resume takes the state at its
// word.
WriteResult<void> ReceiveWriter::write_state(std::uint64_t block) {
  state_.names.clear();
  for (const auto& [index, name] : created_folders_) {
    if (index <= std::numeric_limits<std::uint32_t>::max())
      state_.names.push_back({static_cast<std::uint32_t>(index), name});
  }
  const auto bytes = block_offset(block);
  if (!bytes) return fail<void>(protocol(kCommitOutside));
  state_.commit_block = block;
  state_.commit_bytes = *bytes;
  // load_resume takes over the stored state whole, so the sequence goes on from the old number
  // when a job is resumed.
  state_.seq += 1;
  if (auto r = files::write_state(*fs_, job_folder_, state_); !r) return fail<void>(io(r.error()));
  // The state file was made anew: its name is durable only once the folder is.
  if (auto r = fs_->sync_folder(job_folder_); !r) return fail<void>(io(r.error()));
  // Cleared only after both the state and its folder have been written through; an earlier return
  // leaves the flag set.
  folders_dirty_ = false;
  return {};
}

// Marking is best effort: a failure is counted and the first message kept for the summary, and the
// job goes on. A timeout is the exception and ends the operation.
WriteResult<void> ReceiveWriter::mark(const Path& path, bool is_folder) {
  auto r = fs_->mark_downloaded(path, is_folder);
  if (r) return {};
  if (r.error().kind == IoKind::TimedOut) return fail<void>(io(r.error()));
  ++mark_failures_;
  if (!first_mark_error_) first_mark_error_ = r.error().message();
  return {};
}

// Both results are dropped, so a file that refuses its time or attribute still counts as placed. A
// time of 0 means there is none to set.
void ReceiveWriter::apply_times(std::size_t index, const Path& path) {
  const FileEntry& e = manifest_[index];
  if (e.mtime_unix_ns != 0) (void)fs_->set_mtime(path, e.mtime_unix_ns);
  if (e.attributes & 4) (void)fs_->apply_attr4(path);
}

// Returns the real path of a planned folder, creating the missing levels. The walk collects
// indices from the folder up to the root, then goes through them in reverse, because a parent must
// exist before its child. No index means the receiver root itself.
WriteResult<Path> ReceiveWriter::ensure_folder_chain(std::optional<std::uint32_t> index) {
  if (!index) return root_;
  std::vector<std::size_t> chain;
  std::optional<std::uint32_t> at = index;
  while (at) {
    if (*at >= plan_.size()) return fail<Path>(protocol(kPlanIndex));
    if (chain.size() == kMaxChain) return fail<Path>(protocol(kChainTooDeep));
    chain.push_back(*at);
    at = plan_[*at].parent;
  }
  Path path = root_;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The name on disk can differ from the planned one, such as with " (2)" added. Looking it up
    // keeps later files in the folder already made instead of creating another numbered one.
    if (auto known = created_folders_.find(*it); known != created_folders_.end()) {
      path /= known->second;
      continue;
    }
    const PlannedEntry& e = plan_[*it];
    auto made = first_free_name(
        e, [&](const std::string& name) { return fs_->create_folder(path / name); });
    if (!made) return std::unexpected(made.error());
    path /= *made;
    // Plan entry 0 supplies the top name in the summary, so the name it really received is kept.
    if (*it == 0) top_name_ = *made;
    created_folders_[*it] = *made;
    // Makes take_checkpoint store the new names before it moves files into these folders.
    folders_dirty_ = true;
    if (auto r = mark(path, true); !r) return std::unexpected(r.error());
  }
  return path;
}

// Prepares a partly received file for more blocks. The hash state is not stored, so the first
// `offset` bytes are read back and hashed; the final digest then covers the whole file. For an
// offset of 1114112 the loop reads 1048576 bytes, then 65536.
WriteResult<void> ReceiveWriter::reopen(std::size_t file, std::uint64_t offset) {
  if (file >= part_numbers_.size())
    return fail<void>(io(io_error(IoKind::InvalidData, "no such file")));
  const Path path = partial_path(file);
  auto writer = fs_->open_resume(path, offset);
  if (!writer) return fail<void>(io(writer.error()));
  auto reader = fs_->open_read(path);
  if (!reader) return fail<void>(io(reader.error()));
  blake3::Hasher hasher;
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, kReadPiece)));
  std::uint64_t left = offset;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece));
    if (auto r = reader->read_exact(std::span(piece).first(n)); !r)
      return fail<void>(io(r.error()));
    hasher.update(std::span<const std::uint8_t>(piece).first(n));
    left -= n;
  }
  open_.emplace(Open{path, std::move(hasher), std::move(*writer), file});
  return {};
}

// Tries to take over the state of an earlier job. An empty result means success. On a discard,
// folder names and an open file may already be set, and open_receive_writer clears them.
std::optional<ResumeOutcome::Discard> ReceiveWriter::load_resume() {
  using D = ResumeOutcome::Discard;
  auto loaded = load_state(*fs_, job_folder_);
  if (!loaded) return D::NoState;
  if (loaded->manifest_digest != state_.manifest_digest) return D::ManifestDiffers;
  if (loaded->block_size != block_size_) return D::BlockSizeDiffers;
  if (loaded->commit_block > total_blocks_) return D::DoesNotFit;
  // The stored byte count must match the offset this plan gives for the block. A block with no
  // offset compares as different and is discarded too.
  if (block_offset(loaded->commit_block) != loaded->commit_bytes) return D::DoesNotFit;
  for (const auto& n : loaded->names) {
    // Only folders this job would create itself may carry a stored name.
    if (n.index >= plan_.size() || !plan_[n.index].is_dir || plan_[n.index].merged)
      return D::DoesNotFit;
    created_folders_[n.index] = n.name;
    if (n.index == 0) top_name_ = n.name;
  }
  // Every recorded folder must have all its parents recorded as well, and the path built from
  // these names must still be a folder on disk. Otherwise files would later be moved to a place
  // that is gone.
  for (const auto& [index, name] : created_folders_) {
    std::vector<std::string> names;
    std::optional<std::uint32_t> at = static_cast<std::uint32_t>(index);
    while (at) {
      auto known = created_folders_.find(*at);
      if (known == created_folders_.end() || names.size() == kMaxChain) return D::DoesNotFit;
      names.push_back(known->second);
      at = plan_[*at].parent;
    }
    Path path = root_;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
    auto meta = fs_->metadata(path);
    if (!meta || meta->kind != EntryKind::Folder) return D::DoesNotFit;
  }
  if (loaded->commit_block < total_blocks_) {
    auto at = locate(loaded->commit_block);
    if (!at) return D::DoesNotFit;
    // An offset of 0 means the next block starts a new file, which accept creates. Any other
    // offset lies inside a file whose earlier bytes must still be in its partial file.
    if (at->offset != 0 && !reopen(at->file, at->offset)) return D::DoesNotFit;
  }
  // Partial files other than the reopened one belong to blocks after the commit point, which will
  // be sent again. Failing to remove them here is tolerated, since accept also clears the name
  // before creating a file.
  if (auto names = fs_->list_folder(job_folder_)) {
    for (const auto& name : *names) {
      const Path p = job_folder_ / name;
      if (name.ends_with(".part") && (!open_ || open_->partial != p)) (void)fs_->remove_file(p);
    }
  }
  // Assigned only after all checks have passed, so after a discard state_ still holds the digest
  // and block size of the new plan.
  state_ = *loaded;
  next_block_ = commit_block_ = loaded->commit_block;
  return std::nullopt;
}

WriteResult<std::pair<ReceiveWriter, ResumeOutcome>> open_receive_writer(
    std::shared_ptr<FileSystemOps> fs, ReceivePlan plan, Clock::time_point now) {
  using Result = std::pair<ReceiveWriter, ResumeOutcome>;
  if (plan.plan.size() != plan.manifest.size()) return fail<Result>(protocol(kPlanMismatch));
  ReceiveWriter w;
  w.fs_ = std::move(fs);
  w.block_size_ = plan.block_size;
  // Allowed block sizes are the powers of two from 64 KiB to 4 MiB. Later divisions by the block
  // size rely on it not being zero.
  if (!is_pow2(plan.block_size) || plan.block_size < 65536 || plan.block_size > 4194304)
    return fail<Result>({.tag = Tag::BadGeometry, .overflow = false});
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < plan.plan.size(); ++i) {
    const auto& e = plan.plan[i];
    // Folders and empty files have no blocks and get no span; commit_job creates those that are
    // still missing at the end.
    if (e.is_dir || e.size == 0) continue;
    w.part_numbers_.push_back(i);
    w.spans_.push_back({blocks, bytes, e.size});
    // Rounds up: 100000 bytes in 65536-byte blocks gives 1 + 1 = 2 blocks, while 131072 gives 2 +
    // 0.
    const std::uint64_t n = e.size / plan.block_size + (e.size % plan.block_size != 0);
    // An unsigned sum that wraps comes out smaller than its operand, which is how overflow shows
    // here.
    if (blocks + n < blocks || bytes + e.size < bytes)
      return fail<Result>({.tag = Tag::BadGeometry, .overflow = true});
    blocks += n;
    bytes += e.size;
  }
  if (blocks > std::numeric_limits<std::uint64_t>::max() / plan.block_size)
    return fail<Result>({.tag = Tag::BadGeometry, .overflow = true});
  w.total_blocks_ = blocks;
  w.total_bytes_ = bytes;
  w.root_ = plan.root;
  w.manifest_ = std::move(plan.manifest);
  w.plan_ = std::move(plan.plan);

  if (auto r = ensure_folder(*w.fs_, w.root_); !r)
    return fail<Result>({.tag = Tag::ReceiverRoot, .io = r.error()});
  const Path area = w.root_ / kPartialArea;
  // Creation is tried first and the existing entry examined only on a clash. The area is hidden
  // only when this call made it, and anything but a folder under that name is refused.
  if (auto made = w.fs_->create_folder(area); made) {
    (void)w.fs_->set_hidden(area);
  } else if (made.error().kind == IoKind::AlreadyExists) {
    auto meta = w.fs_->metadata(area);
    if (!meta || meta->kind != EntryKind::Folder)
      return fail<Result>({.tag = Tag::PartFolderNotFolder});
  } else {
    return fail<Result>(io(made.error()));
  }
  w.job_folder_ = area / job_folder_name(plan.scope, plan.resume_key);
  w.state_.manifest_digest = plan.manifest_digest;
  w.state_.block_size = plan.block_size;
  w.last_commit_time_ = now;

  if (!plan.resume_key.empty()) {
    if (auto meta = w.fs_->metadata(w.job_folder_)) {
      // A file or link in place of the job folder is removed, but this job still fails; a later
      // attempt finds the name free.
      if (meta->kind == EntryKind::File) {
        if (auto r = w.fs_->remove_file(w.job_folder_); !r) return fail<Result>(io(r.error()));
        return fail<Result>({.tag = Tag::JobFolderNotFolder});
      }
      if (meta->kind == EntryKind::Link) {
        if (auto r = w.fs_->remove_tree(w.job_folder_); !r) return fail<Result>(io(r.error()));
        return fail<Result>({.tag = Tag::JobFolderNotFolder});
      }
      const auto discard = w.load_resume();
      if (!discard) {
        ResumeOutcome out;
        // A state committed at block 0 is taken over as well, but reported with the default
        // outcome, as there are no blocks to skip.
        if (w.commit_block_ > 0) {
          out = {.tag = ResumeOutcome::Tag::Resumed,
                 .block = w.commit_block_,
                 .bytes = w.state_.commit_bytes};
        }
        return Result{std::move(w), out};
      }
      // load_resume may have filled these before it gave up. Leftover folder names would otherwise
      // go into the fresh state written below.
      w.created_folders_.clear();
      w.top_name_.reset();
      w.open_.reset();
      if (auto r = w.fs_->remove_tree(w.job_folder_); !r) return fail<Result>(io(r.error()));
      if (auto r = w.fs_->create_folder(w.job_folder_); !r) return fail<Result>(io(r.error()));
      w.next_block_ = w.commit_block_ = 0;
      if (auto r = w.write_state(0); !r) return std::unexpected(r.error());
      return Result{std::move(w),
                    ResumeOutcome{.tag = ResumeOutcome::Tag::Discarded, .reason = *discard}};
    }
  }
  if (auto r = w.fs_->create_folder(w.job_folder_); !r) return fail<Result>(io(r.error()));
  // Written before any block arrives, so an interrupted job leaves a state that a resume can
  // check.
  if (auto r = w.write_state(0); !r) return std::unexpected(r.error());
  return Result{std::move(w), ResumeOutcome{}};
}

// Takes the next record in strict order: the blocks of a file, then its digest, then the next
// file. Data goes to the partial file and the hasher. A verified file is only queued in finished_;
// take_checkpoint moves it to its final name.
WriteResult<void> ReceiveWriter::accept(const FileRecord& rec) {
  if (rec.kind == RecordKind::Manifest) return fail<void>(protocol(kManifestAfterStart));
  if (rec.kind == RecordKind::Digest) {
    if (!digest_pending_) return fail<void>(protocol(kDigestWithoutFinished));
    if (rec.bytes.size() != blake3::digest_size) return fail<void>(protocol(kDigestLength));
    // A digest record carries the number of the file's last block, which ties it to the file just
    // received.
    if (rec.id != pending_block_) return fail<void>(protocol(kDigestOtherBlock));
    if (!open_) return fail<void>(protocol(kDigestWithoutFile));
    Open file = std::move(*open_);
    // The file leaves open_ on a match and on a mismatch alike, so the next data block has to
    // start a file.
    open_.reset();
    digest_pending_ = false;
    const blake3::Digest got = file.hasher.finalize();
    if (std::equal(got.begin(), got.end(), rec.bytes.begin())) {
      if (auto r = file.writer.flush(); !r) return fail<void>(io(r.error()));
      if (file.file >= part_numbers_.size()) return fail<void>(protocol(kPlanIndex));
      finished_.push_back({file.partial, part_numbers_[file.file], spans_[file.file].size});
      return {};
    }
    { FileWriter closing = std::move(file.writer); }
    (void)fs_->remove_file(file.partial);
    // A wrong digest does not tell which block is bad, so the whole file is sent again. In the
    // example at locate, a mismatch after block 1 gives restart block 0.
    auto at = locate(pending_block_);
    return fail<void>({.tag = Tag::FileDigestMismatch,
                       .restart_block = at ? spans_[at->file].first_block : pending_block_});
  }
  if (digest_pending_) return fail<void>(protocol(kDataBeforeDigest));
  if (rec.id != next_block_) return fail<void>(protocol(kBlockOutOfOrder));
  auto at = locate(rec.id);
  if (!at) return fail<void>(protocol(kBlockPastManifest));
  if (rec.bytes.size() != at->length) return fail<void>(protocol(kBlockLengthDiffers));
  if (rec.last != at->last) return fail<void>(protocol(kLastOnWrongBlock));
  if (open_ && open_->file != at->file) return fail<void>(protocol(kBlockOfAnotherFile));
  if (!open_) {
    // Without an open file, only a block at offset 0 can be taken; going on inside a file needs
    // the writer and hash state that reopen restores.
    if (at->offset != 0) return fail<void>(protocol(kBlockNotStarted));
    if (at->file >= part_numbers_.size()) return fail<void>(protocol(kBlockPastManifest));
    const Path path = partial_path(at->file);
    // A partial file left under this name would make create_new_file fail. Its absence is the
    // normal case and no error.
    if (auto r = fs_->remove_file(path); !r && r.error().kind != IoKind::NotFound)
      return fail<void>(io(r.error()));
    auto writer = fs_->create_new_file(path);
    if (!writer) return fail<void>(io(writer.error()));
    open_.emplace(Open{path, blake3::Hasher{}, std::move(*writer), at->file});
  }
  if (auto r = write_payload(open_->writer, rec.bytes); !r) return fail<void>(io(r.error()));
  hash_payload(open_->hasher, rec.bytes);
  ++next_block_;
  bytes_since_commit_ += rec.bytes.size();
  if (at->last) {
    // From here until the digest arrives, data records are refused, and take_checkpoint leaves
    // this block out of the commit point.
    digest_pending_ = true;
    pending_block_ = rec.id;
  }
  return {};
}

WriteResult<void> accept_record(ReceiveWriter& w, const FileRecord& record) {
  // The first failure is final: a record may have been written but not hashed, so no later record
  // is accepted.
  if (w.failed_) return fail<void>(protocol(kJobFailed));
  auto r = w.accept(record);
  if (!r) w.failed_ = true;
  return r;
}

// Makes received data durable, places the verified files and then moves the commit point. The
// order matters: data is synced, folder names are stored, files are renamed, folders are synced,
// and only then is the new commit block written.
WriteResult<CheckpointResult> ReceiveWriter::take_checkpoint(Clock::time_point now) {
  // A last block still waiting for its digest is not counted. With blocks 0 to 4 received and
  // block 4 pending, the commit point is 4, so a resume asks for block 4 again and can still check
  // the digest.
  const std::uint64_t candidate = next_block_ - (digest_pending_ && next_block_ > 0 ? 1 : 0);
  if (finished_.empty() && candidate == commit_block_) return CheckpointResult{};
  if (open_) {
    if (auto r = open_->writer.sync(); !r) return fail<CheckpointResult>(io(r.error()));
  }
  std::vector<Finished> taken = std::move(finished_);
  finished_.clear();
  std::vector<Path> folders;
  for (const auto& f : taken) {
    // accept flushed and closed this file without a sync, so it is opened again to push its bytes
    // to disk before the rename.
    auto w = fs_->open_resume(f.partial, f.size);
    if (!w) return fail<CheckpointResult>(io(w.error()));
    if (auto r = w->sync(); !r) return fail<CheckpointResult>(io(r.error()));
    if (auto r = mark(f.partial, false); !r) return std::unexpected(r.error());
    auto folder = ensure_folder_chain(plan_[f.plan_index].parent);
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  if (folders_dirty_) {
    // Stores the new folder names under the old commit block, before any file moves. After a crash
    // at this point, a resume finds the folders instead of making numbered copies.
    if (auto r = write_state(commit_block_); !r) return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const PlannedEntry& e = plan_[taken[i].plan_index];
    auto name = first_free_name(
        e, [&](const std::string& n) { return fs_->rename(taken[i].partial, folders[i] / n); });
    if (!name) return std::unexpected(name.error());
    if (taken[i].plan_index == 0) top_name_ = *name;
    apply_times(taken[i].plan_index, folders[i] / *name);
  }
  // The placed names (and the folders made for them) must survive a power loss before the
  // state says they are committed: a resume sweeps partial files it does not expect.
  std::sort(folders.begin(), folders.end());
  // Files often share a folder; sorting and removing duplicates starts the sync walk once for each
  // distinct folder.
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) {
    // Walks from the folder up to the receiver root, because a new folder's own name is stored in
    // its parent. The other two conditions end the walk at the top of the file system.
    for (Path p = folder;; p = p.parent_path()) {
      if (auto r = fs_->sync_folder(p); !r) return fail<CheckpointResult>(io(r.error()));
      if (p == root_ || !p.has_relative_path() || p == p.parent_path()) break;
    }
  }
  if (auto r = write_state(candidate); !r) return std::unexpected(r.error());
  commit_block_ = candidate;
  bytes_since_commit_ = 0;
  last_commit_time_ = now;
  return CheckpointResult{CommitPoint{candidate, state_.commit_bytes}};
}

WriteResult<CheckpointResult> checkpoint(ReceiveWriter& w, Clock::time_point now) {
  return w.take_checkpoint(now);
}

// Success is judged by the folder being gone, not by what remove_tree returned. Failed attempts
// are repeated after 5, 10, 20, 40, 80 and then 100 ms until two seconds have passed or a stop is
// requested; at least one attempt is made.
IoResult<void> remove_job_folder(FileSystemOps& fs, const Path& folder, std::stop_token stop) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  auto delay = std::chrono::milliseconds(5);
  while (true) {
    auto removed = fs.remove_tree(folder);
    if (!removed && removed.error().kind == IoKind::NotFound) removed = {};
    auto meta = fs.metadata(folder);
    if (!meta && meta.error().kind == IoKind::NotFound) return {};
    IoError error = removed ? io_error(IoKind::Other, kFolderStillThere) : removed.error();
    if (Clock::now() >= deadline) return std::unexpected(std::move(error));
    // The back-off waits on the job's stop request, which ends it early.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested())
      return std::unexpected(std::move(error));
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

// Ends a complete job. The last checkpoint places the non-empty files; the loop after it adds what
// had no blocks, empty files and folders not yet made. The writer is taken by value, so it is used
// up whether this succeeds or fails.
std::expected<CommitSummary, CommitFailure> commit_job(ReceiveWriter w, Clock::time_point now) {
  auto failure = [&](WriteError e) {
    return std::unexpected(CommitFailure{std::move(e), w.first_mark_error_, w.mark_failures_});
  };
  if (!w.complete()) return failure(protocol(kJobNotComplete));
  auto last = w.take_checkpoint(now);
  if (!last) return failure(last.error());
  for (std::size_t i = 0; i < w.plan_.size(); ++i) {
    const PlannedEntry& e = w.plan_[i];
    if (e.is_dir) {
      if (e.merged) continue;
      if (auto r = w.ensure_folder_chain(static_cast<std::uint32_t>(i)); !r)
        return failure(r.error());
      continue;
    }
    if (e.size > 0) continue;
    auto folder = w.ensure_folder_chain(e.parent);
    if (!folder) return failure(folder.error());
    auto name = first_free_name(e, [&](const std::string& n) -> IoResult<void> {
      auto made = w.fs_->create_new_file(*folder / n);
      if (!made) return std::unexpected(made.error());
      return {};
    });
    if (!name) return failure(name.error());
    if (i == 0) w.top_name_ = *name;
    if (auto r = w.mark(*folder / *name, false); !r) return failure(r.error());
    w.apply_times(i, *folder / *name);
  }
  CommitSummary s;
  s.last_checkpoint = *last;
  for (const auto& e : w.plan_) {
    // Counts entries without a parent. An entry whose parent is index 0 does have one, because the
    // test is on the optional and not on the number in it.
    s.top_entries += !e.parent;
    s.file_count += !e.is_dir;
  }
  // Closes any open file before its folder is removed.
  w.open_.reset();
  w.finished_.clear();
  // All files are in place by now, so a folder that cannot be removed is reported in the summary
  // and does not fail the job.
  if (auto r = remove_job_folder(*w.fs_, w.job_folder_); !r) s.cleanup_error = r.error().message();
  s.top_name = w.top_name_;
  s.first_mark_error = w.first_mark_error_;
  s.total_bytes = w.total_bytes_;
  s.mark_failures = w.mark_failures_;
  return s;
}

// Keeps the job folder so the job can be resumed. The checkpoint is an extra: if it is skipped
// after a failure, or fails itself, the last stored state is what a resume has to go on.
void suspend_job(ReceiveWriter w, Clock::time_point now) {
  if (!w.failed_) (void)w.take_checkpoint(now);
  w.open_.reset();
  w.finished_.clear();
}

void abort_job(ReceiveWriter w) {
  w.open_.reset();
  w.finished_.clear();
  (void)remove_job_folder(*w.fs_, w.job_folder_);
}

}  // namespace zv::files
