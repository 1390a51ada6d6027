// The data-directory guard's "logs" and "runs" trees: links moved aside under quarantine names
// (never followed, never deleted), folders made root's and owner-only down to their depth
// limit, files left as they are, and folders the service may not change moved aside.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dir_guard/dir_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::mode_of;

constexpr uid_t kOther = 4242;

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The entries of `folder` whose names start with "<name>.quarantine-".
std::vector<fs::path> quarantined_as(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(name + ".quarantine-")) out.push_back(e.path());
  return out;
}

bool reported(const DirGuardReport& r, const fs::path& from, const fs::path& to) {
  return std::ranges::find(r.quarantined, std::pair{from, to}) != r.quarantined.end();
}

TEST(DataDirScan, AFreshDataDirGetsLogsButNoRuns) {
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "a" / "zv";
  auto report = secure_service_data_dir(data);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->created);
  EXPECT_TRUE(report->quarantined.empty());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "logs")));
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "runs")));
}

// One tree planted with what an attacker or an old install may leave; each entry's fate after
// one run of the guard.
TEST(DataDirScan, EntriesOfLogsAndRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting entries of another owner needs root";
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "zv";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere / "sub");
  zv::testing::write_file(elsewhere / "target.log", "theirs");
  ::chmod(elsewhere.c_str(), 0755);
  ::chmod((elsewhere / "target.log").c_str(), 0644);
  fs::create_directory(data);

  enum class Make { Dir, File, LinkToDir, LinkToFile, Dangling };
  enum class Fate {
    Secured,      // a real folder, root's, 0700
    Untouched,    // owner and mode as made
    Quarantined,  // moved to a quarantine name beside it, still a link
    Absent,       // not made by the guard
  };
  struct Entry {
    const char* rel;
    Make make;
    unsigned mode;
    uid_t owner;
    Fate fate;
  };
  // Depth: "logs" is 1; "d9" is at depth 9, secured but not listed, so "d10" is untouched.
  const std::string deep = "logs/d2/d3/d4/d5/d6/d7/d8";
  const std::vector<Entry> entries = {
      {"logs", Make::Dir, 0777, kOther, Fate::Secured},
      {"logs/a", Make::Dir, 0777, kOther, Fate::Secured},
      {"logs/a/zv-service.log", Make::File, 0644, kOther, Fate::Untouched},
      {"logs/a/b", Make::Dir, 0755, 0, Fate::Secured},
      {"logs/a/b/c", Make::LinkToDir, 0, 0, Fate::Quarantined},
      {"logs/next.log", Make::LinkToFile, 0, 0, Fate::Quarantined},
      {"logs/gone", Make::Dangling, 0, 0, Fate::Quarantined},
      {"logs/x.quarantine-5", Make::Dir, 0777, kOther, Fate::Untouched},
      {"logs/x.quarantine-5/inner", Make::Dir, 0777, kOther, Fate::Untouched},
      {"logs/old.quarantine-7", Make::LinkToDir, 0, 0, Fate::Untouched},
      {"logs/d2", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4/d5", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4/d5/d6", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4/d5/d6/d7", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4/d5/d6/d7/d8", Make::Dir, 0777, 0, Fate::Secured},
      {"logs/d2/d3/d4/d5/d6/d7/d8/d9", Make::Dir, 0777, kOther, Fate::Secured},
      {"logs/d2/d3/d4/d5/d6/d7/d8/d9/d10", Make::Dir, 0777, kOther, Fate::Untouched},
      {"logs/d2/d3/d4/d5/d6/d7/d8/d9/link", Make::LinkToDir, 0, 0, Fate::Untouched},
      {"runs", Make::LinkToDir, 0, 0, Fate::Quarantined},
      {"notes.txt", Make::File, 0644, kOther, Fate::Untouched},
      {"cache", Make::Dir, 0777, kOther, Fate::Untouched},
  };
  for (const Entry& e : entries) {
    const fs::path p = data / e.rel;
    switch (e.make) {
      case Make::Dir:
        fs::create_directory(p);
        break;
      case Make::File:
        zv::testing::write_file(p, "x");
        break;
      case Make::LinkToDir:
        fs::create_directory_symlink(elsewhere, p);
        break;
      case Make::LinkToFile:
        fs::create_symlink(elsewhere / "target.log", p);
        break;
      case Make::Dangling:
        fs::create_symlink(tmp / "nothing-here", p);
        break;
    }
    if (e.make == Make::Dir || e.make == Make::File) {
      ASSERT_EQ(::chown(p.c_str(), e.owner, e.owner), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), e.mode), 0) << p;
    }
  }

  auto report = secure_service_data_dir(data);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_FALSE(report->created);

  std::vector<fs::path> foreign;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.rel);
    const fs::path p = data / e.rel;
    switch (e.fate) {
      case Fate::Secured: {
        const struct stat st = lstat_of(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        if (e.owner != 0) foreign.push_back(p);
        break;
      }
      case Fate::Untouched: {
        const struct stat st = lstat_of(p);
        if (e.make == Make::Dir || e.make == Make::File) {
          EXPECT_EQ(st.st_mode & 07777, e.mode);
          EXPECT_EQ(st.st_uid, e.owner);
        } else {
          EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        break;
      }
      case Fate::Quarantined: {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
        const auto moved = quarantined_as(p.parent_path(), p.filename().string());
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(moved[0])));
        EXPECT_TRUE(reported(*report, p, moved[0]));
        break;
      }
      case Fate::Absent:
        break;
    }
  }
  EXPECT_EQ(report->quarantined.size(), 4u);
  // Folders whose owner was reset, in the order met: the subtree is walked depth first in
  // listing order, so only the set is fixed.
  auto reset = report->owner_reset;
  std::ranges::sort(reset);
  std::ranges::sort(foreign);
  EXPECT_EQ(reset, foreign);
  // "runs" was a link: moved aside and not made afresh.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "runs")));
  // Nothing reached through a link was changed.
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(elsewhere / "target.log"), 0644u);
  EXPECT_EQ(zv::testing::read_file(elsewhere / "target.log"), "theirs");
  EXPECT_TRUE(fs::is_directory(elsewhere / "sub"));

  // A second run finds nothing more to do: quarantine names are skipped.
  auto again = secure_service_data_dir(data);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->quarantined.empty());
  EXPECT_TRUE(again->owner_reset.empty());
}

