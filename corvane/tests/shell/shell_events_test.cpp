// The host sources' status sinks through the real shell: every window (the main page and the
// panel's, each a web view) hears host-status and app-host-status with the view's JSON as it
// was written, with and without the tray hub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "corvane/context/app_context.hpp"
#include "corvane/core/page_events.hpp"
#include "corvane/core/tray_actions.hpp"
#include "corvane/core/ui_state.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_pages.hpp"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

struct ShellServiceView {
  bool connected = false;
  std::string json;
};
std::string view_json(const ShellServiceView& v) {
  return v.json;
}
struct ShellAppHostView {
  std::string state;
  std::string json;
};
std::string view_json(const ShellAppHostView& v) {
  return v.json;
}

using ShellEventsTest = testing::ShellTest;

TEST_F(ShellEventsTest, StatusSinksAndThemeReachEveryWindow) {
  GtkShell& shell = *shell_;
  const UiState state = fresh_ui_state(i18n::Lang::en);
  ASSERT_TRUE(testing::open_main_window(shell, state));
  ASSERT_TRUE(
      shell.create_window("panel", context::kPanelPage,
                          init_script(state, i18n::build_i18n_bundle("auto", i18n::Lang::en, true)),
                          true, 480, 80, 100, 40, state.theme));
  const std::string listen = R"(
      (function () {
        window.__heard = [];
        for (const name of ['host-status', 'app-host-status'])
          window.__CORVANE__.listen(name, (e) => window.__heard.push([e.event, JSON.stringify(e.payload)]));
        return true;
      })())";
  for (const char* label : {"main", "panel"}) {
    WebKitWebView* view = shell.web_view(label);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return testing::page_scripts_ran(view); }, 60s)) << label;
    ASSERT_EQ(testing::evaluate(view, listen), nlohmann::json(true)) << label;
  }
  const auto heard = [&](const char* label) {
    return testing::evaluate(shell.web_view(label), "window.__heard")
        .value_or(nlohmann::json::array());
  };

  const std::string service_json =
      R"({"connected":false,"level":null,"status":null,"files":[],"error":{"key":"ctl.no_answer"}})";
  const std::string app_json =
      R"({"state":"running","message":null,"exit_code":null,"restarts":2,"pin_set":true,"host":null})";
  // No tray hub yet: the events all the same.
  emit_host_status(app, ShellServiceView{false, service_json});
  emit_app_host_status(app, ShellAppHostView{"running", app_json});
  const auto want = nlohmann::json::array({nlohmann::json::array({"host-status", service_json}),
                                           nlohmann::json::array({"app-host-status", app_json})});
  for (const char* label : {"main", "panel"}) {
    ASSERT_TRUE(testing::run_until([&] { return heard(label).size() == 2; }, 20s)) << label;
    EXPECT_EQ(heard(label), want) << label;
  }

  // With the hub the trackers follow too.
  auto hub = std::make_shared<tray::TrayHub>();
  app.states.manage(hub);
  emit_host_status(app, ShellServiceView{true, R"({"connected":true})"});
  emit_app_host_status(app, ShellAppHostView{"restarting", R"({"state":"restarting"})"});
  for (const char* label : {"main", "panel"}) {
    ASSERT_TRUE(testing::run_until([&] { return heard(label).size() == 4; }, 20s)) << label;
    EXPECT_EQ(heard(label)[2], nlohmann::json::array({"host-status", R"({"connected":true})"}));
    EXPECT_EQ(heard(label)[3],
              nlohmann::json::array({"app-host-status", R"({"state":"restarting"})"}));
  }
  EXPECT_TRUE(hub->trackers().of(tray::HostSource::service).up);
  EXPECT_FALSE(hub->trackers().of(tray::HostSource::app).up);

  // A theme switch: every window but the panel takes the theme's base colour, the native theme
  // follows, and every page hears it.
  const auto background = [&](const char* label) {
    GdkRGBA c{};
    webkit_web_view_get_background_color(shell.web_view(label), &c);
    return std::array<int, 4>{
        static_cast<int>(c.red * 255 + 0.5), static_cast<int>(c.green * 255 + 0.5),
        static_cast<int>(c.blue * 255 + 0.5), static_cast<int>(c.alpha * 255 + 0.5)};
  };
  const auto prefers_dark = [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark == TRUE;
  };
  EXPECT_EQ(background("main"), (std::array<int, 4>{0x16, 0x19, 0x1E, 255}));
  EXPECT_TRUE(prefers_dark());
  const auto panel_before = background("panel");
  for (const char* label : {"main", "panel"}) {
    ASSERT_EQ(testing::evaluate(shell.web_view(label), R"(
        (function () {
          window.__themes = [];
          window.__CORVANE__.listen('theme-changed', (e) => window.__themes.push(e.payload));
          return true;
        })())"),
              nlohmann::json(true));
  }
  tray::broadcast_theme(app, Theme::b);
  for (const char* label : {"main", "panel"}) {
    ASSERT_TRUE(testing::run_until(
        [&] {
          return testing::evaluate(shell.web_view(label), "window.__themes") ==
                 nlohmann::json({"b"});
        },
        20s))
        << label;
  }
  EXPECT_EQ(background("main"), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(background("panel"), panel_before);
  EXPECT_FALSE(prefers_dark());
  tray::broadcast_theme(app, Theme::c);
  ASSERT_TRUE(testing::run_until(
      [&] {
        return background("main") == std::array<int, 4>{0x17, 0x1A, 0x20, 255};
      },
      20s));
  EXPECT_TRUE(prefers_dark());
}

}  // namespace
}  // namespace corvane::shell
