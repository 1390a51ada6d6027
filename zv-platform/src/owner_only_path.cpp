#include "zv/platform/owner_only_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "folder_sync.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::platform {
namespace {

std::unexpected<SecurePathError> os_failure(std::string_view call) {
  return std::unexpected(SecurePathError{SecurePathError::Kind::Os, call, last_os_error()});
}

std::unexpected<SecurePathError> refused(SecurePathError::Kind kind) {
  return std::unexpected(SecurePathError{kind, {}, {}});
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the entry itself; a symbolic link is refused, never followed. O_NONBLOCK keeps a
// FIFO of that name from blocking the open.
std::expected<struct stat, SecurePathError> open_no_follow(const std::filesystem::path& path,
                                                           Fd& out) {
  out.fd =
      ::open(entry_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (out.fd < 0) {
    if (errno == ELOOP) return refused(SecurePathError::Kind::Link);
    return os_failure("open(O_NOFOLLOW)");
  }
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return os_failure("fstat");
  return st;
}

std::expected<void, SecurePathError> set_owner_and_mode(int fd, const struct stat& st,
                                                        mode_t mode) {
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0)
    return os_failure("fchown");
  if (::fchmod(fd, mode) != 0) return os_failure("fchmod");
  return {};
}

}  // namespace

std::filesystem::path entry_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) {
    std::filesystem::path up = p.parent_path();
    if (up.empty()) break;  // "." itself
    p = std::move(up);
  }
  return p;
}

std::expected<SecuredDir, SecurePathError> secure_owner_only_dir(const std::filesystem::path& dir) {
  SecuredDir out;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    out.created = true;
  } else if (errno != EEXIST) {
    return os_failure("mkdir");
  }
  Fd fd;
  auto st = open_no_follow(dir, fd);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return refused(SecurePathError::Kind::NotDirectory);
  out.foreign_owner = !out.created && st->st_uid != 0 && st->st_uid != ::geteuid();
  if (auto r = set_owner_and_mode(fd.fd, *st, 0700); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, SecurePathError> secure_owner_only_file(const std::filesystem::path& file) {
  Fd fd;
  auto st = open_no_follow(file, fd);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return refused(SecurePathError::Kind::NotFile);
  return set_owner_and_mode(fd.fd, *st, 0600);
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
    // A file system without the flag: a second name never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    (void)::unlink(from.c_str());
  }
  detail::flush_folder_of(to);
  return {};
}

std::expected<void, std::error_code> replace_keeping_backup(
    const std::filesystem::path& target, const std::filesystem::path& replacement,
    const std::filesystem::path& backup) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  if (::link(target.c_str(), backup.c_str()) != 0) return std::unexpected(last_os_error());
  if (::rename(replacement.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error());
  detail::flush_folder_of(target);
  return {};
}

}  // namespace zv::platform
