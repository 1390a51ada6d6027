#pragma once
// A child process with a small disk of its own: the child gets a private mount namespace with
// a tmpfs of the given size at `folder`, runs `body` there and exits with its result, so a
// test can fill a disk without touching the machine's.
//
//   auto r = zv::testing::run_with_tmpfs(dir / "mnt", 96 << 20, [&] { return check(); });
//   if (r.skipped) GTEST_SKIP() << r.why;
//   EXPECT_EQ(r.status, 0);
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zv::testing {

struct TmpfsRun {
  bool skipped = false;  // no private mount namespace here (not root, or refused)
  std::string why;
  int status = -1;  // the body's result (0: passed)
};

// Status values 90 and above are the helper's own (the namespace or the mount failed).
inline TmpfsRun run_with_tmpfs(const std::filesystem::path& folder, std::uint64_t bytes,
                               const std::function<int()>& body) {
  TmpfsRun r;
  if (::geteuid() != 0) {
    r.skipped = true;
    r.why = "a private tmpfs needs root";
    return r;
  }
  std::filesystem::create_directories(folder);
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.skipped = true;
    r.why = "fork failed";
    return r;
  }
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(92);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    r.status = -1;
    return r;
  }
  r.status = WEXITSTATUS(status);
  if (r.status >= 90) {
    r.skipped = true;
    r.why = "no private mount namespace here (" + std::to_string(r.status) + ")";
  }
  return r;
}

}  // namespace zv::testing
