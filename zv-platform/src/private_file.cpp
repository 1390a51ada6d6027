#include "zv/platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "folder_sync.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::platform {
namespace {

std::unexpected<std::error_code> os_failure() {
  return std::unexpected(last_os_error());
}

}  // namespace

std::expected<PrivateFile, std::error_code> PrivateFile::create_new(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure();
  return PrivateFile(fd);
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  (void)close();
}

std::expected<void, std::error_code> PrivateFile::restrict_to_owner() {
  if (::fchmod(fd_, 0600) != 0) return os_failure();
  return {};
}

std::expected<void, std::error_code> PrivateFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) return std::unexpected(make_error_code(FileErrc::write_zero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> PrivateFile::sync() {
  if (::fsync(fd_) != 0) return os_failure();
  return {};
}

std::expected<void, std::error_code> PrivateFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return os_failure();
  return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_failure();
  detail::flush_folder_of(to);
  return {};
}

std::expected<void, std::error_code> restrict_file_to_owner(const std::filesystem::path& path) {
  // With AT_SYMLINK_NOFOLLOW a symbolic link is refused instead of followed.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
  return {};
}

}  // namespace zv::platform
