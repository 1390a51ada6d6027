#include "corvane/host_admin/checked_file.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "corvane/host_admin/admin_temp.hpp"
#include "corvane/host_admin/plan.hpp"
#include "dialog_words.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin {
namespace {

namespace fs = std::filesystem;
using zv::testing::write_file;

using testing::dialog;

TEST(CheckedFileTest, RefusesLinksOddFilesAndOversizedOnes) {
  zv::testing::TempDir dir;
  const std::string what = "plan";
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "plan.json", "{}");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "real" / "plan.json", dir / "plan-link.json");
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  write_file(dir / "max.json", std::string(kPlanMaxBytes, 'a'));
  write_file(dir / "over.json", std::string(kPlanMaxBytes + 1, 'a'));

  EXPECT_EQ(read_checked_file(dir / "real" / "plan.json", kPlanMaxBytes, what), "{}");
  EXPECT_EQ(read_checked_file(dir / "max.json", kPlanMaxBytes, what)->size(), kPlanMaxBytes);

  struct Case {
    fs::path path;
    std::string want;
  } const cases[] = {
      {dir / "plan-link.json", dialog("admin.win.is_reparse", {{"what", what}})},
      {dir / "link" / "plan.json",
       dialog("admin.win.reparse_in_path", {{"what", what}, {"path", (dir / "link").string()}})},
      {dir / "folder.json", dialog("admin.win.is_dir", {{"what", what}})},
      // A pipe is judged without waiting for a writer.
      {dir / "fifo.json", dialog("admin.win.not_disk_file", {{"what", what}})},
      {dir / "over.json", dialog("admin.win.too_big", {{"what", what}, {"max", 65536}})},
      {dir / "missing.json",
       dialog("admin.win.open_failed", {{"what", what},
                                        {"path", (dir / "missing.json").string()},
                                        {"detail", "No such file or directory (os error 2)"}})},
      // A folder on the way that is missing is no link: the file is simply not found.
      {dir / "no-folder" / "plan.json",
       dialog("admin.win.open_failed", {{"what", what},
                                        {"path", (dir / "no-folder" / "plan.json").string()},
                                        {"detail", "No such file or directory (os error 2)"}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_checked_file(c.path, kPlanMaxBytes, what), std::unexpected(c.want)) << c.path;

  EXPECT_EQ(has_reparse_attribute(dir / "plan-link.json"), true);
  EXPECT_EQ(has_reparse_attribute(dir / "real"), false);
  const auto gone = has_reparse_attribute(dir / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "lstat(" + (dir / "missing").string() + "): No such file or directory (os error 2)");
}

TEST(CheckedFileTest, ThePlanMustBeUtf8AndTheDecodersWordingSaysWhere) {
  zv::testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::string detail;
  } const cases[] = {
      {"{\"a\":\"\xFF\"}", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"{}\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    write_file(dir / "plan.json", c.bytes);
    EXPECT_EQ(read_plan_text(dir / "plan.json"),
              std::unexpected(dialog("admin.win.plan_read", {{"detail", c.detail}})))
        << c.detail;
  }
}

// The application, as the session's user, writes the plan in its own run folder; the helper
// (root, started through the elevation prompt) finds it through PKEXEC_UID.
TEST(CheckedFileTest, ThePlanOfTheInvokingUserIsReadByRootThroughPkexecUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper's side runs as root";
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const fs::path run_dir = fs::path("/run/user") / std::to_string(uid);
  // Made as logind makes it; left in place when it was there already.
  const bool made = !fs::exists(run_dir);
  fs::create_directories(run_dir);
  ASSERT_EQ(::chown(run_dir.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(run_dir.c_str(), 0700), 0);
  std::error_code ec;
  fs::remove_all(run_dir / "corvane", ec);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ConfigPlan plan;
    plan.set["video.fps"] = 30;
    ::_exit(write_host_plan(plan) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the user could not write the plan";
  EXPECT_EQ(zv::testing::mode_of(run_dir / "corvane"), 0700u);

  ::setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1);
  EXPECT_EQ(invoking_uid(), uid);
  EXPECT_EQ(plan_file_path(), run_dir / "corvane" / "corvane-host-plan.json");
  const auto text = read_plan_text(plan_file_path());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(parse_plan(*text), (CheckedPlan{{{"video.fps", 30}}, {}}));

  // The user swaps the shared folder for a link: refused before the file is opened.
  fs::rename(run_dir / "corvane", run_dir / "elsewhere");
  fs::create_directory_symlink(run_dir / "elsewhere", run_dir / "corvane");
  EXPECT_EQ(read_plan_text(plan_file_path()),
            std::unexpected(
                dialog("admin.win.reparse_in_path", {{"what", dialog("admin.what.plan", {})},
                                                     {"path", (run_dir / "corvane").string()}})));

  // Without the variable the helper looks in root's own folder (which other tests running as
  // root may use at the same time, so only the path is checked here).
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(invoking_uid(), 0u);
  EXPECT_EQ(plan_file_path(), fs::path("/run/user/0/corvane") / "corvane-host-plan.json");

  fs::remove_all(run_dir / "corvane", ec);
  fs::remove_all(run_dir / "elsewhere", ec);
  if (made) fs::remove_all(run_dir, ec);
}

}  // namespace
}  // namespace corvane::host_admin
