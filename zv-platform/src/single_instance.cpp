#include "zv/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::platform {

std::expected<std::optional<SingleInstance>, std::error_code> acquire_single_instance(
    const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Another user's file in the sticky folder, or one without read access for us: it is
    // another instance's.
    if (errno == EACCES) return std::optional<SingleInstance>{};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  SingleInstance held{UniqueFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_stream));
  // Readable by every user whatever the umask, so that their instance meets the lock.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) (void)::fchmod(fd, 0644);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<SingleInstance>{};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::optional<SingleInstance>(std::move(held));
}

}  // namespace zv::platform
