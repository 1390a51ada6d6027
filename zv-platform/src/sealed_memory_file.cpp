#include "zv/platform/sealed_memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "zv/platform/handle_fs.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zv::platform {
namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

std::error_code os_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<SealedMemoryFile, std::error_code> SealedMemoryFile::create(const std::string& name) {
  // Kernels that can make memory files unexecutable by default want executability asked for;
  // older ones do not know the flag and refuse it.
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(os_error());
  return SealedMemoryFile(UniqueFd(fd));
}

std::expected<void, std::error_code> SealedMemoryFile::append(std::span<const std::uint8_t> bytes) {
  return write_all(fd_.get(), bytes);
}

std::expected<void, std::error_code> SealedMemoryFile::seal() {
  if (::fcntl(fd_.get(), F_ADD_SEALS, kSeals) != 0) return std::unexpected(os_error());
  return {};
}

bool SealedMemoryFile::sealed() const {
  const int seals = ::fcntl(fd_.get(), F_GET_SEALS);
  return seals >= 0 && (seals & kSeals) == kSeals;
}

}  // namespace zv::platform
