// The application's side of the elevated helper against real children: a stand-in for pkexec
// (named as the tests' builds allow) that records its arguments and ends with the code it is
// told, a program file whose folder decides whether it may be elevated at all, and the files
// handed over (the plan removed after a settings run, the staged library only during its run).
#include "corvane/host_admin/elevated_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/host_admin/admin_temp.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::host_admin::elevated_launch_tests {
namespace {

namespace fs = std::filesystem;

// A program folder of root's with a program in it, and the elevation stand-in beside it, which
// writes its arguments (and the size of the staged library, when there is one) to `said`, runs
// what ELEVATE_THEN holds, and writes what ELEVATE_ERR holds to its standard error. The hand-over
// folder is in a runtime folder of the rig's own (XDG_RUNTIME_DIR).
class ElevationRig {
 public:
  ElevationRig() : dir_(fs::path("/run")) {
    ::chmod(dir_.path().c_str(), 0755);
    program_ = dir_ / "Corvane";
    zv::testing::write_file(program_, "#!/bin/sh\nexit 0\n");
    ::chmod(program_.c_str(), 0755);
    elevate_ = dir_ / "elevate";
    zv::testing::write_file(
        elevate_,
        "#!/bin/sh\necho \"$@\" > \"$ELEVATE_SAID\"\n"
        "[ -f \"$ELEVATE_STAGED\" ] && wc -c < \"$ELEVATE_STAGED\" >> \"$ELEVATE_SAID\"\n"
        "[ -n \"$ELEVATE_THEN\" ] && eval \"$ELEVATE_THEN\"\n"
        "[ -n \"$ELEVATE_ERR\" ] && printf '%s' \"$ELEVATE_ERR\" >&2\n"
        "if [ -n \"$ELEVATE_ACT\" ]; then\n"
        "  echo 'not the line'; echo 'on the error side' >&2; echo 'ZVADMIN acting'\n"
        "  IFS= read -r go; echo \"answered: $go\" >> \"$ELEVATE_SAID\"\n"
        "fi\n"
        "exit \"$ELEVATE_CODE\"\n");
    ::chmod(elevate_.c_str(), 0755);
    fs::create_directory(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("ZV_TEST_ELEVATE_WITH", elevate_.c_str(), 1);
    ::setenv("ELEVATE_SAID", said().c_str(), 1);
    ::setenv("ELEVATE_STAGED", staged_codec_path().c_str(), 1);
  }
  // The hand-over folder, made as the application makes it.
  void handover() { ASSERT_TRUE(prepare_admin_temp_dir()); }
  ~ElevationRig() {
    for (const char* name :
         {"ZV_TEST_ELEVATE_WITH", "ELEVATE_SAID", "ELEVATE_STAGED", "ELEVATE_CODE", "ELEVATE_ERR",
          "ELEVATE_THEN", "ELEVATE_ACT", "XDG_RUNTIME_DIR"})
      ::unsetenv(name);
  }
  void answer(int code) { ::setenv("ELEVATE_CODE", std::to_string(code).c_str(), 1); }
  // What the stand-in writes to its standard error, and a command it runs before it ends.
  void error_output(const std::string& text) { ::setenv("ELEVATE_ERR", text.c_str(), 1); }
  void then(const std::string& command) { ::setenv("ELEVATE_THEN", command.c_str(), 1); }
  fs::path said() const { return dir_ / "said"; }
  std::string said_text() const {
    return fs::exists(said()) ? zv::testing::read_file(said()) : std::string();
  }
  const fs::path& program() const { return program_; }
  const zv::testing::TempDir& dir() const { return dir_; }

 private:
  zv::testing::TempDir dir_;
  fs::path program_;
  fs::path elevate_;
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
            R"({"action":"install-open-h264","cancelled":true,"exit_code":null,"reason":null})");
  EXPECT_EQ(helper_run_json({AdminAction::ApplySettings, false, 20}).dump(),
            R"({"action":"settings","cancelled":false,"exit_code":20,"reason":null})");
  EXPECT_EQ(helper_run_json({AdminAction::Pin, false, 5, "no display"}).dump(),
            R"({"action":"pin","cancelled":false,"exit_code":5,"reason":"no display"})");
}

// A helper that could show its reason in no window leaves it on its standard error; everything
// else written there (the toolkit's warnings, a sanitizer's report) is not a reason.
TEST(ElevatedLaunchTest, TheReasonOnlyTheHelpersErrorStreamHeldComesBack) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  const std::string prefix(kUnshownReasonPrefix);
  struct Case {
    std::string error_output;
    int code;
    std::optional<std::string> reason;
    std::string then;
  };
  const Case cases[] = {
      {"(Corvane:12): Gtk-WARNING **: cannot open display: :9\n" + prefix +
           "the administrator window cannot be shown: the display :9 cannot be opened\n",
       5, "the administrator window cannot be shown: the display :9 cannot be opened", ""},
      {"the service did not start within 30 s\n", 13, std::nullopt, ""},
      {prefix + "first\n" + prefix + "second\n", 16, "second", ""},
      {prefix + "   \n", 16, std::nullopt, ""},
      // Far more than a pipe holds on both outputs before the reason: read while the helper runs.
      {prefix + "after the flood\n", 14, "after the flood",
       "head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2; echo "
       ">&2"},
      // A refused prompt says nothing of the helper's.
      {prefix + "Not authorized", 127, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    rig.error_output(c.error_output);
    rig.then(c.then);
    rig.answer(c.code);
    auto run = launch_admin_helper_of(rig.program(), AdminAction::Pin, i18n::Lang::en);
    ASSERT_TRUE(run) << c.code << ": " << run.error().key_or_text();
    EXPECT_EQ(run->reason, c.reason) << c.code;
    EXPECT_EQ(run->cancelled, c.code == 127) << c.code;
  }
}

// A helper's end is its own: a process it left running with its output (a service it started)
// does not keep the application waiting.
TEST(ElevatedLaunchTest, AProcessTheHelperLeftBehindDoesNotHoldTheWait) {
  ZV_NEEDS_ROOT();
  ElevationRig rig;
  const fs::path pid_file = rig.dir() / "left.pid";
  rig.then("sleep 300 & echo $! > '" + pid_file.string() + "'");
  rig.answer(0);
  auto run = launch_admin_helper_of(rig.program(), AdminAction::Restart, i18n::Lang::en);
  ASSERT_TRUE(run) << run.error().key_or_text();
  EXPECT_EQ(run->exit_code, 0u);
  const pid_t left = std::stoi(zv::testing::read_file(pid_file));
  EXPECT_EQ(::kill(left, 0), 0) << "the wait ended only with the process left behind";
  ::kill(left, SIGKILL);
}

TEST(ElevatedLaunchTest, TheReasonLineIsTheLastOneWithThePrefix) {
  const std::string prefix(kUnshownReasonPrefix);
  struct Case {
    std::string output;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"no prefix here\n", std::nullopt},
      {"a line that ends " + prefix + "mid-way\n", std::nullopt},
      {prefix + "  padded \t\n", "padded"},
      {prefix + "one\n" + prefix + "two", "two"},
      {prefix + "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      // Cut as every text the program shows is cut.
      {prefix + std::string(1500, 'a'),
       zv::text::truncate_at_char_boundary(std::string(1500, 'a'), 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(unshown_reason(c.output), c.reason) << c.output;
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
