// Data folders and secret file replacement on a real file system.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "files.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/shared.hpp"

namespace zv::identity {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::read_file;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  // lstat reports on a link itself, not on its target. The failure value has bits outside 07777,
  // so it never equals a real mode.
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// Must match the name the writer gives its temporary file. The writer runs in this same process,
// so the pid agrees.
std::string temp_name(const std::string& target_name) {
  return target_name + ".tmp-" + std::to_string(::getpid());
}

TEST(DataDirs, UserFolderFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> zv_data_dir, xdg, home;
    std::optional<fs::path> want;
  };
  // The rows go down the order of precedence: the override, then XDG_DATA_HOME with zv added, then
  // HOME with .local/share/zv added, then no folder at all.
  const std::vector<Case> cases = {
      {"/srv/zv-data", "/x", "/h", fs::path("/srv/zv-data")},  // taken unchanged, nothing appended
      {"", "/x", "/h", fs::path("/x/zv")},                     // empty counts as unset
      {std::nullopt, "/x", "/h", fs::path("/x/zv")},
      {std::nullopt, "", "/h", fs::path("/h/.local/share/zv")},
      {std::nullopt, std::nullopt, "/h", fs::path("/h/.local/share/zv")},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    zv::testing::EnvGuard env;
    // Unset and empty are different states of a variable, so a missing value removes it instead of
    // setting it to an empty string. All three are handled for each row, which keeps the caller's
    // own environment out of the result.
    auto apply = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    apply("ZV_DATA_DIR", c.zv_data_dir);
    apply("XDG_DATA_HOME", c.xdg);
    apply("HOME", c.home);
    EXPECT_EQ(user_data_dir(), c.want)
        << c.zv_data_dir.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(DataDirs, ServiceFolderIgnoresTheOverride) {
  zv::testing::EnvGuard env;
  // The same variable that decides the user folder in the table above must have no effect here.
  env.set("ZV_DATA_DIR", "/elsewhere");
  EXPECT_EQ(service_data_dir(), fs::path("/var/lib/zv"));
}

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask returns the previous mask, which TearDown puts back because the mask belongs to the
    // whole process.
    old_umask_ = ::umask(0);
  }  // the widest umask: nothing narrows the mode for us
  void TearDown() override { ::umask(old_umask_); }
  zv::testing::TempDir dir;
  mode_t old_umask_ = 0;
};

TEST_F(SecretFile, CreatesOwnerOnlyInMissingFolders) {
  const fs::path target = dir / "a" / "b" / "config.toml";
  auto r = write_secret_file(target, bytes_of("pin_hash = \"x\"\n"));
  ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
  EXPECT_TRUE(r->restricted);
  EXPECT_EQ(read_file(target), "pin_hash = \"x\"\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // Counts the folder's entries: exactly one means the target is there and no temporary file was
  // left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(SecretFile, ReplacesAnExistingTargetAndNarrowsItsMode) {
  const fs::path target = dir / "config.toml";
  // The old text is longer on purpose: writing over it without truncation would leave its tail
  // after "new".
  write_file(target, "old content that is longer than the new one");
  // This is mode 0744, so the 0600 below shows that the old file's permissions are not carried
  // over.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto r = write_secret_file(target, bytes_of("new"));
  ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(SecretFile, RemovesALeftoverTemporaryFileFirst) {
  const fs::path target = dir / "config.toml";
  // The name carries this process's own pid, as if an earlier run with the same pid had stopped
  // halfway. The writer has to clear it and still succeed.
  write_file(dir / temp_name("config.toml"), "left by a crashed run");
  auto r = write_secret_file(target, bytes_of("fresh"));
  ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_FALSE(fs::exists(dir / temp_name("config.toml")));
}

TEST_F(SecretFile, ALinkPlantedAtTheTemporaryPathIsNotFollowed) {
  const fs::path target = dir / "config.toml";
  const fs::path victim = dir / "victim";
  write_file(victim, "untouched");
  // Writing through this link would put the secret into victim, and renaming the link would make
  // the target a link. The checks below rule out both.
  fs::create_symlink(victim, dir / temp_name("config.toml"));
  auto r = write_secret_file(target, bytes_of("secret"));
  ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(SecretFile, BareFileNameUsesTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = write_secret_file("bare.toml", bytes_of("x"));
  // The working folder is shared by the whole process, so it is restored before the assertion,
  // which can leave the test early.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.has_value()) << fmt_auth_error(r.error());
  EXPECT_EQ(read_file(dir / "bare.toml"), "x");
  EXPECT_FALSE(fs::exists(dir / temp_name("bare.toml")));
}

// When the rename cannot replace the target, the target keeps its content and no copy
// of the secret stays behind in a temporary file.
TEST_F(SecretFile, FailedRenameKeepsTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "config.toml";
  // A folder at the target path makes the rename fail, since a file cannot replace a folder.
  // Unlike a permission trick, this works for root too.
  fs::create_directory(target);
  write_file(target / "keep", "precious");
  auto r = write_secret_file(target, bytes_of("secret"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AuthErrorKind::Io);
  // The message names the target, not the temporary file, and closes with the bracket of the
  // system error text.
  EXPECT_TRUE(r.error().message.starts_with(target.string() + ": ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(")")) << r.error().message;
  EXPECT_EQ(read_file(target / "keep"), "precious");
  EXPECT_FALSE(fs::exists(dir / temp_name("config.toml")));
}

TEST_F(SecretFile, FolderThatCannotBeMadeIsAnIoErrorNamingIt) {
  // A regular file stands where a folder is needed, so sub cannot be created, even by root. The
  // error names that folder and not the file x below it.
  write_file(dir / "file", "");
  auto r = write_secret_file(dir / "file" / "sub" / "x", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AuthErrorKind::Io);
  EXPECT_TRUE(r.error().message.starts_with((dir / "file" / "sub").string() + ": "))
      << r.error().message;
}

TEST_F(SecretFile, RestrictionNarrowsAndReportsFailures) {
  const fs::path p = dir / "f";
  write_file(p, "");
  fs::permissions(p, fs::perms::all);
  EXPECT_EQ(restrict_file_access(p), AccessRestriction::Restricted());
  EXPECT_EQ(mode_of(p), 0600u);

  auto missing = restrict_file_access(dir / "missing");
  EXPECT_FALSE(missing.restricted);
  EXPECT_EQ(missing.warning, "права доступа 0600 не установлены: " + (dir / "missing").string() +
                                 ": No such file or directory (os error 2)");

  fs::create_symlink(p, dir / "link");
  // Back to 0777, so that a change made through the link would show up as 0600 in the last check.
  fs::permissions(p, fs::perms::all);
  EXPECT_FALSE(restrict_file_access(dir / "link").restricted);  // a link is refused, not followed
  EXPECT_EQ(mode_of(p), 0777u);
}

}  // namespace
}  // namespace zv::identity
