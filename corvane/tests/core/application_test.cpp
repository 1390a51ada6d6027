#include "corvane/core/application.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

TEST(ApplicationTest, CloseDecision) {
  struct Case {
    std::string_view label;
    std::optional<bool> viewer;
    std::optional<bool> app_mode;
    std::optional<std::optional<HostRole>> role;  // outer nullopt: no role state registered
    bool keep;
  };
  using R = HostRole;
  const Case cases[] = {
      {"main", std::nullopt, std::nullopt, std::nullopt, false},  // nothing registered yet
      {"main", false, false, std::optional<HostRole>(R::off), false},
      {"main", false, false, std::optional<HostRole>(R::app), true},
      {"main", false, false, std::optional<HostRole>(R::unattended), true},
      {"main", false, false, std::optional<HostRole>(), false},  // role still unknown
      {"main", false, true, std::optional<HostRole>(R::off), true},
      {"main", true, false, std::optional<HostRole>(R::off), true},
      {"panel", true, true, std::optional<HostRole>(R::app), false},  // the panel is never held
  };
  for (const auto& c : cases) {
    CloseProbes p;
    if (c.viewer) p.viewer_running = [v = *c.viewer] { return v; };
    if (c.app_mode) p.host_mode_app = [v = *c.app_mode] { return v; };
    if (c.role) p.host_role = [v = *c.role] { return v; };
    EXPECT_EQ(keep_open_on_close(c.label, p), c.keep) << c.label;
  }
}

TEST(ApplicationTest, ExitPathRunsOnceInOrderAndPastAFailingStep) {
  ExitPath path;
  std::vector<std::string> ran;
  path.add("share", [&] { ran.push_back("share"); });
  path.add("viewer", [&] {
    ran.push_back("viewer");
    throw std::runtime_error("viewer gone");
  });
  path.add("host", [&] { ran.push_back("host"); });
  path.run();
  path.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"share", "viewer", "host"}));
  EXPECT_EQ(path.names(), (std::vector<std::string>{"share", "viewer", "host"}));
}

// Start-up attaches the bodies that answer from the service's control client and the ones that
// wait, each once.
TEST(ApplicationTest, StartUpAttachesTheHostStatusBodies) {
  Application app;
  register_application(app);
  for (const auto id :
       {CommandId::host_status, CommandId::disconnect_client, CommandId::status,
        CommandId::mac_host_set_pin, CommandId::mac_host_permissions, CommandId::mac_host_agent,
        CommandId::app_host_start, CommandId::app_host_stop, CommandId::app_host_set_pin,
        // the ones that wait (a viewer's start, an opener's verdict, the service manager)
        CommandId::trust_fingerprint, CommandId::open_logs, CommandId::openh264_license,
        CommandId::host_role_status})
    EXPECT_TRUE(app.dispatcher.has_body(id)) << command_name(id);
  EXPECT_FALSE(app.dispatcher.refused());
}

// The close decision reads the settings' host mode, and the end of the user's session has its
// two steps: the app-mode host, then the viewer.
TEST(ApplicationTest, TheHostModeIsReadForTheCloseAndTheSessionEndHasItsSteps) {
  zv::testing::TempDir dir;
  zv::testing::EnvGuard env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  std::filesystem::create_directories(dir.path() / "zv");
  zv::testing::write_file(dir.path() / "zv" / "app.toml", "[app]\nhost_mode = \"app\"\n");
  Application app;
  register_application(app);
  ASSERT_TRUE(app.close_probes.host_mode_app);
  EXPECT_TRUE(app.close_probes.host_mode_app());
  EXPECT_TRUE(keep_open_on_close("main", app.close_probes));
  EXPECT_EQ(app.session_end.size(), 2u);
}

}  // namespace
}  // namespace corvane
