#include "corvane/host_admin/admin_temp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "corvane/host_admin/plan.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;

std::uint32_t invoking_uid() {
  const std::uint32_t own = ::getuid();
  if (::geteuid() != 0) return own;
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0') return own;
  const std::string_view s(text);
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (ec != std::errc() || end != s.data() + s.size()) return own;
  return uid;
}

fs::path admin_temp_dir(std::uint32_t uid) {
  return fs::path("/run/user") / std::to_string(uid) / "corvane";
}

fs::path admin_temp_dir() {
  return admin_temp_dir(invoking_uid());
}

std::expected<fs::path, std::string> prepare_admin_temp_dir() {
  const fs::path dir = admin_temp_dir(::getuid());
  const auto failed = [&](const std::error_code& ec) {
    return std::unexpected(dir.string() + ": " + zv::platform::os_error_text(ec));
  };
  auto folder = zv::platform::open_at(zv::platform::kCurrentFolder, dir.string(),
                                      zv::platform::OpenMode::folder);
  if (!folder && folder.error() == std::errc::no_such_file_or_directory) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return failed(zv::platform::last_os_error());
    folder = zv::platform::open_at(zv::platform::kCurrentFolder, dir.string(),
                                   zv::platform::OpenMode::folder);
  }
  // A link in the folder's place is ELOOP, something else ENOTDIR: neither is used.
  if (!folder) return failed(folder.error());
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return failed(zv::platform::last_os_error());
  if (st.st_uid != ::getuid()) return failed(std::make_error_code(std::errc::permission_denied));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->get(), 0700) != 0)
    return failed(zv::platform::last_os_error());
  return dir;
}

fs::path plan_file_path() {
  return admin_temp_dir() / kPlanFileName;
}

fs::path staged_codec_path() {
  return admin_temp_dir() / kStagedCodecName;
}

}  // namespace corvane::host_admin
