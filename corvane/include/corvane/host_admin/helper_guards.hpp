#pragma once
// What every elevated helper run passes before its action: its environment rid of the
// variables that could make a root toolkit process load a user's code, and the one lock that
// lets a single helper run on the machine at a time.
//
//   scrub_helper_environment();
//   auto lock = acquire_admin_lock(kAdminLockFolder);
//   if (!lock) return 4;   // another helper holds it, or the folder is not root's alone
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zv/platform/file_lock.hpp"

namespace corvane::host_admin {

// Root's folder of the lock (0755) and the lock file in it (0600).
inline constexpr std::string_view kAdminLockFolder = "/run/corvane";
inline constexpr std::string_view kAdminLockName = "host-admin.lock";

// Whether the helper removes the variable `name`: with its ASCII letters upper-cased it begins
// with "WEBKIT_", "GTK_", "GIO_", "GDK_" or "LD_".
bool is_scrubbed_variable(std::string_view name) noexcept;
// Removes every such variable from this process's environment (and so its children's).
void scrub_helper_environment();

// The lock file in `folder`, made when missing (0755, root's); refused without waiting while
// another holder has it, and when the folder is a link, not a folder, not the caller's or
// writable by others: the reason as text.
std::expected<zv::platform::FileLock, std::string> acquire_admin_lock(
    const std::filesystem::path& folder);

}  // namespace corvane::host_admin
