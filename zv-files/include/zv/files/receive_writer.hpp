#pragma once
// The receive writer: turns the checked records of one receive job into finished files under
// the receiver root. Each file's blocks go, strictly in order, into a partial file inside the
// job's part folder (".zvpart/<name>") while being hashed; a file whose digest matches waits
// there until a commit point makes it durable, marks it as downloaded and moves it to its
// place under a name that replaces nothing (" (2)" … " (9999)" on a clash). The resume state
// written at each commit point lets a job stopped later continue from there; nothing of a
// file appears under its final name before it is complete and checked.
//
//   auto opened = open_receive_writer(fs, plan, steady_clock::now());
//   auto& [writer, outcome] = *opened;          // Fresh, Resumed at a commit point, Discarded
//   for (auto& record : records) if (auto r = accept_record(writer, record); !r) ...
//   if (writer.bytes_since_commit() >= 8 << 20) checkpoint(writer, now);
//   auto summary = commit_job(std::move(writer), now);
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/files/fs_ops.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/files/status.hpp"

namespace zv::files {

struct ReceivePlan {
  Path root;
  std::vector<std::uint8_t> scope;       // enters the part folder's name
  std::vector<std::uint8_t> resume_key;  // empty: not resumable, a new part folder each time
  std::vector<FileEntry> manifest;
  std::vector<PlannedEntry> plan;  // one per manifest entry; `merged` folders are not created
  blake3::Digest manifest_digest{};
  std::uint32_t block_size = 0;
};

struct ResumeOutcome {
  enum class Tag : std::uint8_t { Fresh = 0, Resumed = 1, Discarded = 2 };
  // Why an old part folder was thrown away.
  enum class Discard : std::uint8_t {
    NoState = 0,
    ManifestDiffers = 1,
    BlockSizeDiffers = 2,
    DoesNotFit = 3
  };
  Tag tag = Tag::Fresh;
  std::uint64_t block = 0;  // Resumed
  std::uint64_t bytes = 0;  // Resumed
  Discard reason = Discard::NoState;
  bool operator==(const ResumeOutcome&) const = default;
};

struct WriteError {
  enum class Tag : std::uint8_t {
    Io = 0,
    ReceiverRoot = 1,
    PartFolderNotFolder = 2,
    JobFolderNotFolder = 3,
    NoFreeName = 4,
    Protocol = 5,
    FileDigestMismatch = 6,
    BadGeometry = 7,
  };
  Tag tag = Tag::Io;
  IoError io;                       // Io, ReceiverRoot
  std::string_view protocol;        // Protocol
  std::uint64_t restart_block = 0;  // FileDigestMismatch
  bool overflow = false;            // BadGeometry

  FilesStatusCode status_code() const noexcept;
  std::string text() const;
};

inline constexpr std::string_view kJobFailed = "job already failed";
inline constexpr std::string_view kManifestAfterStart = "manifest after the start";
inline constexpr std::string_view kDigestWithoutFinished = "file digest without a finished file";
inline constexpr std::string_view kDigestLength = "file digest length";
inline constexpr std::string_view kDigestOtherBlock = "file digest of another block";
inline constexpr std::string_view kDigestWithoutFile = "file digest without a file";
inline constexpr std::string_view kDataBeforeDigest = "data before the file digest";
inline constexpr std::string_view kBlockOutOfOrder = "block out of order";
inline constexpr std::string_view kBlockPastManifest = "block past the manifest";
inline constexpr std::string_view kBlockLengthDiffers = "block length differs from the manifest";
inline constexpr std::string_view kLastOnWrongBlock = "LAST_BLOCK on the wrong block";
inline constexpr std::string_view kBlockOfAnotherFile = "block of another file";
inline constexpr std::string_view kBlockNotStarted = "block of a file that was not started";
inline constexpr std::string_view kPlanIndex = "plan index";
inline constexpr std::string_view kChainTooDeep = "folder chain too deep";
inline constexpr std::string_view kPlanMismatch = "plan does not match the manifest";
inline constexpr std::string_view kCommitOutside = "commit point outside the job";
inline constexpr std::string_view kJobNotComplete = "job is not complete";
inline constexpr std::string_view kFolderStillThere = "folder still there after its removal";

template <typename T>
using WriteResult = std::expected<T, WriteError>;

struct CommitPoint {
  std::uint64_t block = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CommitPoint&) const = default;
};
using CheckpointResult = std::optional<CommitPoint>;  // none: nothing new

struct CommitSummary {
  CheckpointResult last_checkpoint;
  std::optional<std::string> top_name;
  std::optional<std::string> cleanup_error;
  std::optional<std::string> first_mark_error;
  std::uint64_t total_bytes = 0;
  std::uint64_t top_entries = 0;
  std::uint64_t file_count = 0;
  std::uint64_t mark_failures = 0;
};

struct CommitFailure {
  WriteError error;
  std::optional<std::string> first_mark_error;
  std::uint64_t mark_failures = 0;
};

