#pragma once
// Files that only their owner may read: created owner-only at open, never through a
// symbolic link, flushed to the disk before they are trusted, and put in place by an
// atomic replacing rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace zv::platform {

class PrivateFile {
 public:
  // Creates `path` for writing with mode 0600. Fails when anything exists at the path
  // (a symbolic link included: it is neither followed nor replaced).
  static std::expected<PrivateFile, std::error_code> create_new(const std::filesystem::path& path);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  // Limits the open file to its owner (mode 0600), whatever the umask or the file system
  // made of the creation mode.
  std::expected<void, std::error_code> restrict_to_owner();

  // Writes every byte; interrupted writes are repeated; a write that accepts no bytes is
  // FileErrc::write_zero.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);

  // Flushes the content and metadata to the disk.
  std::expected<void, std::error_code> sync();

  // Closes the file; closing a closed file does nothing.
  std::expected<void, std::error_code> close();

 private:
  explicit PrivateFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Renames `from` onto `to`, replacing an existing `to` atomically, then flushes the
// directory so that the new name survives a crash.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// Limits an existing file to its owner (mode 0600). A symbolic link is not followed.
std::expected<void, std::error_code> restrict_file_to_owner(const std::filesystem::path& path);

}  // namespace zv::platform
