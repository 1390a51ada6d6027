#include "corvane/host_admin/admin_temp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "corvane/host_admin/plan.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/process_list.hpp"
#include "zv/text/ascii.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A folder (not a link) of `uid`'s with mode 0700.
bool private_folder_of(const struct stat& st, std::uint32_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

bool absolute(const std::optional<std::string>& path) {
  return path && !path->empty() && fs::path(*path).is_absolute();
}

}  // namespace

std::uint32_t invoking_uid() {
  const std::uint32_t own = ::getuid();
  if (::geteuid() != 0) return own;
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0') return own;
  return zv::text::parse_decimal<std::uint32_t>(text).value_or(own);
}

HandoverEnv own_handover_env() {
  return {.runtime_dir = variable("XDG_RUNTIME_DIR"), .temp_dir = variable("TMPDIR")};
}

HandoverEnv handover_env_of(const std::vector<std::string>& environment) {
  HandoverEnv env;
  for (const auto& entry : environment) {
    const std::string_view e(entry);
    if (e.starts_with("XDG_RUNTIME_DIR="))
      env.runtime_dir = std::string(e.substr(16));
    else if (e.starts_with("TMPDIR="))
      env.temp_dir = std::string(e.substr(7));
  }
  return env;
}

HandoverEnv invoking_handover_env() {
  const std::uint32_t uid = invoking_uid();
  if (::geteuid() == 0 && uid != 0) {
    // pkexec has replaced this process's environment; the program that ran it is the parent.
    if (auto parent = zv::platform::parent_start(); parent && parent->uid == uid)
      return handover_env_of(parent->environment);
  }
  return own_handover_env();
}

fs::path admin_temp_dir(std::uint32_t uid, const HandoverEnv& env) {
  if (absolute(env.runtime_dir)) {
    struct stat st {};
    if (::lstat(env.runtime_dir->c_str(), &st) == 0 && private_folder_of(st, uid))
      return fs::path(*env.runtime_dir) / "corvane";
  }
  const fs::path temp = absolute(env.temp_dir) ? fs::path(*env.temp_dir) : fs::path("/tmp");
  return temp / ("corvane-" + std::to_string(uid));
}

fs::path admin_temp_dir() {
  return admin_temp_dir(invoking_uid(), invoking_handover_env());
}

std::expected<fs::path, std::string> prepare_admin_temp_dir() {
  const std::uint32_t uid = ::getuid();
  const fs::path dir = admin_temp_dir(uid, own_handover_env());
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
  // A name another account holds (a shared temporary folder) is never used.
  if (st.st_uid != uid) return failed(std::make_error_code(std::errc::permission_denied));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->get(), 0700) != 0)
    return failed(zv::platform::last_os_error());
  return dir;
}

std::expected<fs::path, std::string> checked_admin_temp_dir() {
  const std::uint32_t uid = invoking_uid();
  const fs::path dir = admin_temp_dir(uid, invoking_handover_env());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(dir.string() + ": " +
                           zv::platform::os_error_text(zv::platform::last_os_error()));
  // Not the user's own: as if it could not be opened.
  if (!private_folder_of(st, uid))
    return std::unexpected(
        dir.string() + ": " +
        zv::platform::os_error_text(std::make_error_code(std::errc::permission_denied)));
  return dir;
}

fs::path plan_file_path() {
  return admin_temp_dir() / kPlanFileName;
}

fs::path staged_codec_path() {
  return admin_temp_dir() / kStagedCodecName;
}

}  // namespace corvane::host_admin
