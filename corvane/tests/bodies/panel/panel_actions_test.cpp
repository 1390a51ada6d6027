#include "corvane/bodies/panel/panel_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../session/with_viewer.hpp"
#include "corvane/settings/app_settings.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

const std::vector<std::string> kConnected = {
    "CONTRACT=2", "STATUS=direct", "STATUS=connected",
    "SESSION width=1920 height=1080 fps=60 local_cursor=1 relative_pointer=1 resolution_switch=1 "
    "display_switch=1 audio=1 scale=fit volume=80 ctrl_as_cmd=off clipboard_sync=on "
    "client_cap=none files=both"};

TEST(PanelActionCommand, EachButtonToOneLineAndTheChoicesThatLast) {
  zv::testing::TempDir dir;
  zv::testing::EnvGuard env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const auto client_toml = dir.path() / "zv" / "client.toml";
  std::filesystem::create_directories(client_toml.parent_path());
  zv::testing::write_file(client_toml, "# the user's own note\n[audio]\nvolume = 10\n");
  auto state = settings::load_app_settings(dir.path() / "app", i18n::Lang::en);
  session::WithViewer v(kConnected);
  Application app;
  std::vector<panel::Point> drags;
  PanelActionHooks hooks;
  hooks.cursor = [] { return std::expected<std::pair<double, double>, std::string>({10.5, 20.4}); };
  hooks.start_drag = [&](panel::Point at) { drags.push_back(at); };
  const auto run = [&](std::string line) {
    PanelActionCall call;
    call.action = std::move(line);
    return handle_panel_action(app, *v.session, state.get(), call, hooks);
  };
  const struct {
    const char* action;
    bool result;
    const char* written;
  } cases[] = {
      {"volume 50", true, "volume 50\n"},
      {"volume 50 save", true, "volume 50\n"},
      {"scale", true, "scale one_to_one\n"},
      {"cursor", true, "local_cursor off\n"},
      {"ctrl_cmd", true, "ctrl_as_cmd on\n"},
      {"clipboard", true, "clipboard_sync off\n"},
      {"capture", true, "pointer relative\n"},
      {"fullscreen", true, "window toggle\n"},
      {"minimize", true, "window minimize\n"},
      {"display 2", true, "display 2\n"},
      {"resolution 1280x720@60", true, "resolution 1280x720@60\n"},
      {"audio", true, "audio toggle\n"},
      {"move", true, "window move 11 20\n"},
      {"files pick", true, "send_files pick\n"},
      {"files pause 9", false, ""},
  };
  for (const auto& c : cases) {
    const auto got = run(c.action);
    ASSERT_TRUE(got) << c.action << ": " << got.error();
    EXPECT_EQ(*got, c.result) << c.action;
    EXPECT_EQ(v.written(), c.written) << c.action;
  }
  EXPECT_EQ(drags, (std::vector<panel::Point>{{11, 20}}));
  const std::string stored = zv::testing::read_file(client_toml);
  EXPECT_NE(stored.find("# the user's own note"), std::string::npos) << stored;
  EXPECT_NE(stored.find("volume = 50"), std::string::npos) << stored;
  EXPECT_NE(stored.find("scale = \"one_to_one\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("local_cursor = false"), std::string::npos) << stored;
  EXPECT_NE(stored.find("ctrl_as_cmd = true"), std::string::npos) << stored;
  EXPECT_NE(stored.find("clipboard_sync = false"), std::string::npos) << stored;

  ASSERT_TRUE(run("autohide off"));
  EXPECT_FALSE(settings::settings_snapshot(*state).app.overlay_autohide);
  for (const char* bad : {"volume 101", "display 07", "files pause", ""}) {
    const auto got = run(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "unknown panel action");
  }
  EXPECT_EQ(v.written(), "");
}

TEST(PanelActionCommand, NothingReachesAViewerThatIsNotConnected) {
  zv::testing::TempDir dir;
  zv::testing::EnvGuard env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  session::WithViewer v({"CONTRACT=2", "STATUS=connecting"});
  Application app;
  PanelActionCall call;
  call.action = "volume 50 save";
  const auto got = handle_panel_action(app, *v.session, nullptr, call, {});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(v.written(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zv" / "client.toml")) << "nothing stored";
}

}  // namespace
}  // namespace corvane
