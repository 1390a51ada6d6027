#include "corvane/host_admin/checked_file.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "dialog_text.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;
using zv::platform::os_error_text;

namespace {

std::int64_t as_number(std::size_t n) {
  return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

// Whether `path` itself is a symbolic link, or the system's error.
std::expected<bool, std::error_code> is_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(zv::platform::last_os_error());
  return S_ISLNK(st.st_mode);
}

std::string lstat_failure(const fs::path& path, const std::error_code& ec) {
  return "lstat(" + path.string() + "): " + os_error_text(ec);
}

}  // namespace

std::expected<std::string, std::string> read_checked_file(const fs::path& path,
                                                          std::size_t max_bytes,
                                                          const std::string& what) {
  // Every folder on the way, from the parent up; the root has no parent and is not looked at.
  for (fs::path folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    // A folder that is missing (or not a folder) is no link either: the open below then
    // reports the file as not found, which is what a helper without the user's folder says.
    auto link = is_link(folder);
    if (!link && link.error() != std::errc::no_such_file_or_directory &&
        link.error() != std::errc::not_a_directory)
      return std::unexpected(lstat_failure(folder, link.error()));
    if (link && *link)
      return std::unexpected(
          dialog_text("admin.win.reparse_in_path", {{"what", what}, {"path", folder.string()}}));
  }

  // The entry itself, never followed: a link is judged as a link. The open refuses a link on
  // the way too, so one the user puts in place of a folder after the look above is not followed.
  auto entry = zv::platform::open_at(zv::platform::kCurrentFolder, path.string(),
                                     zv::platform::OpenMode::entry, {.links_on_the_way = false});
  if (!entry)
    return std::unexpected(dialog_text(
        "admin.win.open_failed",
        {{"what", what}, {"path", path.string()}, {"detail", os_error_text(entry.error())}}));
  struct stat st {};
  if (::fstat(entry->get(), &st) != 0)
    return std::unexpected("fstat: " + os_error_text(zv::platform::last_os_error()));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return std::unexpected(dialog_text("admin.win.not_disk_file", {{"what", what}}));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(dialog_text("admin.win.is_reparse", {{"what", what}}));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(dialog_text("admin.win.is_dir", {{"what", what}}));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(
        dialog_text("admin.win.too_big", {{"what", what}, {"max", as_number(max_bytes)}}));

  // The same file opened again for reading (through the descriptor, so a name swapped in
  // meanwhile is not what gets read); a file that grew since is cut at the limit.
  const auto read_failed = [&](const std::error_code& ec) {
    return std::unexpected(
        dialog_text("admin.win.read_failed", {{"what", what}, {"detail", os_error_text(ec)}}));
  };
  auto file = zv::platform::open_at(zv::platform::kCurrentFolder,
                                    "/proc/self/fd/" + std::to_string(entry->get()),
                                    zv::platform::OpenMode::read, {.follow_links = true});
  if (!file) return read_failed(file.error());
  std::string bytes(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    auto n = zv::platform::read_some(
        file->get(),
        std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + got, max_bytes - got));
    if (!n) return read_failed(n.error());
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace corvane::host_admin
