// The machine-wide single-instance lock: one holder, whoever asks (another user too), the
// file readable by all, the lock gone with its holder, and no link or folder used in its place.
#include "zv/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, OneHolderPerMachineWhoeverAsks) {
  zv::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const fs::path lock = dir.path() / "ZV-AppHost.lock";
  auto first = acquire_single_instance(lock);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A second holder, in this process or another user's.
  auto second = acquire_single_instance(lock);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  if (::geteuid() == 0) {
    if (const passwd* nobody = ::getpwnam("nobody")) {
      ::chmod(dir.path().parent_path().c_str(), 0755);
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        auto other = acquire_single_instance(lock);
        ::_exit(!other ? 2 : (*other ? 1 : 0));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "another user meets the lock too";
    }
  }
  first->reset();
  auto again = acquire_single_instance(lock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "the lock ends with its holder";

  // A link or a folder in its place is not used.
  const fs::path link = dir.path() / "link.lock";
  fs::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_FALSE(acquire_single_instance(link));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  fs::create_directory(dir.path() / "dir.lock");
  EXPECT_FALSE(acquire_single_instance(dir.path() / "dir.lock"));
}

}  // namespace
}  // namespace zv::platform
