#pragma once
// An advisory lock that cooperating processes hold across a read-modify-write of a file: an
// exclusive flock on a lock file beside it (created owner-only, never through a link). The
// lock ends with the object, or with the process.
//
//   auto lock = FileLock::acquire("/var/lib/zv/config.toml.lock");   // waits for the holder
//
// Also the stamp of a file (identity, last change, size) that tells a writer whether the
// file changed since it was read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace zv::platform {

class FileLock {
 public:
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& lock_path);
  // The same without waiting: EWOULDBLOCK while another holder has it.
  static std::expected<FileLock, std::error_code> try_acquire(
      const std::filesystem::path& lock_path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock() = default;
  int fd_ = -1;
};

struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry at `path` itself (a link is not followed); a missing file gives
// `exists` false.
std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path);

}  // namespace zv::platform
