// The small services of the shell other parts call: the autostart entry, the logs folder, the
// elevated helper's wait and the panel's z-order targets.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "corvane/bodies/host/admin_wait.hpp"
#include "corvane/desktop/autostart.hpp"
#include "corvane/desktop/codec_license.hpp"
#include "corvane/desktop/logs_folder.hpp"
#include "corvane/panel/zorder.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

using i18n::UiMessage;
namespace fs = std::filesystem;

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AutostartTest, ExecQuotesThePathByTheDesktopEntryRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/Corvane/Corvane", R"("/opt/Corvane/Corvane" --autostart)"},
      {"/home/a b/my apps/Corvane", R"("/home/a b/my apps/Corvane" --autostart)"},
      {"/opt/co$t/Corvane", R"("/opt/co\\$t/Corvane" --autostart)"},
      {"/opt/\"q\"/`x`/Corvane", R"("/opt/\\"q\\"/\\`x\\`/Corvane" --autostart)"},
      {"/opt/back\\slash/Corvane", R"("/opt/back\\\\slash/Corvane" --autostart)"},
      {"/opt/100%/Corvane", R"("/opt/100%%/Corvane" --autostart)"},
      {"/opt/tab\there/Corvane", R"("/opt/tab\there/Corvane" --autostart)"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(autostart_exec_value(path), exec) << path;
  EXPECT_EQ(autostart_entry_text("/opt/Corvane"),
            "[Desktop Entry]\nType=Application\nName=Corvane\nExec=\"/opt/Corvane\" --autostart\n");
}

TEST(AutostartTest, ExecLineOfTheEntryGroup) {
  EXPECT_EQ(desktop_entry_exec("[Desktop Entry]\nName=x\nExec = \"/a\" --autostart\r\n"),
            "\"/a\" --autostart");
  EXPECT_EQ(desktop_entry_exec("[Desktop Entry]\nExec[de]=/de\nExecute=/no\nExec=/yes\n"), "/yes");
  EXPECT_EQ(desktop_entry_exec("[Desktop Action x]\nExec=/action\n[Desktop Entry]\nName=x\n"),
            std::nullopt);
  EXPECT_EQ(desktop_entry_exec(""), std::nullopt);
}

class AutostartFilesTest : public testing::Test {
 protected:
  zv::testing::TempDir dir;
  fs::path entry() const { return dir.path() / "autostart" / "corvane.desktop"; }
  const fs::path program = "/opt/My Apps/Corvane";
};

TEST_F(AutostartFilesTest, OnOffAndStale) {
  // Off when it never was on: done, nothing there.
  EXPECT_EQ(set_autostart_at(entry(), program, false).value(), (AutostartView{false, false}));
  EXPECT_EQ(set_autostart_at(entry(), program, false).value(), (AutostartView{false, false}));
  // On: the folder is made, the entry written whole (no temporary file left).
  EXPECT_EQ(set_autostart_at(entry(), program, true).value(), (AutostartView{true, false}));
  EXPECT_EQ(zv::testing::read_file(entry()), autostart_entry_text(program));
  EXPECT_FALSE(fs::exists(fs::path(entry()).concat(".tmp")));

  struct Case {
    std::string_view exec;
    bool stale;
  };
  const Case cases[] = {
      {R"("/opt/Other Place/Corvane" --autostart)", true},   // another copy
      {R"("/opt/My Apps/Corvane")", true},                   // without --autostart
      {R"("/OPT/my apps/corvane" --AUTOSTART)", false},      // case only
      {"  \"/opt/My Apps/Corvane\" --autostart \t", false},  // surrounding spaces
      {"", true},
  };
  for (const auto& c : cases) {
    write_text(entry(), "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" +
                            std::string(c.exec) + "\n");
    EXPECT_EQ(autostart_view_at(entry(), program).value(), (AutostartView{true, c.stale}))
        << c.exec;
  }
  // Rewritten by this copy: no longer stale.
  EXPECT_EQ(set_autostart_at(entry(), program, true).value(), (AutostartView{true, false}));
  EXPECT_EQ(set_autostart_at(entry(), program, false).value(), (AutostartView{false, false}));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartFilesTest, ReadFailures) {
  // An Exec of more than 1023 characters cannot be read back.
  write_text(entry(), "[Desktop Entry]\nExec=" + std::string(1024, 'x') + "\n");
  EXPECT_EQ(autostart_view_at(entry(), program).error(),
            UiMessage::key("autostart.err.read", {{"code", E2BIG}}));
  write_text(entry(), "[Desktop Entry]\nExec=" + std::string(1023, 'x') + "\n");
  EXPECT_EQ(autostart_view_at(entry(), program).value(), (AutostartView{true, true}));
  // A folder in the entry's place: it is neither read nor deleted.
  fs::remove(entry());
  fs::create_directories(entry());
  EXPECT_EQ(autostart_view_at(entry(), program).error(),
            UiMessage::key("autostart.err.read", {{"code", EISDIR}}));
  EXPECT_EQ(set_autostart_at(entry(), program, false).error(),
            UiMessage::key("autostart.err.delete", {{"code", EISDIR}}));
  EXPECT_TRUE(fs::is_directory(entry()));
}

