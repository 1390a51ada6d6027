// The hand-over folder between the application and its root helper: which folder each side
// chooses from the user's environment, the application making it as the user (never in a name
// another account holds), and the helper reading only from a folder of the invoking user's own
// with mode 0700, the environment taken from the process that asked for the elevation.
#include "corvane/host_admin/admin_temp.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/host_admin/plan.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process; its exit code (0 the body held, 1 it did not, 2+ its own).
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const passwd* nobody() {
  return ::getpwnam("nobody");
}

// The variables set in this process and restored when it goes.
class Env {
 public:
  Env() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~Env() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "TMPDIR", "PKEXEC_UID"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(AdminTempTest, TheRuntimeFolderOnlyWhenItIsTheUsersOwnWithMode0700) {
  const zv::testing::TempDir dir;
  const std::uint32_t me = ::getuid();
  const fs::path good = dir / "run";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const fs::path open = dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const fs::path link = dir / "link";
  fs::create_directory_symlink(good, link);
  const fs::path file = dir / "file";
  zv::testing::write_file(file, "");
  const std::string tmp = "/tmp/corvane-" + std::to_string(me);
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> temp;
    fs::path want;
  };
  const Case cases[] = {
      {good.string(), std::nullopt, good / "corvane"},
      {good.string(), "/var/tmp", good / "corvane"},
      {std::nullopt, std::nullopt, tmp},
      {"", std::nullopt, tmp},
      {"run", std::nullopt, tmp},  // not absolute
      {(dir / "missing").string(), std::nullopt, tmp},
      {open.string(), std::nullopt, tmp},  // others may look in
      {link.string(), std::nullopt, tmp},  // a link, even to a good folder
      {file.string(), std::nullopt, tmp},
      {std::nullopt, dir.path().string(), dir / ("corvane-" + std::to_string(me))},
      {std::nullopt, "relative", tmp},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin_temp_dir(me, {.runtime_dir = c.runtime, .temp_dir = c.temp}), c.want)
        << c.runtime.value_or("(unset)") << " " << c.temp.value_or("(unset)");
  // Another user's folder is no runtime folder of this one's.
  EXPECT_EQ(admin_temp_dir(me + 1, {.runtime_dir = good.string()}),
            fs::path("/tmp/corvane-" + std::to_string(me + 1)));
  EXPECT_EQ(handover_env_of({"HOME=/h", "XDG_RUNTIME_DIR=/r=x", "TMPDIR=", "XDG_RUNTIME_DIRX=/no"}),
            (HandoverEnv{.runtime_dir = "/r=x", .temp_dir = ""}));
}

// The application, as the user, makes the folder where its environment says, and refuses a name
// that another account holds or a link in its place.
TEST(AdminTempTest, TheUserMakesTheFolderAndRefusesOneNotItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* user = nobody();
  if (user == nullptr) GTEST_SKIP() << "no user nobody";
  const zv::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  ::chown(temp.c_str(), user->pw_uid, user->pw_gid);
  const fs::path run = dir / "run";
  fs::create_directory(run);
  ::chown(run.c_str(), user->pw_uid, user->pw_gid);
  ::chmod(run.c_str(), 0700);
  const fs::path in_temp = temp / ("corvane-" + std::to_string(user->pw_uid));

  // As the user: 0 made as wanted, 1 refused, 2 made where it should not be.
  const auto prepare_as_user = [&](std::optional<std::string> runtime, const fs::path& want) {
    return in_child([&] {
      if (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) return 3;
      Env::set("XDG_RUNTIME_DIR", runtime);
      Env::set("TMPDIR", temp.string());
      auto made = prepare_admin_temp_dir();
      if (!made) return 1;
      return *made == want && zv::testing::mode_of(want) == 0700u ? 0 : 2;
    });
  };
  EXPECT_EQ(prepare_as_user(run.string(), run / "corvane"), 0);
  EXPECT_EQ(prepare_as_user(std::nullopt, in_temp), 0) << "no runtime folder: the temporary one";
  // Again, with the folder there and its mode loosened meanwhile: set to 0700 once more.
  ::chmod(in_temp.c_str(), 0755);
  EXPECT_EQ(prepare_as_user(std::nullopt, in_temp), 0);

  // The name held by another account (root here), then a link in its place.
  fs::remove_all(in_temp);
  fs::create_directory(in_temp);
  ::chmod(in_temp.c_str(), 0700);
  EXPECT_EQ(prepare_as_user(std::nullopt, in_temp), 1);
  fs::remove_all(in_temp);
  fs::create_directory_symlink(run, in_temp);
  ::lchown(in_temp.c_str(), user->pw_uid, user->pw_gid);
  EXPECT_EQ(prepare_as_user(std::nullopt, in_temp), 1);
}

