#pragma once
// One instance of a program on the whole machine, whoever runs it: an exclusive flock on a
// lock file in the machine's shared lock folder (sticky, writable by every user). The file is
// opened read-only, never through a link, and must be a regular file; it is created 0644 so
// that every user can open it and be refused by the lock. A lock file that another user holds,
// or one the caller may not open, means that an instance runs.
//
//   auto held = acquire_single_instance("/run/lock/ZV-AppHost.lock");
//   if (!held) fail(held.error());               // the system's error
//   if (!*held) refuse();                        // another instance runs
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

inline constexpr std::string_view kAppHostLockPath = "/run/lock/ZV-AppHost.lock";

// Held while it lives (or until the process ends).
struct SingleInstance {
  UniqueFd fd;
};

// The lock, or none when another instance holds it; an error when the file cannot be used.
std::expected<std::optional<SingleInstance>, std::error_code> acquire_single_instance(
    const std::filesystem::path& lock_path);

}  // namespace zv::platform
