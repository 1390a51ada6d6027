#include "corvane/core/wrapper_rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "test_calls.hpp"

namespace corvane {
namespace {

using calls::TestWindow;
using i18n::UiMessage;
using zv::runtime::Task;

// Stand-ins of the shared states and owners' records the rows take and answer.
struct RowsUpdater {
  int reads = 0;
};
struct RowsAppHost {
  std::uint64_t last_session = 0;
};
struct RowsClient {};
struct RowsPending {};
struct RowsView {
  std::string text;
};
struct RowsConfirm {
  std::string version;
  bool client = false;
  bool host = false;
};

}  // namespace

template <>
struct AnswerJson<RowsView> {
  static void write(JsonWriter& w, const RowsView& v) {
    w.begin_object().key("view").string(v.text).end_object();
  }
};
template <>
struct AnswerJson<RowsConfirm> {
  static void write(JsonWriter& w, const RowsConfirm& c) {
    w.begin_object();
    w.key("version").string(c.version).key("client").boolean(c.client);
    w.key("host").boolean(c.host).end_object();
  }
};

namespace {

class WrapperRowsTest : public calls::CallTest {
 protected:
  void SetUp() override {
    auto started = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
    ASSERT_TRUE(started);
    runtime.emplace(std::move(*started));
    tasks.emplace(*runtime);
    dispatcher.set_tasks(&*tasks);
  }
  void TearDown() override {
    if (tasks) tasks->close();
    dispatcher.set_tasks(nullptr);
  }

  std::optional<zv::runtime::Runtime> runtime;
  std::optional<CommandTasks> tasks;
};

TEST_F(WrapperRowsTest, EachDecoderRefusesWithItsText) {
  std::atomic<int> ran = 0;
  attach_row<CommandId::share_copy>(dispatcher,
                                    [&](std::string text) -> std::expected<ShareResult, UiMessage> {
                                      ++ran;
                                      return ShareResult{text.starts_with("PIN"), 0};
                                    });
  attach_row<CommandId::panel_visible>(dispatcher, [&](Window, bool) { ++ran; });
  attach_row<CommandId::panel_extent>(dispatcher, [&](Window, double height) {
    ++ran;
    EXPECT_TRUE(height == 12.5 || height == -3.0) << height;
  });
  attach_row<CommandId::save_client_settings>(
      dispatcher, [&](RowsUpdater&, zv::control::Json patch) {
        ++ran;
        EXPECT_TRUE(patch.contains("a") && patch["a"].is_null());
        return std::map<std::string, nlohmann::json>{{"b", 1}, {"a", nullptr}};
      });
  attach_row<CommandId::host_settings>(
      dispatcher,
      [&](RowsClient&, RowsPending&,
          zv::control::HostMode mode) -> zv::runtime::Task<settings::HostSettingsView> {
        ++ran;
        settings::HostSettingsView v;
        v.mode = mode;
        co_return v;
      });
  attach_row<CommandId::app_host_disconnect>(
      dispatcher, [&](RowsAppHost& host, std::uint64_t session) -> zv::runtime::Task<RowsView> {
        ++ran;
        host.last_session = session;
        co_return RowsView{std::to_string(session)};
      });
  attach_row<CommandId::update_install>(dispatcher, [&](Window, RowsUpdater&, RowsConfirm c) {
    ++ran;
    return c;
  });
  states.manage(std::make_shared<RowsUpdater>());
  states.manage(std::make_shared<RowsClient>());
  states.manage(std::make_shared<RowsPending>());
  states.manage(std::make_shared<RowsAppHost>());

  struct Case {
    CommandId command;
    std::string_view payload;
    bool ok;
    std::string_view json;
  };
  const Case cases[] = {
      {CommandId::share_copy, "{}", false, R"("command share_copy missing required key text")"},
      {CommandId::share_copy, R"({"text":5})", false,
       R"("invalid args `text` for command `share_copy`: invalid type: integer `5`, expected a string")"},
      {CommandId::share_copy, R"({"text":"ID 1"})", true,
       R"({"protected":false,"clear_after_s":0})"},
      {CommandId::panel_visible, R"({"visible":"yes"})", false,
       R"("invalid args `visible` for command `panel_visible`: invalid type: string \"yes\", expected a boolean")"},
      {CommandId::panel_visible, R"({"visible":true})", true, "null"},
      {CommandId::panel_extent, R"({"height":"12"})", false,
       R"("invalid args `height` for command `panel_extent`: invalid type: string \"12\", expected f64")"},
      {CommandId::panel_extent, R"({"height":12.5})", true, "null"},
      {CommandId::panel_extent, R"({"height":-3})", true, "null"},
      {CommandId::save_client_settings, R"({"patch":[1]})", false,
       R"("invalid args `patch` for command `save_client_settings`: invalid type: sequence, expected a map")"},
      {CommandId::save_client_settings, R"({"patch":{"a":null}})", true, R"({"a":null,"b":1})"},
      {CommandId::host_settings, R"({"mode":"both"})", false,
       R"("invalid args `mode` for command `host_settings`: unknown variant `both`, expected `service` or `app`")"},
      {CommandId::host_settings, R"({"mode":"App"})", false,
       R"("invalid args `mode` for command `host_settings`: unknown variant `App`, expected `service` or `app`")"},
      {CommandId::host_settings, R"({"mode":3})", false,
       R"("invalid args `mode` for command `host_settings`: invalid type: integer `3`, expected string or map")"},
      {CommandId::host_settings, R"({"mode":{"app":1}})", false,
       R"("invalid args `mode` for command `host_settings`: invalid type: integer `1`, expected unit")"},
      {CommandId::host_settings, R"({"mode":{}})", false,
       R"("invalid args `mode` for command `host_settings`: invalid value: map, expected map with a single key")"},
      {CommandId::app_host_disconnect, R"({"session":-1})", false,
       R"("invalid args `session` for command `app_host_disconnect`: invalid value: integer `-1`, expected u64")"},
      {CommandId::app_host_disconnect, R"({"session":7})", true, R"({"view":"7"})"},
      {CommandId::update_install, R"({"confirm":"0.5.0"})", false,
       R"("invalid args `confirm` for command `update_install`: invalid type: string \"0.5.0\", expected struct Confirm")"},
  };
  int ok_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto got = run(c.command, c.payload);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.json, c.json);
    if (c.ok) ++ok_runs;
    EXPECT_EQ(ran, ok_runs);  // a refused call never reaches its body
  }
  EXPECT_EQ(states.find<RowsAppHost>()->last_session, 7u);  // the state itself, by reference