// The root helper reads the user's plan from the folder the user's environment names, and only
// while that folder is the user's own with mode 0700.
TEST(AdminTempTest, TheHelperReadsOnlyFromAFolderOfTheInvokingUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper's side runs as root";
  const passwd* user = nobody();
  if (user == nullptr) GTEST_SKIP() << "no user nobody";
  Env env;
  const zv::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path run = dir / "run";
  fs::create_directory(run);
  ::chown(run.c_str(), user->pw_uid, user->pw_gid);
  ::chmod(run.c_str(), 0700);

  // The user writes the plan as the application does.
  ASSERT_EQ(in_child([&] {
              if (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) return 3;
              Env::set("XDG_RUNTIME_DIR", run.string());
              ConfigPlan plan;
              plan.set["video.fps"] = 30;
              return write_host_plan(plan) ? 0 : 1;
            }),
            0);

  // The helper, started by a root program (this test) that gives it the user's variables.
  Env::set("PKEXEC_UID", std::to_string(user->pw_uid));
  Env::set("XDG_RUNTIME_DIR", run.string());
  EXPECT_EQ(invoking_uid(), user->pw_uid);
  const fs::path folder = run / "corvane";
  ASSERT_EQ(checked_admin_temp_dir(), folder);
  EXPECT_EQ(plan_file_path(), folder / kPlanFileName);
  const auto text = read_plan_text(*checked_admin_temp_dir() / kPlanFileName);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(parse_plan(*text), (CheckedPlan{{{"video.fps", 30}}, {}}));

  const auto refused = std::unexpected(
      folder.string() + ": " +
      zv::platform::os_error_text(std::make_error_code(std::errc::permission_denied)));
  // Loosened, then another owner's, then swapped for a link to a good folder.
  ::chmod(folder.c_str(), 0750);
  EXPECT_EQ(checked_admin_temp_dir(), refused);
  ::chmod(folder.c_str(), 0700);
  ::chown(folder.c_str(), 0, 0);
  EXPECT_EQ(checked_admin_temp_dir(), refused);
  ::chown(folder.c_str(), user->pw_uid, user->pw_gid);
  fs::rename(folder, run / "elsewhere");
  fs::create_directory_symlink(run / "elsewhere", folder);
  EXPECT_EQ(checked_admin_temp_dir(), refused);
  fs::remove(folder);
  EXPECT_FALSE(checked_admin_temp_dir()) << "a folder that is not there";
}

// Under pkexec the helper's environment is pkexec's own: the variables come from the process
// that ran pkexec, the helper's parent, when it runs as the invoking user; from the helper's
// own environment when the parent is someone else (a root program that started it).
TEST(AdminTempTest, TheVariablesComeFromTheParentWhenItIsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* user = nobody();
  if (user == nullptr) GTEST_SKIP() << "no user nobody";
  // What a forked process shows in /proc as its start: this process's own start.
  std::vector<std::string> started;
  {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
      if (!entry.empty()) started.push_back(entry);
  }
  const HandoverEnv parents = handover_env_of(started);
  const HandoverEnv own{.runtime_dir = "/own/run", .temp_dir = "/own/tmp"};
  ASSERT_NE(parents, own);
  // 0 the helper took the parent's, 1 its own, 2 neither.
  const auto helper = [&] {
    Env::set("PKEXEC_UID", std::to_string(user->pw_uid));
    Env::set("XDG_RUNTIME_DIR", *own.runtime_dir);
    Env::set("TMPDIR", *own.temp_dir);
    const HandoverEnv got = invoking_handover_env();
    return got == parents ? 0 : got == own ? 1 : 2;
  };
  // The parent as pkexec's caller is: really the user (its saved root lets it start the helper).
  const int as_users_child = in_child([&] {
    if (::setresuid(user->pw_uid, 0, 0) != 0) return 3;
    return in_child([&] { return ::setresuid(0, 0, 0) == 0 ? helper() : 3; });
  });
  EXPECT_EQ(as_users_child, 0);
  EXPECT_EQ(in_child(helper), 1) << "a parent of root's";
}

}  // namespace
}  // namespace corvane::host_admin
