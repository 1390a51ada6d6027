#include "zv/platform/handle_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "zv/platform/os_error.hpp"

static_assert(zv::platform::kCurrentFolder == AT_FDCWD);

namespace zv::platform {
namespace {

std::error_code os_error() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> done(int rc) {
  if (rc != 0) return std::unexpected(os_error());
  return {};
}

EntryInfo info_of(const struct stat& st) {
  EntryKind kind = EntryKind::other;
  if (S_ISREG(st.st_mode))
    kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode))
    kind = EntryKind::folder;
  else if (S_ISLNK(st.st_mode))
    kind = EntryKind::link;
  return {.kind = kind,
          .size = static_cast<std::uint64_t>(st.st_size),
          .mtime_sec = st.st_mtim.tv_sec,
          .mtime_nsec = st.st_mtim.tv_nsec,
          .device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .links = static_cast<std::uint64_t>(st.st_nlink),
          .owner_writable = (st.st_mode & S_IWUSR) != 0};
}

template <typename Span>
std::vector<iovec> iovecs_of(Span parts) {
  std::vector<iovec> v;
  v.reserve(parts.size());
  for (const auto& p : parts)
    v.push_back({const_cast<void*>(static_cast<const void*>(p.data())), p.size()});
  return v;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_at(int folder, const std::string& name, OpenMode mode,
                                                 OpenOptions options) {
  int flags = O_CLOEXEC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  if (options.nonblocking) flags |= O_NONBLOCK;
  switch (mode) {
    case OpenMode::folder:
      flags |= O_RDONLY | O_DIRECTORY;
      break;
    case OpenMode::entry:
      // An O_PATH open never waits, and openat2 takes no other flag beside it.
      flags = (flags & ~O_NONBLOCK) | O_PATH;
      break;
    case OpenMode::read:
      flags |= O_RDONLY;
      break;
    case OpenMode::write:
      flags |= O_WRONLY;
      break;
    case OpenMode::create_new:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::write_or_create:
      flags |= O_WRONLY | O_CREAT;
      break;
  }
  int fd = -1;
  if (!options.links_on_the_way) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;  // openat2 refuses a mode it will not use
    how.resolve = RESOLVE_NO_SYMLINKS;
    long r = -1;
    do {
      r = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    if (r < 0 && errno != ENOSYS) return std::unexpected(os_error());
    fd = static_cast<int>(r);
  }
  while (fd < 0) {
    fd = ::openat(folder, name.c_str(), flags, 0666);
    if (fd < 0 && errno != EINTR) return std::unexpected(os_error());
  }
  UniqueFd owned(fd);
  // The descriptor of an ordinary file does not keep the non-blocking mode: it only served to
  // keep the open itself from waiting.
  if (options.nonblocking && mode != OpenMode::entry) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return owned;
}

std::expected<UniqueFd, std::error_code> open_folder_beneath(int root,
                                                             const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return std::unexpected(os_error());
  return UniqueFd(static_cast<int>(fd));
}

std::expected<EntryInfo, std::error_code> entry_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
  EntryInfo info = info_of(st);
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0)
    info.mount_id = sx.stx_mnt_id;
  return info;
}

std::expected<EntryInfo, std::error_code> entry_info_at(int folder, const std::string& name,
                                                        bool follow_links) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_error());
  return info_of(st);
}

std::expected<std::vector<std::string>, std::error_code> folder_names(int folder_fd) {
  // A folder stream of its own, so the caller's descriptor keeps its position and stays open.
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const auto ec = os_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) ec = os_error();
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (ec) return std::unexpected(ec);
  return names;
}

std::expected<void, std::error_code> make_folder_at(int folder, const std::string& name,
                                                    unsigned mode) {
  return done(::mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)));
}

std::expected<void, std::error_code> remove_at(int folder, const std::string& name,
                                               bool as_folder) {
  return done(::unlinkat(folder, name.c_str(), as_folder ? AT_REMOVEDIR : 0));
}

std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from,
                                                          int to_folder, const std::string& to) {
  return done(::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE));
}

std::expected<std::string, std::error_code> read_link_at(int folder, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<void, std::error_code> set_mtime(int fd, std::int64_t sec, std::int64_t nsec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  return done(::futimens(fd, times));
}

std::expected<void, std::error_code> set_mtime_at(int folder, const std::string& name,
                                                  std::int64_t sec, std::int64_t nsec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  return done(::utimensat(folder, name.c_str(), times, 0));
}

std::expected<void, std::error_code> set_attribute(int fd, const std::string& key,
                                                   std::span<const std::uint8_t> value) {
  return done(::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0));
}

std::expected<void, std::error_code> set_attribute_at(int folder, const std::string& name,
                                                      const std::string& key,
                                                      std::span<const std::uint8_t> value) {
  auto fd = open_at(folder, name, OpenMode::read, {.follow_links = true});
  if (!fd) return std::unexpected(fd.error());
  return set_attribute(fd->get(), key, value);
}

std::expected<std::uint64_t, std::error_code> free_bytes(int fd) {
  struct statvfs sv {};
  if (::fstatvfs(fd, &sv) != 0) return std::unexpected(os_error());
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<std::size_t, std::error_code> read_vectored(
    int fd, std::span<const std::span<std::uint8_t>> into) {
  auto v = iovecs_of(into);
  for (;;) {
    const ssize_t n = ::readv(fd, v.data(), static_cast<int>(v.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<std::size_t, std::error_code> write_some(int fd,
                                                       std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(fd, bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(make_error_code(FileErrc::write_zero));
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::expected<std::size_t, std::error_code> write_vectored(
    int fd, std::span<const std::span<const std::uint8_t>> bytes) {
  auto v = iovecs_of(bytes);
  for (;;) {
    const ssize_t n = ::writev(fd, v.data(), static_cast<int>(v.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<void, std::error_code> sync_file(int fd) {
  return done(::fsync(fd));
}

std::expected<void, std::error_code> truncate_file(int fd, std::uint64_t length) {
  return done(::ftruncate(fd, static_cast<off_t>(length)));
}

std::expected<void, std::error_code> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error());
  return {};
}

}  // namespace zv::platform