  // Both forms of the host mode reach the body.
  for (std::string_view mode : {R"("app")", R"({"service":null})"}) {
    const auto got = run(CommandId::host_settings, "{\"mode\":" + std::string(mode) + "}");
    ASSERT_TRUE(got.ok) << got.json;
    EXPECT_TRUE(
        got.json.starts_with(mode == R"("app")" ? R"({"mode":"app",)" : R"({"mode":"service",)"));
  }
}

TEST_F(WrapperRowsTest, ConfirmAsObjectOrArrayOfThree) {
  attach_row<CommandId::update_install>(dispatcher,
                                        [](Window, RowsUpdater&, RowsConfirm c) { return c; });
  states.manage(std::make_shared<RowsUpdater>());
  struct Case {
    std::string_view confirm;
    std::string_view answer;  // the decoded Confirm written back, or the refusal's reason
  };
  const Case cases[] = {
      {R"(["0.5.0",true,false])", R"({"version":"0.5.0","client":true,"host":false})"},
      {R"({"version":"0.5.0","client":false,"host":true,"note":[1]})",
       R"({"version":"0.5.0","client":false,"host":true})"},
      {R"(["0.5.0",true])", "invalid length 2, expected struct Confirm with 3 elements"},
      {R"(["0.5.0",true,false,true])", "invalid length 4, expected struct Confirm with 3 elements"},
      {"[]", "invalid length 0, expected struct Confirm with 3 elements"},
      {R"([1,true,false])", "invalid type: integer `1`, expected a string"},
      {R"({"version":"0.5.0","client":true})", "missing field `host`"},
      {R"({"host":true})", "missing field `version`"},
      {R"({"version":"0.5.0","client":true,"host":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {"null", "invalid type: null, expected struct Confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirm);
    const auto got = run(CommandId::update_install, "{\"confirm\":" + std::string(c.confirm) + "}");
    if (c.answer.starts_with("{")) {
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.json, c.answer);
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.json,
                zv::text::json_quote("invalid args `confirm` for command `update_install`: " +
                                     std::string(c.answer)));
    }
  }
}

