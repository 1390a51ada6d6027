#include "zv/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::platform {

namespace {

std::expected<int, std::error_code> lock_file(const std::filesystem::path& lock_path, int how) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return fd;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::try_acquire(
    const std::filesystem::path& lock_path) {
  auto fd = lock_file(lock_path, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock;
  lock.fd_ = *fd;
  return lock;
}

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  FileLock lock;
  lock.fd_ = fd;
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return FileStamp{.exists = true,
                   .device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                   .size = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zv::platform