TEST_F(AutostartFilesTest, PermissionFailures) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes whatever the modes say";
  write_text(entry(), "[Desktop Entry]\n");
  ::chmod(entry().c_str(), 0);
  EXPECT_EQ(autostart_view_at(entry(), program).error(),
            UiMessage::key("autostart.err.read", {{"code", EACCES}}));
  ::chmod(entry().parent_path().c_str(), 0555);
  EXPECT_EQ(set_autostart_at(entry(), program, true).error(),
            UiMessage::key("autostart.err.write", {{"code", EACCES}}));
  ::chmod(entry().parent_path().c_str(), 0755);
}

TEST(LogsFolderTest, CreatedThenOpened) {
  zv::testing::TempDir dir;
  const fs::path folder = dir.path() / "data" / "zv" / "client-logs";
  std::vector<fs::path> opened;
  auto recorder = [&](const fs::path& p) -> std::expected<FolderShown, std::string> {
    EXPECT_TRUE(fs::is_directory(p));  // made before it is shown
    opened.push_back(p);
    return FolderShown::shown;
  };
  EXPECT_EQ(open_logs_folder(folder, recorder).value(), folder.string());
  EXPECT_EQ(opened, std::vector<fs::path>{folder});
  // Opening it again is the same.
  EXPECT_EQ(open_logs_folder(folder, recorder).value(), folder.string());

  auto refused =
      open_logs_folder(folder, [](const fs::path&) -> std::expected<FolderShown, std::string> {
        return std::unexpected("No such file or directory (os error 2)");
      });
  EXPECT_EQ(refused.error(), UiMessage::key("sess.err.logs_open",
                                            {{"error", "No such file or directory (os error 2)"}}));
  // No program took it: the answer says where it is.
  auto untaken =
      open_logs_folder(folder, [](const fs::path&) -> std::expected<FolderShown, std::string> {
        return FolderShown::no_program;
      });
  EXPECT_EQ(untaken.error(),
            UiMessage::key("sess.err.logs_no_opener", {{"path", folder.string()}}));
  EXPECT_EQ(i18n::render_message(untaken.error(), i18n::Lang::en),
            "No program on this desktop opens folders. The logs are in " + folder.string());

  // A file where the folder should be.
  const fs::path blocked = dir.path() / "blocked" / "client-logs";
  write_text(blocked, "not a folder");
  auto created = open_logs_folder(blocked, recorder);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().key_or_text(), "sess.err.logs_create");
  EXPECT_EQ(std::get<std::string>(created.error().args()[0].value), blocked.string());
  EXPECT_EQ(opened.size(), 2u);
}

// xdg-open itself on a desktop without a file manager: its failure is the folder not taken; a
// handler that takes it (BROWSER, as xdg-open's generic road honours it) shows it.
TEST(LogsFolderTest, XdgOpensVerdictIsAwaited) {
  if (!std::filesystem::exists("/usr/bin/xdg-open"))
    GTEST_SKIP() << "xdg-open (xdg-utils) is missing";
  zv::testing::TempDir dir;
  zv::testing::EnvGuard env;
  env.set("HOME", dir.path().string());
  env.set("PATH", "/usr/bin:/bin");
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
    env.unset(name);
  const fs::path folder = dir.path() / "client-logs";
  fs::create_directories(folder);
  EXPECT_EQ(open_with_xdg_open(folder, std::chrono::seconds(20)), FolderShown::no_program);
  const auto shown = dir.path() / "shown";
  zv::testing::write_file(dir.path() / "manager",
                          "#!/bin/sh\nprintf '%s' \"$1\" > '" + shown.string() + "'\n");
  fs::permissions(dir.path() / "manager", fs::perms::owner_all);
  env.set("BROWSER", (dir.path() / "manager").string());
  EXPECT_EQ(open_with_xdg_open(folder, std::chrono::seconds(20)), FolderShown::shown);
  EXPECT_EQ(zv::testing::read_file(shown), folder.string());
  // Without xdg-open on PATH no program takes it either.
  env.set("PATH", dir.path().string());
  EXPECT_EQ(open_with_xdg_open(folder, std::chrono::seconds(20)), FolderShown::no_program);
}

