#include "zv/platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// This file uses nothing else of the platform layer and is compiled on its own (see the
// library's CMakeLists.txt): a program that only maps files links it and the C library alone.

namespace zv::platform {
namespace {

std::error_code mapped_file_errno() noexcept {
  return {errno, std::system_category()};
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path) {
  // Anything but a regular file is left unopened: opening a FIFO, even only to look at it, would
  // let a writer waiting for a reader start writing to a reader that then goes away.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(mapped_file_errno());
  if (!S_ISREG(named.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  // O_NONBLOCK: should the name have become a FIFO meanwhile, opening it does not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(mapped_file_errno());
  struct stat st {};
  std::error_code refused;
  void* base = MAP_FAILED;
  if (::fstat(fd, &st) != 0) {
    refused = mapped_file_errno();
  } else if (!S_ISREG(st.st_mode)) {
    refused = std::make_error_code(std::errc::not_supported);
  } else if (st.st_size > 0) {
    // The mapping keeps the file open by itself.
    base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) refused = mapped_file_errno();
  }
  ::close(fd);
  if (refused) return std::unexpected(refused);
  if (base == MAP_FAILED) return MappedFile();  // no bytes
  const auto size = static_cast<std::size_t>(st.st_size);
  // A hint only: the mapping works the same without it.
  (void)::madvise(base, size, MADV_SEQUENTIAL);
  return MappedFile(base, size);
}

}  // namespace zv::platform
