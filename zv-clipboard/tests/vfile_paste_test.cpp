// The paste folders of the peer's files on a real file system: the start-up sweep removes
// only what a run that has ended left, and a new folder never takes a name another process of
// the same user holds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zv/clipboard/vfile_paste.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::clipboard {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
std::uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

void mark(const fs::path& folder, std::uint64_t pid, std::uint64_t start) {
  zv::testing::write_file(paste_owner_marker(folder),
                          std::to_string(pid) + " " + std::to_string(start) + "\n");
}

struct PasteRoot : ::testing::Test {
  zv::testing::TempDir dir;
  fs::path root;
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0700);
    root = dir.path() / "zv" / "clip";
    fs::create_directories(root);
  }
};

TEST_F(PasteRoot, TheSweepRemovesOnlyFoldersOfRunsThatEnded) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto my_start = platform::process_start_time(me);
  ASSERT_TRUE(my_start);
  struct Case {
    std::string name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> owner;  // none: no marker
    bool kept;
  } cases[] = {
      {"5-1", std::pair<std::uint64_t, std::uint64_t>{ended_pid(), 12345}, false},
      // The same id, started at another time: a process that reused the id.
      {"6-1", std::pair<std::uint64_t, std::uint64_t>{me, *my_start + 1}, false},
      {"7-1", std::pair<std::uint64_t, std::uint64_t>{me, *my_start}, true},  // another session
      {"8-1", std::nullopt, true},                                            // not ours to judge
  };
  for (const auto& c : cases) {
    fs::create_directories(root / c.name / "inside");
    zv::testing::write_file(root / c.name / "inside" / "f", "x");
    if (c.owner) mark(root / c.name, c.owner->first, c.owner->second);
  }
  zv::testing::write_file(root / "x", "canary");
  // A marker whose folder never came, of a run that ended.
  mark(root / "9-1", ended_pid(), 1);

  ASSERT_TRUE(prepare_clip_root(root));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(root / c.name / "inside" / "f"), c.kept);
    if (c.owner) {
      EXPECT_EQ(fs::exists(paste_owner_marker(root / c.name)), c.kept);
    }
  }
  EXPECT_EQ(zv::testing::read_file(root / "x"), "canary");
  EXPECT_FALSE(fs::exists(paste_owner_marker(root / "9-1")));
}

TEST_F(PasteRoot, ANewFolderSkipsTheNamesAnotherProcessHolds) {
  ASSERT_TRUE(prepare_clip_root(root));
  const auto first = claim_paste_folder(root, 9);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_TRUE(fs::exists(paste_owner_marker(*first)));
  struct stat st {};
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The next two names are another process's (a marker, or a folder it has made).
  const std::string stem = first->filename().string();
  const auto n = std::stoull(stem.substr(stem.find('-') + 1));
  const fs::path taken_marker = root / ("9-" + std::to_string(n + 1));
  const fs::path taken_folder = root / ("9-" + std::to_string(n + 2));
  mark(taken_marker, 1, 1);
  fs::create_directories(taken_folder);
  const auto next = claim_paste_folder(root, 9);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename().string(), "9-" + std::to_string(n + 3));
  EXPECT_EQ(zv::testing::read_file(paste_owner_marker(taken_marker)), "1 1\n");
  EXPECT_FALSE(fs::exists(paste_owner_marker(taken_folder))) << "its failed claim was undone";
  // Removing a folder takes its marker along.
  remove_paste_folder(*next);
  EXPECT_FALSE(fs::exists(*next));
  EXPECT_FALSE(fs::exists(paste_owner_marker(*next)));
}

}  // namespace
}  // namespace zv::clipboard
