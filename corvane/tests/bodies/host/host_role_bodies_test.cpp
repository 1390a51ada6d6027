// The application's side of the host role: which administrator actions the host tab may ask
// for, which of them take the app-mode host down first, and the role's platform over the
// application's own states (the saved choice in memory, the one administrator window at a time).
#include "corvane/bodies/host/host_role_bodies.hpp"

#include <gtest/gtest.h>

#include "corvane/core/wrapper_rows.hpp"

namespace corvane {
namespace {

using host_admin::AdminAction;

TEST(HostAdminPageAction, TheSixActionsAndNothingElse) {
  const std::pair<const char*, std::optional<AdminAction>> cases[] = {
      {"settings", AdminAction::ApplySettings},
      {"pin", AdminAction::Pin},
      {"restart", AdminAction::Restart},
      {"unattended-on", AdminAction::UnattendedOn},
      {"unattended-off", AdminAction::UnattendedOff},
      {"install", AdminAction::Install},
      // The codec actions have their own commands; the page may not reach them here.
      {"install-openh264", std::nullopt},
      {"remove-openh264", std::nullopt},
      {"install-open-h264", std::nullopt},
      {"Restart", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(host_admin_page_action(word), want) << word;
  for (const auto a : {AdminAction::Restart, AdminAction::UnattendedOn, AdminAction::Install})
    EXPECT_TRUE(stops_app_host_first(a));
  for (const auto a : {AdminAction::ApplySettings, AdminAction::Pin, AdminAction::UnattendedOff})
    EXPECT_FALSE(stops_app_host_first(a));
}

class AppRolePlatform : public ::testing::Test {
 protected:
  Application app_;
  std::shared_ptr<settings::AppState> settings_ =
      std::make_shared<settings::AppState>(std::nullopt, settings::Settings{}, i18n::Lang::en);
  std::shared_ptr<host_admin::InFlight> flight_ = std::make_shared<host_admin::InFlight>();
  std::shared_ptr<app_host::AppHost> host_ = app_host::new_app_host([](app_host::AppHostView) {});
  AppHostRolePlatform platform_{app_, host_, settings_, flight_};
  void TearDown() override { host_->shutdown(); }
};

TEST_F(AppRolePlatform, TheSavedChoiceIsTheSettingsHostMode) {
  EXPECT_FALSE(platform_.saved_app_mode());
  ASSERT_TRUE(platform_.save_app_mode_choice(true));
  EXPECT_TRUE(platform_.saved_app_mode());
  EXPECT_EQ(settings_->read([](const settings::Settings& s) { return s.app.host_mode; }),
            settings::HostMode::app);
  ASSERT_TRUE(platform_.save_app_mode_choice(false));
  EXPECT_FALSE(platform_.saved_app_mode());
}

TEST_F(AppRolePlatform, AnOpenAdministratorWindowRefusesTheHelperUntilItCloses) {
  auto open = flight_->try_take();
  ASSERT_TRUE(open);
  EXPECT_EQ(platform_.run_unattended_helper(AdminAction::UnattendedOn, true),
            std::unexpected(i18n::UiMessage::key("err.admin_window_open")));
  EXPECT_TRUE(flight_->open());  // still the other window's
}

}  // namespace
}  // namespace corvane
