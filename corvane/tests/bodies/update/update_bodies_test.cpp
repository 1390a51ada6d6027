// The update commands as the pages call them, on the application's updater: the view, the
// switch of periodic checks with a save that fails, the refusals without an offer, and the
// tray's announcement.
#include "corvane/bodies/update/update_bodies.hpp"

#include <gtest/gtest.h>

#include "../../core/recording_shell.hpp"
#include "../../core/test_calls.hpp"
#include "corvane/settings/store.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "corvane/update/update_flow.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using calls::Answered;

class UpdateBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    zv::testing::write_file(folder() / "app.toml", "[update]\ncheck = false\n");
    settings_ = settings::load_app_settings(folder(), i18n::Lang::en);
    app_.states.manage(settings_);
    app_.states.manage(std::make_shared<tray::TrayHub>());
    app_.language_in_force = [] { return i18n::Lang::en; };
    app_.shell = &shell_;
    attach_updater(app_);
  }
  void TearDown() override { app_.shell = nullptr; }

  fs::path folder() const { return dir_.path() / "zv"; }

  Answered run(CommandId id, std::string_view payload) {
    const std::size_t before = answers_.got.size();
    app_.dispatcher.dispatch(Invocation(id, std::make_shared<calls::TestWindow>("main"),
                                        calls::args(payload),
                                        std::make_unique<calls::TestResponder>(answers_, "call")));
    EXPECT_TRUE(answers_.wait_for(before + 1)) << command_name(id);
    return answers_.got.back().second;
  }
  nlohmann::json view(CommandId id, std::string_view payload = "{}") {
    const Answered a = run(id, payload);
    EXPECT_TRUE(a.ok) << a.json;
    return nlohmann::json::parse(a.json);
  }

  zv::testing::TempDir dir_;
  std::shared_ptr<settings::AppState> settings_;
  fakes::RecordingShell shell_;
  Application app_;
  calls::Answers answers_;
};

TEST_F(UpdateBodiesTest, ViewAndRefusalsWithoutAnOffer) {
  const Answered v = run(CommandId::update_status, "{}");
  ASSERT_TRUE(v.ok);
  // Whether this build names an update server (the test's settings name none).
  const bool server = !update::built_in_update_endpoints().empty();
  EXPECT_EQ(
      v.json,
      std::string(R"({"supported":true,"enabled":false,"current":"0.4.33","phase":"idle",)"
                  R"("latest":null,"notes":"","done":0,"total":0,"error":null,"offered":false,)"
                  R"("ask":null,"has_server":)") +
          (server ? "true" : "false") + "}");
  struct Case {
    CommandId id;
    const char* payload;
  };
  for (const Case c : {Case{CommandId::update_prepare, "{}"},
                       Case{CommandId::update_install,
                            R"({"confirm":{"version":"0.4.34","client":false,"host":false}})"}}) {
    const Answered a = run(c.id, c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"key":"update.err.no_offer"})") << command_name(c.id);
  }
  EXPECT_EQ(view(CommandId::update_cancel)["phase"], "idle");
  // Without a server "Check now" asks nothing.
  EXPECT_EQ(view(CommandId::update_check_now)["phase"], server ? "checking" : "idle");
  EXPECT_TRUE(shell_.exits.empty());
}

TEST_F(UpdateBodiesTest, SwitchingChecksSavesFirst) {
  EXPECT_EQ(view(CommandId::update_set_check, R"({"on":true})")["enabled"], true);
  EXPECT_TRUE(settings::update_section_snapshot(*settings_).check);
  auto saved = settings::read_app_settings_text(zv::testing::read_file(folder() / "app.toml"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->update.check);

  // Another process holds app.toml's lock: the setting is not saved and the view keeps it on.
  auto held = settings::lock_app_toml(folder() / "app.toml");
  ASSERT_TRUE(held);
  const Answered a = run(CommandId::update_set_check, R"({"on":false})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(nlohmann::json::parse(a.json)["key"], "update.err.settings");
  EXPECT_NE(a.json.find(std::string(settings::kLockHeldText)), std::string::npos) << a.json;
  EXPECT_EQ(view(CommandId::update_status)["enabled"], true);
}

TEST_F(UpdateBodiesTest, AnnouncementSavesTheVersionAndQueuesOneNoticeOnceTheTrayIsThere) {
  auto hub = app_.states.find<tray::TrayHub>();
  announce_update(app_, "0.4.34");  // before the tray is set up: saved, nothing shown
  EXPECT_EQ(settings::update_section_snapshot(*settings_).notified, "0.4.34");
  EXPECT_TRUE(hub->take_notices().empty());

  app_.states.manage(std::make_shared<tray::TrayMenu>());
  announce_update(app_, "0.4.35");
  EXPECT_EQ(hub->take_notices(),
            (std::vector<tray::TrayNotice>{
                {"Corvane 0.4.35 is available",
                 "Open Corvane and press “Update”. Nothing is installed until you do."}}));
  EXPECT_EQ(shell_.posted.size(), 1u);  // the tray shows its notices on the windows' thread
}

}  // namespace
}  // namespace corvane
