#include "corvane/host_admin/helper_guards.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace corvane::host_admin {

namespace fs = std::filesystem;

bool is_scrubbed_variable(std::string_view name) noexcept {
  constexpr std::array<std::string_view, 5> kPrefixes = {"WEBKIT_", "GTK_", "GIO_", "GDK_", "LD_"};
  for (const auto prefix : kPrefixes) {
    if (name.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

void scrub_helper_environment() {
  // The names first: removing a variable changes the table being walked.
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (is_scrubbed_variable(name)) names.emplace_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

std::expected<zv::platform::FileLock, std::string> acquire_admin_lock(const fs::path& folder) {
  const auto failed = [&](const fs::path& what, int err) {
    return std::unexpected(what.string() + ": " + std::generic_category().message(err));
  };
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return failed(folder, errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return failed(folder, errno);
  // Only a folder of the helper's own user that no one else may write keeps the lock file out
  // of others' reach (a file they could hold would keep every helper out).
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected(folder.string() + ": not a folder of this user's alone");
  if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0)
    return failed(folder, errno);
  const fs::path file = folder / kAdminLockName;
  auto lock = zv::platform::FileLock::try_acquire(file);
  if (!lock) return std::unexpected(file.string() + ": " + lock.error().message());
  return std::move(*lock);
}

}  // namespace corvane::host_admin