class ReceiveWriter;
WriteResult<std::pair<ReceiveWriter, ResumeOutcome>> open_receive_writer(
    std::shared_ptr<FileSystemOps> fs, ReceivePlan plan, std::chrono::steady_clock::time_point now);
WriteResult<void> accept_record(ReceiveWriter& writer, const FileRecord& record);
WriteResult<CheckpointResult> checkpoint(ReceiveWriter& writer,
                                         std::chrono::steady_clock::time_point now);
std::expected<CommitSummary, CommitFailure> commit_job(ReceiveWriter writer,
                                                       std::chrono::steady_clock::time_point now);
void suspend_job(ReceiveWriter writer, std::chrono::steady_clock::time_point now);
void abort_job(ReceiveWriter writer);
// Removes a folder tree, retrying for up to 2 s (back-off 5 ms doubling to 100 ms) while it
// keeps being there; a stop request ends the retries.
IoResult<void> remove_job_folder(FileSystemOps& fs, const Path& folder, std::stop_token stop = {});

class ReceiveWriter {
 public:
  ReceiveWriter(ReceiveWriter&&) noexcept = default;
  ReceiveWriter& operator=(ReceiveWriter&&) noexcept = default;

  bool failed() const noexcept { return failed_; }
  std::uint64_t next_block() const noexcept { return next_block_; }
  std::uint64_t total_blocks() const noexcept { return total_blocks_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  bool digest_pending() const noexcept { return digest_pending_; }
  std::uint64_t bytes_since_commit() const noexcept { return bytes_since_commit_; }
  std::size_t finished_count() const noexcept { return finished_.size(); }
  std::chrono::steady_clock::time_point last_commit_time() const noexcept {
    return last_commit_time_;
  }
  bool complete() const noexcept {
    return !failed_ && next_block_ == total_blocks_ && !digest_pending_;
  }
  const Path& job_folder() const noexcept { return job_folder_; }
  const std::optional<std::string>& top_name() const noexcept { return top_name_; }

 private:
  friend WriteResult<std::pair<ReceiveWriter, ResumeOutcome>> open_receive_writer(
      std::shared_ptr<FileSystemOps>, ReceivePlan, std::chrono::steady_clock::time_point);
  friend WriteResult<void> accept_record(ReceiveWriter&, const FileRecord&);
  friend WriteResult<CheckpointResult> checkpoint(ReceiveWriter&,
                                                  std::chrono::steady_clock::time_point);
  friend std::expected<CommitSummary, CommitFailure> commit_job(
      ReceiveWriter, std::chrono::steady_clock::time_point);
  friend void suspend_job(ReceiveWriter, std::chrono::steady_clock::time_point);
  friend void abort_job(ReceiveWriter);

  struct Span {
    std::uint64_t first_block;
    std::uint64_t base_offset;
    std::uint64_t size;
  };
  struct Located {
    std::size_t file;
    std::uint64_t offset;
    std::uint64_t length;
    bool last;
  };
  struct Finished {
    Path partial;
    std::size_t plan_index;
    std::uint64_t size;
  };
  struct Open {
    Path partial;
    blake3::Hasher hasher;
    FileWriter writer;
    std::size_t file;
  };

  ReceiveWriter() = default;
  std::optional<Located> locate(std::uint64_t block) const;
  std::optional<std::uint64_t> block_offset(std::uint64_t block) const;
  Path partial_path(std::size_t file) const;
  WriteResult<void> accept(const FileRecord& record);
  WriteResult<void> write_state(std::uint64_t block);
  WriteResult<Path> ensure_folder_chain(std::optional<std::uint32_t> index);
  WriteResult<void> mark(const Path& path, bool is_folder);
  void apply_times(std::size_t index, const Path& path);
  WriteResult<CheckpointResult> take_checkpoint(std::chrono::steady_clock::time_point now);
  std::optional<ResumeOutcome::Discard> load_resume();
  WriteResult<void> reopen(std::size_t file, std::uint64_t offset);

  std::shared_ptr<FileSystemOps> fs_;
  Path root_;
  Path job_folder_;
  std::vector<FileEntry> manifest_;
  std::vector<PlannedEntry> plan_;
  std::vector<Span> spans_;
  std::vector<std::size_t> part_numbers_;
  std::uint64_t total_blocks_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint32_t block_size_ = 0;
  StoreState state_;
  std::vector<Finished> finished_;
  std::optional<Open> open_;
  std::optional<std::string> top_name_;
  std::uint64_t mark_failures_ = 0;
  std::optional<std::string> first_mark_error_;
  std::chrono::steady_clock::time_point last_commit_time_;
  std::map<std::size_t, std::string> created_folders_;
  std::uint64_t next_block_ = 0;
  std::uint64_t commit_block_ = 0;
  std::uint64_t bytes_since_commit_ = 0;
  std::uint64_t pending_block_ = 0;
  bool digest_pending_ = false;
  bool folders_dirty_ = false;
  bool failed_ = false;
};

}  // namespace zv::files