TEST_F(WrapperRowsTest, AnswersAndRejections) {
  std::string clipboard;
  attach_row<CommandId::clipboard_text>(dispatcher, [&]() -> std::expected<std::string, UiMessage> {
    if (clipboard == "busy") return std::unexpected(UiMessage::key("share.err.busy"));
    if (clipboard == "bad message") return std::unexpected(UiMessage::text("\xfe!"));
    return clipboard;
  });
  attach_row<CommandId::host_status>(dispatcher, [](RowsClient&) { return RowsView{"connected"}; });
  attach_row<CommandId::openh264_license>(
      dispatcher, []() -> zv::runtime::Task<std::expected<void, UiMessage>> {
        co_return std::unexpected(
            UiMessage::key("codec.err.open_license", {{"url", "https://example.org/l"}}));
      });
  states.manage(std::make_shared<RowsClient>());

  clipboard = "ID 1\nPIN: 1";
  EXPECT_EQ(run(CommandId::clipboard_text, "{}").json, R"("ID 1\nPIN: 1")");
  clipboard = "";
  EXPECT_EQ(run(CommandId::clipboard_text, "{}").json, R"("")");
  clipboard = "busy";
  auto got = run(CommandId::clipboard_text, "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, R"({"key":"share.err.busy"})");
  // A text with no JSON form: the writer's text is the rejection.
  clipboard = "ok\xff";
  got = run(CommandId::clipboard_text, "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, R"("invalid UTF-8 byte at index 2: 0xFF")");
  // A message with no JSON form: the conversion's text.
  clipboard = "bad message";
  got = run(CommandId::clipboard_text, "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, R"("invalid UTF-8 byte at index 0: 0xFE")");

  EXPECT_EQ(run(CommandId::host_status, "{}").json, R"({"view":"connected"})");
  got = run(CommandId::openh264_license, "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, R"({"key":"codec.err.open_license","args":{"url":"https://example.org/l"}})");
}

TEST_F(WrapperRowsTest, WindowAndStatesComeBeforeTheArguments) {
  attach_row<CommandId::host_settings_apply>(
      dispatcher,
      [](WebviewWindow, RowsClient&, RowsPending&, RowsUpdater&, RowsAppHost&,
         zv::control::HostMode,
         zv::control::Json) -> zv::runtime::Task<settings::HostSettingsView> {
        co_return settings::HostSettingsView{};
      });
  attach_row<CommandId::update_status>(dispatcher, [](std::shared_ptr<RowsUpdater> u) {
    ++u->reads;
    return RowsView{"v"};
  });
  // The payload is wrong too: the window, then the first missing state, answer first.
  const auto no_view = std::make_shared<TestWindow>("main", false);
  auto got = run(CommandId::host_settings_apply, R"({"mode":7})", no_view);
  EXPECT_EQ(got.json, zv::text::json_quote(not_a_webview_text("host_settings_apply")));
  states.manage(std::make_shared<RowsClient>());
  got = run(CommandId::host_settings_apply, R"({"mode":7})");
  EXPECT_EQ(
      got.json,
      R"("state not managed for field `pending` on command `host_settings_apply`. You must call `.manage()` before using this command")");
  states.manage(std::make_shared<RowsPending>());
  states.manage(std::make_shared<RowsUpdater>());
  got = run(CommandId::host_settings_apply, R"({"mode":7})");
  EXPECT_EQ(
      got.json,
      R"("state not managed for field `appHost` on command `host_settings_apply`. You must call `.manage()` before using this command")");
  states.manage(std::make_shared<RowsAppHost>());
  got = run(CommandId::host_settings_apply, R"({"mode":"app"})");
  EXPECT_EQ(got.json, R"("command host_settings_apply missing required key form")");
  got = run(CommandId::host_settings_apply, R"({"mode":"app","form":{"video.fps":null}})");
  EXPECT_TRUE(got.ok) << got.json;

  EXPECT_EQ(run(CommandId::update_status, "{}").json, R"({"view":"v"})");
  EXPECT_EQ(states.find<RowsUpdater>()->reads, 1);
}

// A row's function returns a Task exactly when its command runs as a task (its kind in the
// command table), and an answer of its row's form; anything else does not compile.
static_assert(FitsRow<CommandId::panel_visible, decltype([](Window, bool) {})>);
static_assert(
    !FitsRow<CommandId::panel_visible, decltype([](Window, bool) -> Task<void> { co_return; })>);
static_assert(FitsRow<CommandId::app_host_start,
                      decltype([](RowsAppHost&) -> Task<std::expected<RowsView, UiMessage>> {
                        co_return RowsView{};
                      })>);
static_assert(
    !FitsRow<CommandId::app_host_start, decltype([](RowsAppHost&) { return RowsView{}; })>);
// One parameter per row parameter, and the answer of the row's form.
static_assert(!FitsRow<CommandId::panel_visible, decltype([](bool) {})>);
static_assert(!FitsRow<CommandId::clipboard_text, decltype([] { return RowsView{}; })>);
static_assert(FitsRow<CommandId::clipboard_text, decltype([] { return std::string(); })>);

}  // namespace
}  // namespace corvane
