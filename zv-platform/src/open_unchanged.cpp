#include "zv/platform/open_unchanged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::platform {

std::uint64_t mtime_ns_since_1970(std::int64_t sec, std::int64_t nsec) noexcept {
  if (sec < 0) return 0;
  const auto s = static_cast<std::uint64_t>(sec);
  if (s > (UINT64_MAX - static_cast<std::uint64_t>(nsec)) / 1'000'000'000ULL) return UINT64_MAX;
  return s * 1'000'000'000ULL + static_cast<std::uint64_t>(nsec);
}

bool file_is_unchanged(bool plain_file, std::uint64_t size, std::uint64_t mtime_ns,
                       const FileExpectation& expected) noexcept {
  if (!plain_file || size != expected.size) return false;
  return !expected.mtime_ns || mtime_ns == *expected.mtime_ns;
}

std::expected<std::optional<UniqueFd>, std::error_code> open_if_unchanged(
    const std::filesystem::path& path, const FileExpectation& expected, const FsIdentity* as) {
  std::optional<FsIdentityGuard> guard;
  if (as) {
    auto g = FsIdentityGuard::take(*as);
    if (!g) return std::unexpected(g.error());
    guard.emplace(std::move(*g));
  }
  // O_NONBLOCK: a pipe put in the file's place must not make the open wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int open_errno = errno;
  if (guard) {
    if (auto ended = guard->end(); !ended) return std::unexpected(ended.error());
  }
  if (!fd) {
    if (open_errno == ELOOP) return std::nullopt;  // the last component is a link
    return std::unexpected(std::error_code(open_errno, std::system_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (!file_is_unchanged(S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                         mtime_ns_since_1970(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), expected))
    return std::nullopt;
  // Reads of a plain file never wait; the descriptor goes back to blocking mode for callers
  // that expect it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace zv::platform
