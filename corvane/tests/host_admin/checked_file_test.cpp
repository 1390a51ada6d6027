/*
 * Drives read_checked_file and read_plan_text against real files in a temporary folder. The first
 * test makes one entry for each way a path can be refused and compares the full dialog text of the
 * refusal, so both the check that fires and its wording are pinned. The second writes broken UTF-8
 * as a plan and expects the message to carry the decoder's position.
 */
#include "corvane/host_admin/checked_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
  // The limit is inclusive: kPlanMaxBytes bytes are read whole, one more is refused. The text
  // expected for over.json spells the limit as 65536, so a change of the constant has to change
  // that number too.
  write_file(dir / "max.json", std::string(kPlanMaxBytes, 'a'));
  write_file(dir / "over.json", std::string(kPlanMaxBytes + 1, 'a'));

  // Read by its real path the file is accepted, so the refusals of plan-link.json and
  // link/plan.json come from the links on the way and not from the file they lead to.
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
}

TEST(CheckedFileTest, ThePlanMustBeUtf8AndTheDecodersWordingSaysWhere) {
  zv::testing::TempDir dir;
  // The index counts the bytes before the bad sequence: six stand before FF in the first case. In
  // the second, E2 82 lacks its third byte and x follows, hence 2 bytes from index 2. Text that
  // ends inside a character, as after F0 9F 98, is reported as incomplete and without a length.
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
}  // namespace
}  // namespace corvane::host_admin
