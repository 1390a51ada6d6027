#include "corvane/settings/host_settings_view.hpp"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

using i18n::UiMessage;

TEST(HostSettingsViewTest, AMessageJoinsTheViewOrTheBlankServiceView) {
  const HostSettingsView blank =
      host_settings_with_message(std::nullopt, UiMessage::key("host.settings.no_changes"));
  EXPECT_EQ(blank.mode, zv::control::HostMode::Service);
  EXPECT_FALSE(blank.loaded);
  EXPECT_TRUE(blank.values.empty());
  EXPECT_EQ(blank.live_keys, std::vector<std::string>{"video.fps"});
  EXPECT_EQ(blank.read_only, std::vector<std::string>{"log.dir"});
  EXPECT_TRUE(blank.overridden.empty() && blank.restart_required.empty() && blank.errors.empty());
  EXPECT_FALSE(blank.pin_set);
  EXPECT_EQ(blank.message, UiMessage::key("host.settings.no_changes"));

  HostSettingsView loaded = host_settings_fixed_keys(zv::control::HostMode::App);
  loaded.loaded = true;
  loaded.values["video.fps"] = 60;
  loaded.overridden = {"rendezvous.server"};
  loaded.pin_set = true;
  loaded.errors.emplace("video.fps", UiMessage::text("too many"));
  loaded.message = UiMessage::key("host.settings.applied");
  const HostSettingsView answered =
      host_settings_with_message(loaded, UiMessage::key("host.settings.fix_fields"));
  EXPECT_EQ(answered.message, UiMessage::key("host.settings.fix_fields"));
  EXPECT_EQ(answered.mode, zv::control::HostMode::App);
  EXPECT_TRUE(answered.loaded);
  EXPECT_EQ(answered.values, loaded.values);
  EXPECT_EQ(answered.overridden, loaded.overridden);
  EXPECT_TRUE(answered.pin_set);
  EXPECT_EQ(answered.errors.size(), 1u);
}

}  // namespace
}  // namespace corvane::settings