// A link named "logs" is moved aside and a real "logs" made in its place; the entries that
// refuse the guard instead of being moved.
TEST(DataDirScan, LogsAsALinkOrAFile) {
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "zv";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere / "inner");
  fs::create_directory_symlink(elsewhere, data / "logs");
  auto report = secure_service_data_dir(data);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->quarantined.size(), 1u);
  EXPECT_EQ(report->quarantined[0].first, data / "logs");
  EXPECT_TRUE(report->quarantined[0].second.filename().string().starts_with("logs.quarantine-"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(report->quarantined[0].second)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "logs")));
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_NE(mode_of(elsewhere), 0700u);
  EXPECT_NE(mode_of(elsewhere / "inner"), 0700u);

  struct Case {
    const char* what;
    const char* name;
    bool file;  // a regular file, else a link to `elsewhere`
    std::string error;
  };
  const Case cases[] = {
      {"a file named logs", "logs", true, (data / "logs").string() + ": не каталог"},
      {"a file named runs", "runs", true, (data / "runs").string() + ": не каталог"},
      {"config.toml a link", "config.toml", false,
       (data / "config.toml").string() + ": reparse point (junction/symlink)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zv::testing::TempDir own;
    const fs::path d = own / "zv";
    fs::create_directories(d);
    const fs::path p = d / c.name;
    if (c.file)
      zv::testing::write_file(p, "x");
    else
      fs::create_symlink(elsewhere, p);
    auto r = secure_service_data_dir(d);
    ASSERT_FALSE(r.has_value());
    std::string want = c.error;
    want.replace(0, data.string().size(), d.string());
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    // Refused, not moved.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
    EXPECT_TRUE(quarantined_as(d, c.name).empty());
  }
}

TEST(DataDirScan, QuarantineNamesCountUpWithinOneSecond) {
  zv::testing::TempDir tmp;
  const auto at = std::chrono::system_clock::time_point(1'700'000'000s + 900ms);
  DirGuardReport report;
  const fs::path link = tmp / "c";
  for (const char* want :
       {"c.quarantine-1700000000", "c.quarantine-1700000000-1", "c.quarantine-1700000000-2"}) {
    fs::create_symlink(tmp / "nowhere", link);
    ASSERT_TRUE(quarantine_path(link, report, at).has_value());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / want))) << want;
  }
  ASSERT_EQ(report.quarantined.size(), 3u);
  EXPECT_EQ(report.quarantined[2], std::pair(link, tmp / "c.quarantine-1700000000-2"));

  // The entry is gone meanwhile: the move fails with its path and call.
  auto failed = quarantine_path(link, report, at);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with(link.string() + ": rename(quarantine): "))
      << failed.error().message();
  EXPECT_EQ(report.quarantined.size(), 3u);

  EXPECT_EQ(quarantine_seconds(std::chrono::system_clock::time_point(-5s)), 0u);
  EXPECT_EQ(quarantine_seconds(std::chrono::system_clock::time_point(1500ms)), 1u);
}

// Run as another user, the guard may not change folders of root's inside its trees: each is
// moved aside and the guard succeeds ("logs" itself is then made afresh).
TEST(DataDirScan, FoldersTheGuardMayNotChangeAreMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  zv::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path data = tmp / "zv";
  fs::create_directories(data / "logs");
  fs::create_directories(data / "runs" / "locked");
  for (const fs::path& p : {data, data / "runs"}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  for (const fs::path& p : {data / "logs", data / "runs" / "locked"})
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0)
      ::_exit(10);
    auto r = secure_service_data_dir(data);
    if (!r) ::_exit(11);
    if (r->quarantined.size() != 2) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(quarantined_as(data, "logs").size(), 1u);
  EXPECT_EQ(quarantined_as(data / "runs", "locked").size(), 1u);
  EXPECT_FALSE(fs::exists(data / "runs" / "locked"));
  const struct stat logs = lstat_of(data / "logs");
  EXPECT_TRUE(S_ISDIR(logs.st_mode));
  EXPECT_EQ(logs.st_uid, kOther) << "made afresh by the guard's user";
}

}  // namespace
}  // namespace zv::host
