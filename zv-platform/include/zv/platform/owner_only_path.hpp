#pragma once
// Folders and files that only their owner may use, secured without following a symbolic
// link: the entry is opened with O_NOFOLLOW, judged through the open descriptor, and its
// owner and mode are set through that same descriptor, so an entry swapped for a link in
// the meantime is refused rather than followed. Also the two renames that a careful
// replacement of such a file needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zv::platform {

struct SecurePathError {
  enum class Kind : std::uint8_t {
    Link,          // the entry is a symbolic link
    NotFile,       // a file was expected, the entry is a folder
    NotDirectory,  // a folder was expected, the entry is something else
    Os,            // a system call failed
  };
  Kind kind = Kind::Os;
  std::string_view
      call;  // Os: the failing call ("mkdir", "open(O_NOFOLLOW)", "fstat", "fchown", "fchmod")
  std::error_code source;  // Os: its error
};

struct SecuredDir {
  bool created = false;        // this call created the folder
  bool foreign_owner = false;  // it existed, owned by neither root nor this process's user
};

// The entry that `path` names, written without trailing separators or "." components:
// "dir/" and "dir/." make the system resolve a link at "dir" instead of opening the link
// itself, so the path of an entry that must not be followed is taken in this form.
std::filesystem::path entry_path(const std::filesystem::path& path);

// Creates the folder (mode 0700) when it is missing, refuses a link or anything that is not
// a folder, and gives it this process's user as owner and mode 0700. The entries inside are
// not changed. A trailing separator does not make a link acceptable.
std::expected<SecuredDir, SecurePathError> secure_owner_only_dir(const std::filesystem::path& dir);

// Gives an existing file this process's user as owner and mode 0600; a link is refused and
// a folder is `NotFile`, however the path ends.
std::expected<void, SecurePathError> secure_owner_only_file(const std::filesystem::path& file);

// Renames `from` to `to` without ever replacing: fails with EEXIST when `to` exists. The
// folder is flushed afterwards so that the new name survives a crash.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Puts `replacement` in place of `target` and keeps the file that was `target` as `backup`
// (an older backup is replaced). A reader of `target` sees the old file or the new one,
// never neither: the backup is made as a second name of the old file before the rename.
// On failure `target` is unchanged.
std::expected<void, std::error_code> replace_keeping_backup(
    const std::filesystem::path& target, const std::filesystem::path& replacement,
    const std::filesystem::path& backup);

}  // namespace zv::platform
