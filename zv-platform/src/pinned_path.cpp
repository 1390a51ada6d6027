#include "zv/platform/pinned_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

EntryStatus status_of(const struct stat& st) {
  return {.link = S_ISLNK(st.st_mode),
          .directory = S_ISDIR(st.st_mode),
          .device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .owner_uid = static_cast<std::uint32_t>(st.st_uid)};
}

// Opens the folder `name` inside `dirfd` (or the absolute `name` when dirfd is AT_FDCWD)
// without following a link; a link or a non-folder is told apart by a second look.
std::expected<int, PinnedPathError> open_dir_no_follow(int dirfd, const std::string& name,
                                                       const std::filesystem::path& shown) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return std::unexpected(PinnedPathError{PinnedPathError::Kind::Link, shown, {}});
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(PinnedPathError{PinnedPathError::Kind::NotDirectory, shown, {}});
    }
  }
  return std::unexpected(
      PinnedPathError{PinnedPathError::Kind::Os, shown, {err, std::generic_category()}});
}

// Empties the folder open as `fd` (taking ownership of it), never following a link.
std::expected<void, std::error_code> empty_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::expected<void, std::error_code> result;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) result = std::unexpected(last_error());
  const int dfd = ::dirfd(dir);
  for (const auto& name : names) {
    if (!result) break;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = std::unexpected(last_error());
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = std::unexpected(last_error());
        break;
      }
      if (auto r = empty_dir(sub); !r) {
        result = r;
        break;
      }
      if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) result = std::unexpected(last_error());
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = std::unexpected(last_error());
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::expected<EntryStatus, std::error_code> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

std::expected<EntryStatus, std::error_code> entry_status_no_follow(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

std::expected<PinnedChain, PinnedPathError> PinnedChain::open(
    const std::filesystem::path& base, const std::vector<std::string>& components) {
  PinnedChain chain;
  if (!base.is_absolute())
    return std::unexpected(PinnedPathError{PinnedPathError::Kind::Os, base,
                                           std::make_error_code(std::errc::invalid_argument)});
  // The base's own last component must not be a link either ("/x/" would follow one).
  std::string text = base.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto fd = open_dir_no_follow(AT_FDCWD, text, base);
  if (!fd) return std::unexpected(fd.error());
  chain.fds_.push_back(*fd);
  chain.path_ = text;
  for (const auto& c : components) {
    const std::filesystem::path shown = chain.path_ / c;
    auto next = open_dir_no_follow(chain.fds_.back(), c, shown);
    if (!next) return std::unexpected(next.error());
    chain.fds_.push_back(*next);
    chain.path_ = shown;
  }
  return chain;
}

PinnedChain::PinnedChain(PinnedChain&& other) noexcept
    : fds_(std::exchange(other.fds_, {})), path_(std::move(other.path_)) {}

PinnedChain& PinnedChain::operator=(PinnedChain&& other) noexcept {
  if (this != &other) {
    for (const int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
    path_ = std::move(other.path_);
  }
  return *this;
}

PinnedChain::~PinnedChain() {
  for (const int fd : fds_) ::close(fd);
}

std::expected<std::optional<EntryStatus>, std::error_code> PinnedChain::entry_status(
    const std::string& name) const {
  struct stat st {};
  if (::fstatat(fds_.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<EntryStatus>{};
    return std::unexpected(last_error());
  }
  return std::optional<EntryStatus>(status_of(st));
}

std::expected<void, std::error_code> PinnedChain::remove_tree(const std::string& name) const {
  const int fd =
      ::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  if (auto r = empty_dir(fd); !r) return r;
  if (::unlinkat(fds_.back(), name.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(last_error());
  return {};
}

}  // namespace zv::platform
