#pragma once
// The app-mode host takes one lock for the whole machine, so that a user runs one at a time; a
// build the tests drive takes the lock file that ZV_TEST_APP_HOST_LOCK names instead. The tests
// give their hosts a lock in a folder of their own: their hosts then run beside a user's
// app-mode host (or another run's tests), and two hosts of one test still meet the same lock.
//
//   opt.env.push_back(zv::testing::app_host_lock_env(dir.path()));
//
// A test that runs the service on the machine's own /run/zv would end a user's app-mode host
// (it watches the service there): it asks machine_app_host() first and skips while one runs.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zv::testing {

inline constexpr const char* kAppHostLockVariable = "ZV_TEST_APP_HOST_LOCK";
inline constexpr const char* kMachineAppHostLock = "/run/lock/ZV-AppHost.lock";

// "ZV_TEST_APP_HOST_LOCK=<dir>/app-host.lock".
inline std::string app_host_lock_env(const std::filesystem::path& dir) {
  return std::string(kAppHostLockVariable) + "=" + (dir / "app-host.lock").string();
}

// The process that holds the flock on `lock` (the machine's app-host lock), found in the
// kernel's table of locks without touching the file's lock; none when nobody holds it.
inline std::optional<pid_t> flock_holder(const std::filesystem::path& lock = kMachineAppHostLock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:123 0 EOF": the holder, then major:minor:inode in
  // the kernel's spelling; a line "1: -> FLOCK …" is a request waiting for it.
  const std::string file =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string ordinal, kind, advisory, access, pid, which;
    if (!(in >> ordinal >> kind >> advisory >> access >> pid >> which)) continue;
    if (kind == "FLOCK" && which == file) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

}  // namespace zv::testing
