#pragma once
// Starting the downloaded installer: only the bytes that were verified run.
//
// The file is opened once (no link followed) and read through that descriptor by
// verify_minisign while every chunk it checks is copied into a sealed memory file; that copy
// is what starts (fexecve), so a file changed or swapped on disk meanwhile is never run. The
// installer runs detached (its own session, no parent-death signal, standard streams on
// /dev/null), so it outlives the application, which closes itself for the update.
//
//   auto started = zv::update::launch_installer(target, manifest, key, kInstallerParameters);
//   if (!started) return started.error();               // Size, Hash, Signature, Io, Launch
//   auto waited = zv::update::wait_installer(std::move(*started), std::chrono::seconds(5));
//   // Launch "installer exited with code 2", or Cancelled when the installer's own
//   // elevation prompt was refused (exit 126 or 127); success when it runs on or ended with 0.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zv/platform/child_process.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/update/error.hpp"
#include "zv/update/types.hpp"

namespace zv::update {

// The installer's arguments for an update, separated by blanks.
inline constexpr std::string_view kInstallerParameters = "/P /R /UPDATE";
// The installer's exit codes when its elevation prompt was refused (pkexec's own): dismissed,
// or answered no after authentication (not authorised).
inline constexpr std::uint32_t kInstallerRefusedExit = 126;
inline constexpr std::uint32_t kInstallerNotAuthorizedExit = 127;

// What a successful start yields; wait_installer consumes it.
struct LaunchedInstaller {
  // The installer's path as its open descriptor names it (the file that was verified).
  std::string path;
  // The installer's file, open for reading until wait_installer returns.
  platform::UniqueFd file;
  // The installer's process; absent when the start gave none.
  std::optional<platform::ChildProcess> process;
};

// Verifies the file at `path` against the manifest and the key (verify_minisign) through one
// descriptor and starts the verified copy with `parameters` (split at blanks) as its
// arguments and this process's environment. Errors: Io when the file cannot be opened or is not
// a regular file, the check's own error (nothing starts), Launch when the copy or the start
// fails.
std::expected<LaunchedInstaller, UpdateError> launch_installer(const std::filesystem::path& path,
                                                               const Manifest& manifest,
                                                               const ReleaseKey& key,
                                                               std::string_view parameters);

// Waits for the installer at most `limit` (in whole milliseconds, at most 4294967295). An end
// within it with a nonzero code is Launch "installer exited with code N" (Cancelled for
// kInstallerRefusedExit and kInstallerNotAuthorizedExit); an end with 0, a process still running or
// a failed wait is success. Without a process it waits min(limit, 3 s). The process is let go
// before the file is closed.
std::expected<void, UpdateError> wait_installer(LaunchedInstaller installer,
                                                std::chrono::nanoseconds limit);

}  // namespace zv::update