TEST(LogsFolderTest, NoBaseFolder) {
  auto got = open_logs_folder(std::nullopt,
                              [](const fs::path&) -> std::expected<FolderShown, std::string> {
                                ADD_FAILURE() << "nothing to open";
                                return FolderShown::shown;
                              });
  ASSERT_FALSE(got);
  EXPECT_EQ(i18n::render_message(got.error(), i18n::Lang::en),
            "The user data folder is not known (XDG_DATA_HOME and HOME are not set): there is no "
            "logs folder");
  EXPECT_EQ(i18n::render_message(got.error(), i18n::Lang::ru),
            "Папка данных пользователя неизвестна (не заданы XDG_DATA_HOME и HOME): папки журналов "
            "нет");
}

TEST(AdminWaitTest, TheWorkersResultOrErrAdminWait) {
  auto started = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
  ASSERT_TRUE(started);
  struct Request {
    std::string action;
  };
  auto seven = zv::runtime::block_on(
      *started, wait_admin_helper(std::optional<std::uint64_t>(0x3a00007), i18n::Lang::de,
                                  Request{"settings"},
                                  [](std::optional<std::uint64_t> owner, i18n::Lang lang,
                                     const Request& r) -> std::uint32_t {
                                    EXPECT_EQ(owner, 0x3a00007u);
                                    EXPECT_EQ(lang, i18n::Lang::de);
                                    EXPECT_EQ(r.action, "settings");
                                    return 7;
                                  }));
  EXPECT_EQ(seven, 7u);
  auto thrown = zv::runtime::block_on(
      *started, wait_admin_helper(
                    std::optional<std::uint64_t>(), i18n::Lang::ru, Request{"pin"},
                    [](std::optional<std::uint64_t>, i18n::Lang, const Request&) -> std::uint32_t {
                      throw std::runtime_error("helper gone");
                    }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), UiMessage::key("err.admin_wait"));
}

TEST(ZOrderTest, TargetsOfEachStep) {
  using namespace panel;
  EXPECT_TRUE(zorder_targets(zorder::Keep{}).empty());
  EXPECT_EQ(zorder_targets(zorder::Topmost{}),
            (std::vector<InsertAfter>{zorder::NoTopmost{}, zorder::Topmost{}}));
  EXPECT_EQ(zorder_targets(zorder::NoTopmost{}), (std::vector<InsertAfter>{zorder::NoTopmost{}}));
  EXPECT_EQ(zorder_targets(zorder::After{0x4400012}),
            (std::vector<InsertAfter>{zorder::Window{0x4400012}}));
}

// The codec installer's reader of a library already in place: the platform's whole-file read,
// its failure worded as the system words it.
TEST(WholeFileTest, AMissingFileIsTheSystemsTextAndAnEmptyOneIsEmpty) {
  zv::testing::TempDir dir;
  const auto missing = zv::platform::read_whole_file(dir.path() / "libopenh264.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(zv::platform::os_error_text(missing.error()), "No such file or directory (os error 2)");
  zv::testing::write_file(dir.path() / "empty", "");
  EXPECT_EQ(zv::platform::read_whole_file(dir.path() / "empty"), std::string());
}

// The real xdg-open of the desktop without one of its own (a fresh HOME, no desktop named):
// it hands the address to $BROWSER.
TEST(CodecLicenseTest, TheBrowserGetsTheAddressAndARefusalNamesIt) {
  if (!std::filesystem::exists("/usr/bin/xdg-open"))
    GTEST_SKIP() << "xdg-open (xdg-utils) is missing";
  zv::testing::TempDir dir;
  const auto browser = dir.path() / "browser";
  const auto got = dir.path() / "got";
  zv::testing::write_file(browser, "#!/bin/sh\nprintf '%s' \"$*\" > '" + got.string() + "'\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  zv::testing::EnvGuard env;
  env.set("HOME", dir.path().string());
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    env.unset(name);
  const LicenseOpener opener{.verdict_wait = std::chrono::seconds(20)};

  env.set("BROWSER", browser.string());
  ASSERT_TRUE(open_codec_license(opener));
  EXPECT_EQ(zv::testing::read_file(got), kOpenH264LicenseUrl);

  const auto refused = i18n::message_json_text(
      i18n::UiMessage::key("codec.err.open_license", {{"url", std::string(kOpenH264LicenseUrl)}}));
  env.set("BROWSER", "false");
  auto r = open_codec_license(opener);
  ASSERT_FALSE(r);
  EXPECT_EQ(i18n::message_json_text(r.error()), refused);
  // An opener that cannot be started is the same refusal.
  r = open_codec_license(LicenseOpener{.program = dir.path() / "no-such-opener"});
  ASSERT_FALSE(r);
  EXPECT_EQ(i18n::message_json_text(r.error()), refused);
}

}  // namespace
}  // namespace corvane
