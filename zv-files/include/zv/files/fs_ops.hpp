#pragma once
// Every file-system access of file transfer goes through FileSystemOps, so that the same
// receive, resume and group code runs on the host's own files (PlainFs), confined to a
// receiver folder (RootedFs), or through a wrapper such as the deadline-bounded DeadlineFs.
// The operations keep no state between calls and may run on any thread; an implementation is
// shared by reference count between its users.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/files/io_error.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::files {

template <typename T>
using IoResult = std::expected<T, IoError>;

enum class EntryKind : std::uint8_t { File = 0, Folder = 1, Link = 2 };

struct FileMeta {
  std::uint64_t size = 0;      // 0 for folders and links
  std::uint64_t mtime_ns = 0;  // since 1970-01-01 UTC; 0 for a time before 1970
  EntryKind kind = EntryKind::File;
  bool readonly = false;  // the owner may not write it
  bool hidden = false;    // the name begins with '.'
  bool attr4 = false;     // never set here
  bool operator==(const FileMeta&) const = default;
};

// An open file for reading; closed when dropped.
class FileReader {
 public:
  explicit FileReader(platform::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> into);
  IoResult<std::size_t> read_vectored(std::span<const std::span<std::uint8_t>> into);
  // Appends everything up to the end; the number of bytes appended.
  IoResult<std::size_t> read_to_end(std::vector<std::uint8_t>& into);
  // The rest of the file as text; invalid UTF-8 is an invalid-data error.
  IoResult<std::string> read_to_text();
  // Fills `into` completely; an end before that is an unexpected-end error.
  IoResult<void> read_exact(std::span<std::uint8_t> into);
  int fd() const noexcept { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// An open file for writing; closed when dropped.
class FileWriter {
 public:
  explicit FileWriter(platform::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> bytes);
  // Writes go to the file at once: nothing to flush.
  IoResult<void> flush() { return {}; }
  // Writes every byte; a write that accepts none is a write-zero error "failed to write whole
  // buffer".
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Writes every byte of the parts in order, in as few calls as it can.
  IoResult<void> write_all_vectored(std::span<const std::span<const std::uint8_t>> parts);
  template <typename... Args>
  IoResult<void> write_fmt(fmt::format_string<Args...> f, Args&&... args) {
    const std::string s = fmt::format(f, std::forward<Args>(args)...);
    return write_all({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // Forces the written data to the disk.
  IoResult<void> sync();
  int fd() const noexcept { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// The operations in their slot order.
enum class FsOp : std::uint8_t {
  resolve_link = 0,
  metadata = 1,
  list_folder = 2,
  open_read = 3,
  open_read_unchanged = 4,
  create_folder = 5,
  create_new_file = 6,
  open_resume = 7,
  rename = 8,
  set_mtime = 9,
  apply_attr4 = 10,
  set_hidden = 11,
  mark_downloaded = 12,
  remove_file = 13,
  remove_tree = 14,
  free_space = 15,
  sync_folder = 16,
};
std::string_view fs_op_name(FsOp op) noexcept;

using Path = std::filesystem::path;

class FileSystemOps {
 public:
  virtual ~FileSystemOps() = default;
  virtual IoResult<Path> resolve_link(const Path& path) = 0;
  virtual IoResult<FileMeta> metadata(const Path& path) = 0;
  virtual IoResult<std::vector<std::string>> list_folder(const Path& path) = 0;
  virtual IoResult<FileReader> open_read(const Path& path) = 0;
  // None when the entry is not a plain file, its size differs, or `expected_mtime_ns` is not 0
  // and differs.
  virtual IoResult<std::optional<FileReader>> open_read_unchanged(
      const Path& path, std::uint64_t expected_size, std::uint64_t expected_mtime_ns) = 0;
  virtual IoResult<void> create_folder(const Path& path) = 0;
  virtual IoResult<FileWriter> create_new_file(const Path& path) = 0;
  // The file cut at `offset` and positioned there; a shorter file is an invalid-data error.
  virtual IoResult<FileWriter> open_resume(const Path& path, std::uint64_t offset) = 0;
  // Never replaces an existing destination.
  virtual IoResult<void> rename(const Path& from, const Path& to) = 0;
  virtual IoResult<void> set_mtime(const Path& path, std::uint64_t mtime_ns) = 0;
  virtual IoResult<void> apply_attr4(const Path& path) = 0;
  virtual IoResult<void> set_hidden(const Path& path) = 0;
  // Marks a received file as downloaded from elsewhere (the attribute user.zv.zone).
  virtual IoResult<void> mark_downloaded(const Path& path, bool skip) = 0;
  virtual IoResult<void> remove_file(const Path& path) = 0;
  virtual IoResult<void> remove_tree(const Path& path) = 0;
  virtual IoResult<std::optional<std::uint64_t>> free_space(const Path& path) = 0;
  // Forces the folder's entries (names just created, renamed or removed in it) to the disk.
  // Nothing to do for an implementation without durable storage.
  virtual IoResult<void> sync_folder(const Path& path) {
    (void)path;
    return {};
  }
};

// The content of the download mark.
inline constexpr std::string_view kZoneAttribute = "user.zv.zone";
inline constexpr std::string_view kZoneMark = "[ZoneTransfer]\r\nZoneId=3\r\n";

// The host's own files, by ordinary path-based calls and no confinement. An open waits like an
// ordinary open (a pipe with no other end holds it: DeadlineFs bounds that).
std::shared_ptr<FileSystemOps> make_plain_fs();

// How a RootedFs walks down to a parent folder: one kernel call that refuses links and mount
// points on the way, or one open per folder with the same checks (kernels without openat2).
enum class RootedWalk : std::uint8_t { beneath, per_folder };

// Every operation confined to the receiver folder `root`: paths are resolved from the root's
// handle downwards without following links, and links, files with several names and anything
// on another file system are refused. Nothing is kept open between calls.
std::shared_ptr<FileSystemOps> make_rooted_fs(Path root, RootedWalk walk = RootedWalk::beneath);

}  // namespace zv::files
