#pragma once
// A FileSystemOps that bounds how long its caller waits for any file-system call: each call
// runs on the wrapper's own worker thread "zv-files-fs", and a call that has not returned by
// its deadline is abandoned (its caller gets "file-system call did not return in time" at
// once; the operation finishes on the worker and its result is thrown away). The first
// abandoned call times the wrapper out for good: every later call fails at once, and the
// owner replaces the wrapper once the abandoned call has come back
// (abandoned_call_pending() false).
//
// Process-wide admission: at most 4 calls are admitted at once across every wrapper
// (abandoned calls count until their operation returns); a call waits for a place until its
// own deadline; while more than 3 abandoned calls still hang, every call fails at once.
//
//   auto fs = DeadlineFs::create(make_rooted_fs(root), 5s);
//   auto meta = fs->metadata(root / "a.bin");   // an I/O error of the kind TimedOut at worst
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "zv/files/fs_ops.hpp"

namespace zv::files {

inline constexpr std::string_view kCallTimedOut = "file-system call did not return in time";
inline constexpr std::string_view kWorkerGone = "file-system worker is gone";
inline constexpr std::size_t kMaxAdmittedCalls = 4;
inline constexpr std::size_t kMaxStuckCalls = 3;  // more than this: every call fails at once

struct DeadlineCounts {
  std::size_t in_flight = 0;  // admitted, not yet returned on their worker
  std::size_t stuck = 0;      // abandoned, not yet returned
  bool operator==(const DeadlineCounts&) const = default;
};
// The process-wide admission counts of every DeadlineFs.
DeadlineCounts deadline_fs_counts();
// Waits until the counts are `wanted` or `deadline` has passed; whether they were reached.
bool wait_for_deadline_fs_counts(DeadlineCounts wanted,
                                 std::chrono::steady_clock::time_point deadline);

namespace detail {
struct DeadlineWorker;
}

class DeadlineFs final : public FileSystemOps {
 public:
  static std::shared_ptr<DeadlineFs> create(std::shared_ptr<FileSystemOps> inner,
                                            std::chrono::nanoseconds deadline);
  DeadlineFs(std::shared_ptr<FileSystemOps> inner, std::chrono::nanoseconds deadline);
  ~DeadlineFs() override;
  DeadlineFs(const DeadlineFs&) = delete;
  DeadlineFs& operator=(const DeadlineFs&) = delete;

  // A call of this wrapper missed its deadline; every call fails at once from then on.
  bool timed_out() const noexcept { return timed_out_.load(); }
  // An abandoned call of this wrapper has not returned yet.
  bool abandoned_call_pending() const noexcept { return outstanding_->load(); }

  IoResult<Path> resolve_link(const Path& path) override;
  IoResult<FileMeta> metadata(const Path& path) override;
  IoResult<std::vector<std::string>> list_folder(const Path& path) override;
  IoResult<FileReader> open_read(const Path& path) override;
  IoResult<std::optional<FileReader>> open_read_unchanged(const Path& path,
                                                          std::uint64_t expected_size,
                                                          std::uint64_t expected_mtime_ns) override;
  IoResult<void> create_folder(const Path& path) override;
  IoResult<FileWriter> create_new_file(const Path& path) override;
  IoResult<FileWriter> open_resume(const Path& path, std::uint64_t offset) override;
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> set_mtime(const Path& path, std::uint64_t mtime_ns) override;
  IoResult<void> apply_attr4(const Path& path) override;
  IoResult<void> set_hidden(const Path& path) override;
  IoResult<void> mark_downloaded(const Path& path, bool skip) override;
  IoResult<void> remove_file(const Path& path) override;
  IoResult<void> remove_tree(const Path& path) override;
  IoResult<std::optional<std::uint64_t>> free_space(const Path& path) override;
  IoResult<void> sync_folder(const Path& path) override;

 private:
  template <typename R, typename Op>
  R call(FsOp op, Op&& body);
  IoResult<std::shared_ptr<detail::DeadlineWorker>> worker();

  std::shared_ptr<FileSystemOps> inner_;
  std::chrono::nanoseconds deadline_;
  std::shared_ptr<std::atomic<bool>> outstanding_;
  std::atomic<bool> timed_out_{false};
  std::mutex worker_mutex_;
  std::shared_ptr<detail::DeadlineWorker> worker_;
};

}  // namespace zv::files
