#pragma once
// File-system calls on open descriptors, for code that must not be led anywhere by a name it
// was given: everything is opened relative to an open folder, a symbolic link is never
// followed unless asked for, opens never wait on a pipe or a device (they are opened
// non-blocking and judged by what the descriptor is), and what an entry is comes from the
// open descriptor rather than from a second look at the name.
//
//   auto root = open_at(kCurrentFolder, "/srv/in", OpenMode::folder);
//   auto sub = open_folder_beneath(root->get(), "a/b");   // no link, no mount point crossed
//   auto f = open_at(sub->get(), "x.bin", OpenMode::create_new);
//   write_some(f->get(), bytes);
//
// `kCurrentFolder` as the folder makes the name an ordinary path (absolute or relative to
// the working folder).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

inline constexpr int kCurrentFolder = -100;  // AT_FDCWD

enum class EntryKind : std::uint8_t { file, folder, link, other };  // other: pipe, device, socket

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t device = 0;    // the file system it lies on
  std::uint64_t mount_id = 0;  // the mount it was reached through (0: unknown)
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // number of names
  bool owner_writable = false;
};

enum class OpenMode : std::uint8_t {
  folder,           // a folder, for listing and as the base of further opens
  entry,            // the entry itself whatever it is (a link as the link), for its information
  read,             // a file for reading
  write,            // an existing file for writing
  create_new,       // a new file for writing; an existing name (a link included) is EEXIST
  write_or_create,  // a file for writing, created when missing, never truncated
};

struct OpenOptions {
  bool follow_links = false;  // false: a link as the last name is ELOOP (entry: the link itself)
  bool nonblocking = true;    // false: an open of a pipe waits for its other end
  // false: a link anywhere in the name is ELOOP, judged by the open itself so that no link put
  // in place after an earlier look is followed (openat2 with RESOLVE_NO_SYMLINKS; a kernel
  // without it falls back to the plain open). A link as the last name of an entry open is
  // still opened as itself.
  bool links_on_the_way = true;
};

std::expected<UniqueFd, std::error_code> open_at(int folder, const std::string& name, OpenMode mode,
                                                 OpenOptions options = {});

// Opens the folder `relative` (names separated by '/') below the folder `root` without
// following any symbolic link, without leaving `root` and without crossing a mount point
// (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS, RESOLVE_NO_XDEV).
// ELOOP: a link on the way; EXDEV: a mount point or a way out; ENOSYS: the kernel lacks it.
std::expected<UniqueFd, std::error_code> open_folder_beneath(int root, const std::string& relative);

// With the mount id when the kernel reports it.
std::expected<EntryInfo, std::error_code> entry_info(int fd);
std::expected<EntryInfo, std::error_code> entry_info_at(int folder, const std::string& name,
                                                        bool follow_links = false);

// The names in the open folder, "." and ".." left out (the descriptor stays open and usable).
std::expected<std::vector<std::string>, std::error_code> folder_names(int folder_fd);

// A new folder with `mode` (before the process's umask).
std::expected<void, std::error_code> make_folder_at(int folder, const std::string& name,
                                                    unsigned mode = 0777);
// Removes a name; `as_folder` removes an empty folder, otherwise a file or a link (as itself).
std::expected<void, std::error_code> remove_at(int folder, const std::string& name, bool as_folder);
// Renames without ever replacing an existing destination (EEXIST). EINVAL: the file system
// cannot rename without replacing.
std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from,
                                                          int to_folder, const std::string& to);
// The target of the symbolic link `name`.
std::expected<std::string, std::error_code> read_link_at(int folder, const std::string& name);

// Sets the last modification time (the access time stays).
std::expected<void, std::error_code> set_mtime(int fd, std::int64_t sec, std::int64_t nsec);
std::expected<void, std::error_code> set_mtime_at(int folder, const std::string& name,
                                                  std::int64_t sec, std::int64_t nsec);
// Creates or replaces the extended attribute `key` of the open file.
std::expected<void, std::error_code> set_attribute(int fd, const std::string& key,
                                                   std::span<const std::uint8_t> value);
std::expected<void, std::error_code> set_attribute_at(int folder, const std::string& name,
                                                      const std::string& key,
                                                      std::span<const std::uint8_t> value);
// Bytes free to an unprivileged caller on the file system of the open entry.
std::expected<std::uint64_t, std::error_code> free_bytes(int fd);

// I/O on an open file. Interrupted calls are repeated; 0 from a read is the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> into);
std::expected<std::size_t, std::error_code> read_vectored(
    int fd, std::span<const std::span<std::uint8_t>> into);
std::expected<std::size_t, std::error_code> write_some(int fd, std::span<const std::uint8_t> bytes);
// Every byte; a write that accepts none is FileErrc::write_zero (os_error.hpp).
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<std::size_t, std::error_code> write_vectored(
    int fd, std::span<const std::span<const std::uint8_t>> bytes);
std::expected<void, std::error_code> sync_file(int fd);
std::expected<void, std::error_code> truncate_file(int fd, std::uint64_t length);
std::expected<void, std::error_code> seek_to(int fd, std::uint64_t offset);

}  // namespace zv::platform
