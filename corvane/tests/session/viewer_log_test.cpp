#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/session/viewer_log.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::session {
namespace {

namespace fs = std::filesystem;

// 2025-03-09 07:05:03.900 UTC.
constexpr FileTime kLaunch = 133859775039000000;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ViewerLog, TimesOfAFileTime) {
  EXPECT_EQ(viewer_log_times(kLaunch).stamp, "20250309-070503") << "the milliseconds play no part";
  EXPECT_EQ(viewer_log_times(133859775030420000).line_time, "2025-03-09T07:05:03.042Z");
  EXPECT_EQ(viewer_log_times(133859775030429999).line_time, "2025-03-09T07:05:03.042Z");
  EXPECT_EQ(viewer_log_times(0).stamp, "19700101-000000") << "before 1970";
  EXPECT_EQ(viewer_log_times(116444736000000000 - 1).line_time, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(viewer_log_times(116444736000000000).line_time, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(viewer_log_times(125911584000000000).stamp, "20000101-000000");  // a leap century
  EXPECT_EQ(viewer_log_times(125962560000000000).stamp, "20000229-000000");
  const FileTime now = file_time_now();
  EXPECT_GT(now, kLaunch);
}

TEST(ViewerLog, ALogAndItsCsvFolderPerLaunchSecond) {
  zv::testing::TempDir dir;
  const fs::path folder = dir / "a" / "client-logs";
  auto first = open_viewer_log(folder, kLaunch);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->log_path, folder / "zv-client-20250309-070503.log");
  EXPECT_EQ(first->csv_path, folder / "csv-20250309-070503");
  EXPECT_TRUE(fs::is_directory(first->csv_path));
  auto again = open_viewer_log(folder, kLaunch + 500'0000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->log_path.filename(), "zv-client-20250309-070504.log") << "the same second again";
  // A CSV folder left behind moves the stamp on too.
  fs::create_directory(folder / "csv-20250309-070505");
  auto third = open_viewer_log(folder, kLaunch);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->log_path.filename(), "zv-client-20250309-070506.log");

  ViewerLogState state;
  state.file = std::move(first->file);
  ASSERT_TRUE(append_viewer_log_line(state, 'O', "hello", 133859775030420000));
  ASSERT_TRUE(append_viewer_log_line(state, 'E', "x  \t", 133859775030420000));
  EXPECT_EQ(zv::testing::read_file(first->log_path),
            "O 2025-03-09T07:05:03.042Z hello\nE 2025-03-09T07:05:03.042Z x  \t\n");
}

TEST(ViewerLog, OldLogsArePrunedToNineteenBesideTheNewOne) {
  zv::testing::TempDir dir;
  const fs::path folder = dir.path();
  for (int i = 0; i < 25; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "zv-client-20240101-0000%02d.log", i);
    zv::testing::write_file(folder / name, "old");
  }
  for (const char* other : {"keep.LOG", "keep.txt", ".log", "csv-20240101-000000"})
    zv::testing::write_file(folder / other, "x");
  fs::create_directory(folder / "x.log");
  fs::create_symlink(folder / "nowhere", folder / "dangling.log");
  auto opened = open_viewer_log(folder, kLaunch);
  ASSERT_TRUE(opened);
  const auto names = names_in(folder);
  const auto logs = std::count_if(names.begin(), names.end(),
                                  [](const std::string& n) { return n.starts_with("zv-client-"); });
  EXPECT_EQ(logs, 20) << "19 and the new one";
  EXPECT_FALSE(fs::exists(folder / "zv-client-20240101-000005.log")) << "the oldest went first";
  EXPECT_TRUE(fs::exists(folder / "zv-client-20240101-000006.log"));
  for (const char* other :
       {"keep.LOG", "keep.txt", ".log", "csv-20240101-000000", "x.log", "dangling.log"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / other))) << other << " is no old log";

  // Nineteen old ones: all stay.
  zv::testing::TempDir few;
  for (int i = 0; i < 19; ++i)
    zv::testing::write_file(few / ("zv-client-2024010" + std::to_string(i % 9 + 1) + "-0000" +
                                   std::to_string(10 + i) + ".log"),
                            "old");
  ASSERT_TRUE(open_viewer_log(few.path(), kLaunch));
  EXPECT_EQ(names_in(few.path()).size(), 21u) << "19 old, the new log and its CSV folder";
}

TEST(ViewerLog, AnOldLogThatWillNotGoCostsOnlyItself) {
  zv::testing::TempDir dir;
  for (int i = 0; i < 22; ++i)
    zv::testing::write_file(dir / ("zv-client-20240101-0000" + std::to_string(10 + i) + ".log"),
                            "old");
  std::vector<std::string> tried;
  const RemoveLog stuck_first = [&](const fs::path& p, std::error_code& ec) {
    tried.push_back(p.filename().string());
    if (tried.size() == 1) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return false;
    }
    return fs::remove(p, ec);
  };
  auto opened = open_viewer_log(dir.path(), kLaunch, stuck_first);
  ASSERT_TRUE(opened) << "the launch keeps its log";
  EXPECT_EQ(tried, (std::vector<std::string>{"zv-client-20240101-000010.log",
                                             "zv-client-20240101-000011.log",
                                             "zv-client-20240101-000012.log"}));
  EXPECT_TRUE(fs::exists(dir / "zv-client-20240101-000010.log"));
  EXPECT_FALSE(fs::exists(dir / "zv-client-20240101-000012.log")) << "the next ones still go";
}

TEST(ViewerLog, AFolderThatCannotBeMadeAndAFullDisk) {
  zv::testing::TempDir dir;
  zv::testing::write_file(dir / "file", "x");
  const auto made = open_viewer_log(dir / "file" / "client-logs", kLaunch);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::errc::not_a_directory);

  ViewerLogState state;
  state.file.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(state.file);
  const auto failed = append_viewer_log_line(state, 'O', "line", kLaunch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_space_on_device);
  EXPECT_FALSE(state.file) << "closed for good";
  EXPECT_TRUE(append_viewer_log_line(state, 'O', "later", kLaunch)) << "nothing to write to";
}

}  // namespace
}  // namespace corvane::session
