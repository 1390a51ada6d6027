// The application's side of the elevated helper against real children: a stand-in for pkexec
// (named as the tests' builds allow) that records its arguments and ends with the code it is
// told, a program file whose folder decides whether it may be elevated at all, and the files
// handed over (the plan removed after a settings run, the staged library only during its run).
#include "corvane/host_admin/elevated_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/host_admin/admin_temp.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin::elevated_launch_tests {
namespace {

namespace fs = std::filesystem;

// A program folder of root's with a program in it, and the elevation stand-in beside it, which
// writes its arguments (and the size of the staged library, when there is one) to `said`.
//
// The hand-over folder is root's one runtime folder, so the rigs of tests running at once in
// other processes take turns: each holds a lock on a file beside it while it lives.
class ElevationRig {
 public:
  ElevationRig() : turn_(take_turn()), dir_(fs::path("/run")) {
    ::chmod(dir_.path().c_str(), 0755);
    program_ = dir_ / "Corvane";
    zv::testing::write_file(program_, "#!/bin/sh\nexit 0\n");
    ::chmod(program_.c_str(), 0755);
    elevate_ = dir_ / "elevate";
    zv::testing::write_file(
        elevate_,
        "#!/bin/sh\necho \"$@\" > \"$ELEVATE_SAID\"\n"
        "[ -f \"$ELEVATE_STAGED\" ] && wc -c < \"$ELEVATE_STAGED\" >> \"$ELEVATE_SAID\"\n"
        "if [ -n \"$ELEVATE_ACT\" ]; then\n"
        "  echo 'not the line'; echo 'on the error side' >&2; echo 'ZVADMIN acting'\n"
        "  IFS= read -r go; echo \"answered: $go\" >> \"$ELEVATE_SAID\"\n"
        "fi\n"
        "exit \"$ELEVATE_CODE\"\n");
    ::chmod(elevate_.c_str(), 0755);
    ::setenv("ZV_TEST_ELEVATE_WITH", elevate_.c_str(), 1);
    ::setenv("ELEVATE_SAID", said().c_str(), 1);
    ::setenv("ELEVATE_STAGED", staged_codec_path().c_str(), 1);
  }
  // The hand-over folder, in a runtime folder of the user's (made for the test when the
  // machine has none).
  void handover() {
    const fs::path user_run = admin_temp_dir().parent_path();
    if (!fs::exists(user_run)) {
      fs::create_directories(user_run);
      ::chmod(user_run.c_str(), 0700);
      made_ = user_run;
    }
    ASSERT_TRUE(prepare_admin_temp_dir());
  }
  ~ElevationRig() {
    if (!made_.empty()) fs::remove_all(made_);
    for (const char* name :
         {"ZV_TEST_ELEVATE_WITH", "ELEVATE_SAID", "ELEVATE_STAGED", "ELEVATE_CODE", "ELEVATE_ACT"})
      ::unsetenv(name);
    if (turn_ >= 0) ::close(turn_);  // the lock goes with the descriptor
  }
  void answer(int code) { ::setenv("ELEVATE_CODE", std::to_string(code).c_str(), 1); }
  fs::path said() const { return dir_ / "said"; }
  std::string said_text() const {
    return fs::exists(said()) ? zv::testing::read_file(said()) : std::string();
  }
  const fs::path& program() const { return program_; }
  const zv::testing::TempDir& dir() const { return dir_; }

 private:
  static int take_turn() {
    const int fd = ::open("/run/corvane-elevation-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) (void)::flock(fd, LOCK_EX);
    return fd;
  }

  int turn_;
  zv::testing::TempDir dir_;
  fs::path program_;
  fs::path elevate_;
  fs::path made_;
};

// Only a program of root's may be elevated, and only a build the tests drive takes the stand-in.
#define ZV_NEEDS_ROOT()                                \
  if (::geteuid() != 0) GTEST_SKIP() << "run as root"; \
  if (!elevation_stand_in_built()) GTEST_SKIP() << "this build elevates through pkexec alone"

TEST(ElevatedLaunchTest, TheExitCodeComesBackAndARefusedPromptIsCancelled) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  struct Case {
    int code;
    HelperRun want;
  };
  const Case cases[] = {
      {0, {AdminAction::Restart, false, 0}},
      {6, {AdminAction::Restart, false, 6}},
      {20, {AdminAction::Restart, false, 20}},
      {13, {AdminAction::Restart, false, 13}},
      {126, {AdminAction::Restart, true, std::nullopt}},
      {127, {AdminAction::Restart, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    rig.answer(c.code);
    auto run = launch_admin_helper_of(rig.program(), AdminAction::Restart, i18n::Lang::de);
    ASSERT_TRUE(run) << c.code;
    EXPECT_EQ(*run, c.want) << c.code;
    EXPECT_EQ(rig.said_text(), rig.program().string() + " --host-admin restart --lang de\n");
  }
  EXPECT_EQ(helper_run_json({AdminAction::InstallOpenH264, true, std::nullopt}).dump(),
            R"({"action":"install-open-h264","cancelled":true,"exit_code":null})");
  EXPECT_EQ(helper_run_json({AdminAction::ApplySettings, false, 20}).dump(),
            R"({"action":"settings","cancelled":false,"exit_code":20})");
}

// What must come before the helper acts runs when it says so, and it acts after the answer; a
// prompt refused never gets there.
TEST(ElevatedLaunchTest, WhatComesFirstRunsOnlyWhenTheHelperActs) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  rig.answer(0);
  ::setenv("ELEVATE_ACT", "1", 1);
  int before = 0;
  auto run = launch_admin_helper_of(rig.program(), AdminAction::Restart, i18n::Lang::en,
                                    [&] { ++before; });
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (HelperRun{AdminAction::Restart, false, 0}));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(rig.said_text(),
            rig.program().string() + " --host-admin restart --lang en\nanswered: ZVADMIN go\n");

  ::unsetenv("ELEVATE_ACT");
  rig.answer(126);
  run = launch_admin_helper_of(rig.program(), AdminAction::Restart, i18n::Lang::en,
                               [&] { ++before; });
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->cancelled);
  EXPECT_EQ(before, 1) << "a refused prompt leaves it undone";
}

TEST(ElevatedLaunchTest, ThePlanGoesAfterASettingsRunWhateverHappened) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  rig.handover();
  for (const int code : {126, 0, 15}) {
    zv::testing::write_file(plan_file_path(), R"({"version":1,"set":{"video.fps":30}})");
    rig.answer(code);
    ASSERT_TRUE(launch_admin_helper_of(rig.program(), AdminAction::ApplySettings, i18n::Lang::en));
    EXPECT_FALSE(fs::exists(plan_file_path())) << code;
  }
}

TEST(ElevatedLaunchTest, AProgramOthersCouldChangeIsNeverElevated) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  rig.answer(0);
  ::chmod(rig.dir().path().c_str(), 0777);
  auto run = launch_admin_helper_of(rig.program(), AdminAction::Pin, i18n::Lang::en);
  ::chmod(rig.dir().path().c_str(), 0755);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().key_or_text(), "admin.err.unsafe_binary");
  EXPECT_EQ(rig.said_text(), "") << "nothing was started";

  ::setenv("ZV_TEST_ELEVATE_WITH", (rig.dir() / "no-such-program").c_str(), 1);
  auto missing = launch_admin_helper_of(rig.program(), AdminAction::Pin, i18n::Lang::en);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().key_or_text().starts_with("pkexec: "))
      << missing.error().key_or_text();
}

TEST(ElevatedLaunchTest, TheLibraryIsStagedForTheRunOnly) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  rig.answer(0);
  const std::vector<std::uint8_t> library(70000, 0x7f);
  rig.handover();
  zv::testing::write_file(staged_codec_path(), "an older copy");
  auto run = launch_codec_helper_of(rig.program(), AdminAction::InstallOpenH264,
                                    std::span<const std::uint8_t>(library), i18n::Lang::ru);
  ASSERT_TRUE(run) << run.error().key_or_text();
  EXPECT_EQ(rig.said_text(),
            rig.program().string() + " --host-admin install-openh264 --lang ru\n70000\n");
  EXPECT_FALSE(fs::exists(staged_codec_path()));

  // Removal hands nothing over.
  ASSERT_TRUE(launch_codec_helper_of(rig.program(), AdminAction::RemoveOpenH264, std::nullopt,
                                     i18n::Lang::en));
  EXPECT_EQ(rig.said_text(), rig.program().string() + " --host-admin remove-openh264 --lang en\n");

  // A folder where the library goes: the launch fails with that path, and no helper runs.
  fs::remove(rig.said());
  fs::create_directory(staged_codec_path());
  auto blocked = launch_codec_helper_of(rig.program(), AdminAction::InstallOpenH264,
                                        std::span<const std::uint8_t>(library), i18n::Lang::en);
  fs::remove(staged_codec_path());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().key_or_text().starts_with(staged_codec_path().string() + ": "))
      << blocked.error().key_or_text();
  EXPECT_EQ(rig.said_text(), "");
}

}  // namespace
}  // namespace corvane::host_admin::elevated_launch_tests
