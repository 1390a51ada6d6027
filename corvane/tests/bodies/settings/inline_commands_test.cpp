/*
 * Runs the settings, favourites, theme, language and panel commands against a real folder, with a
 * recording shell in place of the windows. A call goes through the dispatcher to its handler and
 * comes back as a JSON answer; the tests then compare that answer with the text of app.toml and
 * with what the shell was told. The client settings are mostly tested by calling their functions
 * directly, without the dispatcher. All parts share one settings state, loaded before a test
 * writes its files, so a test that writes app.toml itself must reload.
 */
#include "corvane/bodies/settings/inline_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../core/recording_shell.hpp"
#include "../../core/test_calls.hpp"
#include "../../settings/settings_testing.hpp"
#include "corvane/i18n/bundle.hpp"
#include "corvane/session/session.hpp"
#include "corvane/session/viewer_process.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "zv/app/config.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using calls::Answered;
using settings::testing::key_of;
using settings::testing::shown;
using zv::control::Json;
using zv::testing::read_file;
using zv::testing::write_file;

class InlineCommandsTest : public ::testing::Test {
 protected:
  // The folder is made first, but app.toml is not: the tests start from the defaults and can tell
  // by an empty app_text() that nothing was saved. The session is registered because switching the
  // language also changes its interface lines.
  void SetUp() override {
    fs::create_directories(folder());
    state = settings::load_app_settings(folder(), i18n::Lang::en);
    app.states.manage(state);
    app.states.manage(session::new_session());
    app.shell = &shell;
    attach_inline_commands(app);
  }
  // shell is declared after app and so destroyed before it; clearing the pointer keeps app from
  // holding a dead address during its own destruction.
  void TearDown() override { app.shell = nullptr; }

  fs::path folder() const { return dir.path() / "zv"; }
  fs::path app_toml() const { return folder() / "app.toml"; }
  fs::path client_toml() const { return folder() / "client.toml"; }
  // A missing file reads as empty text, so a test can compare before and after without caring
  // whether the file exists yet.
  std::string app_text() const { return fs::exists(app_toml()) ? read_file(app_toml()) : ""; }

  // Dispatches one call and returns its answer. The wait is for the running total of calls, which
  // holds as long as every call gets exactly one answer and no test dispatches past this helper.
  // The lock is needed because the responder writes to the same list.
  Answered run(CommandId id, std::string_view payload, std::string label = "main") {
    app.dispatcher.dispatch(Invocation(id, std::make_shared<calls::TestWindow>(label),
                                       calls::args(payload),
                                       std::make_unique<calls::TestResponder>(answers, "call")));
    EXPECT_TRUE(answers.wait_for(++calls_made)) << command_name(id);
    std::lock_guard lk(answers.mutex);
    return answers.got.back().second;
  }

  zv::testing::TempDir dir;
  Application app;
  fakes::RecordingShell shell;
  std::shared_ptr<settings::AppState> state;
  calls::Answers answers;
  std::size_t calls_made = 0;
};

TEST_F(InlineCommandsTest, SetLanguage) {
  // Not a language: the value as given, nothing changed or told.
  auto a = run(CommandId::set_language, R"({"language": "english"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"unknown language: english\"");
  a = run(CommandId::set_language, R"({"language": ""})");
  EXPECT_EQ(a.json, "\"unknown language: \"");
  // Empty text means that app.toml was not even created. With nothing emitted and nothing posted,
  // both refusals ended before any effect.
  EXPECT_EQ(app_text(), "");
  EXPECT_TRUE(shell.emitted.empty());
  EXPECT_TRUE(shell.posted.empty());

  // Blanks and case do not matter; both windows are told before the answer, each its bundle.
  a = run(CommandId::set_language, R"({"language": " DE "})");
  ASSERT_TRUE(a.ok) << a.json;
  const auto full = i18n::serialize_i18n_bundle(settings::current_i18n_bundle(*state, false));
  EXPECT_EQ(a.json, full);
  EXPECT_NE(a.json.find("\"lang\":\"de\""), std::string::npos);
  ASSERT_EQ(shell.emitted.size(), 2u);
  EXPECT_EQ(shell.emitted[0].event, "language-changed");
  EXPECT_EQ(shell.emitted[0].label, "main");
  EXPECT_EQ(shell.emitted[0].json, full);
  EXPECT_EQ(shell.emitted[1].label, "panel");
  EXPECT_EQ(shell.emitted[1].json,
            i18n::serialize_i18n_bundle(settings::current_i18n_bundle(*state, true)));
  // The panel's bundle is the smaller one; were both windows sent the same text, this would fail.
  EXPECT_LT(shell.emitted[1].json.size(), full.size());
  EXPECT_EQ(shell.posted.size(), 1u);  // the tray's relabelling
  EXPECT_NE(app_text().find("language = \"de\""), std::string::npos);
  // The viewer's interface lines follow the language in force.
  auto session = app.states.find<session::Session>();
  // The session keeps its own copy of these lines, so it must be updated on a switch or the viewer
  // would stay in the old language.
  EXPECT_EQ(session->lock()->ui_text_lines, session::viewer_ui_text_lines(i18n::Lang::de));
}

TEST_F(InlineCommandsTest, StateBundleAndAdvancedSettings) {
  write_file(app_toml(),
             "[app]\ntheme = \"c\"\nlanguage = \"ru\"\n\n[[recent]]\nmode = \"address\"\n"
             "address = \"h.example:9000\"\nserver = \"\"\nlocal_cursor = false\n\n[[recent]]\n"
             "mode = \"id\"\nid = \"123456789\"\nserver = \"r.example\"\nlocal_cursor = true\n");
  // The state was loaded in SetUp, before this file existed; without the reload, get_state would
  // answer with the defaults.
  settings::reload_settings(*state);
  auto a = run(CommandId::get_state, "{}");
  ASSERT_TRUE(a.ok);
  // The whole text is compared, so member order counts as well. The first recent entry has an
  // empty server and local_cursor false, and both are left out; the second has them set, and both
  // appear.
  EXPECT_EQ(a.json, R"({"theme":"c","language":"ru","lang":"ru","role":null,)"
                    R"("show_advanced":false,"recent":[{"mode":"address",)"
                    R"("address":"h.example:9000"},{"mode":"id","server":"r.example",)"
                    R"("id":"123456789","local_cursor":true}],"platform":"windows","build":")" +
                        std::string(build_id()) + R"(","rendezvous_default":")" +
                        zv::app::builtin_rendezvous_server() + "\"}");
  a = run(CommandId::i18n_bundle, "{}");
  EXPECT_EQ(a.json, i18n::serialize_i18n_bundle(settings::current_i18n_bundle(*state, false)));

  // A file that cannot be written: the switch still answers what was asked.
  if (::geteuid() != 0) {
    ::chmod(folder().c_str(), 0500);
    // The folder is read-only during this call, so the save fails, yet the answer is ok and true.
    // Root ignores the mode bits, hence the condition around it. The mode is put back right after
    // the call, before the checks.
    a = run(CommandId::set_show_advanced, R"({"on": true})");
    ::chmod(folder().c_str(), 0700);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "true");
    EXPECT_EQ(app_text().find("show_advanced = true"), std::string::npos);
  }
  // A string is not taken for a boolean, so this fails as an argument instead of switching
  // anything.
  a = run(CommandId::set_show_advanced, R"({"on": "yes"})");
  EXPECT_FALSE(a.ok);
}

TEST_F(InlineCommandsTest, FavoriteToggle) {
  // The host is known from the viewer's journal alone, which is enough for it to become a
  // favourite, with its fingerprint copied from there.
  write_file(folder() / "known_hosts.toml",
             "[hosts]\n\"h.example:9000\" = \"" + key_of(7) + "\"\n");
  // A malformed `on` is refused before anything is read.
  auto a = run(CommandId::favorite_toggle, R"({"key": "h.example:9000", "on": "yes"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("invalid args `on`"), std::string::npos) << a.json;

  // Without `on` the command flips the present state, here from absent to favourite. Name and PIN
  // start empty, as the journal has neither.
  a = run(CommandId::favorite_toggle, R"({"key": "h.example:9000"})");
  ASSERT_TRUE(a.ok) << a.json;
  auto favs = settings::favorites_snapshot(*state);
  ASSERT_EQ(favs.size(), 1u);
  EXPECT_EQ(favs[0].address, "h.example:9000");
  EXPECT_EQ(favs[0].fingerprint, key_of(7));
  EXPECT_EQ(favs[0].name, "");
  EXPECT_EQ(favs[0].pin_store, "");
  EXPECT_NE(a.json.find("\"favorite\":true"), std::string::npos);

  // Already a favourite: nothing written.
  const std::string written = app_text();
  a = run(CommandId::favorite_toggle, R"({"key": "h.example:9000", "on": true})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(app_text(), written);
  // `on` null toggles: removed.
  a = run(CommandId::favorite_toggle, R"({"key": "h.example:9000", "on": null})");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(settings::favorites_snapshot(*state).empty());
  // Asking for the state already in force succeeds and changes nothing, in this direction too.
  a = run(CommandId::favorite_toggle, R"({"key": "h.example:9000", "on": false})");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(settings::favorites_snapshot(*state).empty());

  // A key that is neither in the journal nor among the favourites has nothing to toggle and is
  // refused.
  a = run(CommandId::favorite_toggle, R"({"key": "nowhere.example:1"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"key":"fav.err.no_host"})");
}

TEST_F(InlineCommandsTest, SessionAndPanelWithoutAViewer) {
  EXPECT_EQ(run(CommandId::show_stream_window, "{}").json, "false");
  // The panel's numbers: a negative lag is refused, null runs.
  auto a = run(CommandId::panel_action, R"({"action": "close", "lag": -1})", "panel");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("invalid args `lag`"), std::string::npos) << a.json;
  std::vector<PanelActionCall> handed;
  // Stands in for the panel's real action and keeps what it is handed. It refers to a local
  // vector, so no panel call may follow once the test body has ended.
  app.panel_action = [&](PanelActionCall c) -> std::expected<bool, std::string> {
    handed.push_back(c);
    if (c.action == "bad") return std::unexpected("unknown panel action: bad");
    return true;
  };
  // A null lag arrives as no value rather than 0, while `at` arrives as the number 17.
  a = run(CommandId::panel_action, R"({"action": "close", "lag": null, "at": 17})", "panel");
  EXPECT_EQ(a.json, "true");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].lag_ms, std::nullopt);
  EXPECT_EQ(handed[0].at_ms, 17u);
  EXPECT_EQ(handed[0].window->label(), "panel");
  // The handler's error text passes through unchanged, quoted as a JSON string.
  a = run(CommandId::panel_action, R"({"action": "bad"})", "panel");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"unknown panel action: bad\"");
}

TEST_F(InlineCommandsTest, SetTheme) {
  // The refused value goes into the message's arguments, so the page can show it in its own
  // language.
  auto a = run(CommandId::set_theme, R"({"theme": "d"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"key":"err.unknown_theme","args":{"value":"d"}})");
  EXPECT_TRUE(shell.emitted.empty());
  // An accepted theme has three effects: the shell applies it, one event is emitted (a language
  // switch emits two) and app.toml is written.
  a = run(CommandId::set_theme, R"({"theme": "b"})");
  EXPECT_EQ(a.json, "\"b\"");
  EXPECT_EQ(shell.themes, std::vector<settings::Theme>{settings::Theme::b});
  ASSERT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.emitted[0].event, "theme-changed");
  EXPECT_NE(app_text().find("theme = \"b\""), std::string::npos);
}

TEST_F(InlineCommandsTest, ClientSettingsOverlayKeys) {
  struct Case {
    std::string patch;
    std::string error;  // the message, or empty when accepted
  };
  // The delay is an unsigned 32-bit integer: 4294967295 is accepted and 4294967296, one more, is
  // refused. 2500.0 is refused although it is whole, since it was written as a fraction. In key
  // order autohide comes before hide_delay_ms and that before panel, which decides the error when
  // two values are bad.
  const Case cases[] = {
      {R"({"app.overlay_hide_delay_ms": 4294967295})", ""},
      {R"({"app.overlay_hide_delay_ms": 4294967296})", R"({"key":"err.client.delay_int"})"},
      {R"({"app.overlay_hide_delay_ms": -1})", R"({"key":"err.client.delay_int"})"},
      {R"({"app.overlay_hide_delay_ms": 2500.0})", R"({"key":"err.client.delay_int"})"},
      {R"({"app.overlay_hide_delay_ms": "2500"})", R"({"key":"err.client.delay_int"})"},
      {R"({"app.overlay_hide_delay_ms": null})", R"({"key":"err.client.delay_int"})"},
      {R"({"app.overlay_panel": null})", R"({"key":"err.client.panel_bool"})"},
      // The first bad key in key order, whatever order the page sent.
      {R"({"app.overlay_panel": 1, "app.overlay_autohide": "x"})",
       R"({"key":"err.client.autohide_bool"})"},
      {R"({"app.overlay_panel": 1, "app.overlay_hide_delay_ms": 1.5})",
       R"({"key":"err.client.delay_int"})"},
      // A good client key beside a bad overlay key is not written either.
      {R"({"client.scale": "stretch", "app.overlay_autohide": 0})",
       R"({"key":"err.client.autohide_bool"})"},
  };
  // The one accepted case comes first and writes app.toml, so `before` has to be taken anew in
  // each round.
  for (const auto& c : cases) {
    const std::string before = app_text();
    auto r = save_client_settings_map(*state, client_toml(), Json::parse(c.patch));
    if (c.error.empty()) {
      // The text after << is evaluated only when the assertion fails, so r.error() is not touched
      // while r holds a value.
      ASSERT_TRUE(r.has_value()) << c.patch << " " << shown(r.error());
      EXPECT_EQ((*r)["app.overlay_hide_delay_ms"], 4294967295u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.patch;
      EXPECT_EQ(shown(r.error()), c.error) << c.patch;
      EXPECT_EQ(app_text(), before) << c.patch;
      // This holds for the accepted case as well, as the check after the loop confirms: overlay
      // keys go to app.toml, and client.toml is not created for them.
      EXPECT_FALSE(fs::exists(client_toml())) << c.patch;
    }
  }

  // The delay alone: an empty client patch, app.toml changed, the three keys answered.
  auto r = save_client_settings_map(*state, client_toml(),
                                    Json::parse(R"({"app.overlay_hide_delay_ms": 0})"));
  ASSERT_TRUE(r.has_value());
  // Zero is the lower end of the range and is kept as a number, not taken as unset.
  EXPECT_EQ((*r)["app.overlay_hide_delay_ms"], 0);
  EXPECT_EQ((*r)["app.overlay_panel"], true);
  EXPECT_EQ((*r)["app.overlay_autohide"], true);
  // The refused patch with "stretch" left no trace, so the scale is still the default.
  EXPECT_EQ((*r)["client.scale"], "fit");
  EXPECT_NE(app_text().find("overlay_hide_delay_ms = 0"), std::string::npos);
  EXPECT_FALSE(fs::exists(client_toml()));
}

TEST_F(InlineCommandsTest, ClientSettingsClientKeys) {
  // No file: the defaults of empty text and the three keys.
  auto got = client_settings_map(*state, client_toml());
  ASSERT_TRUE(got.has_value());
  // The map holds each client key, set or not, plus the three app.overlay keys.
  EXPECT_EQ(got->size(), settings::kClientSettingKeys.size() + 3);
  EXPECT_EQ((*got)["client.present"], "borderless");
  EXPECT_EQ((*got)["app.overlay_hide_delay_ms"], 3000);

  // Writes both keys first, so that the nulls below have something to remove.
  auto r = save_client_settings_map(
      *state, client_toml(),
      Json::parse(R"({"client.chroma": "yuv420", "client.smoothing": "off"})"));
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  const std::string app_before = app_text();
  // Nulls remove the keys from client.toml and leave app.toml alone.
  r = save_client_settings_map(*state, client_toml(),
                               Json::parse(R"({"client.chroma": null, "client.smoothing": null})"));
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  // A removed key answers with its default, so the page sees "auto" where the file now has
  // nothing.
  EXPECT_EQ((*r)["client.chroma"], "auto");
  EXPECT_EQ((*r)["client.smoothing"], "auto");
  EXPECT_EQ(read_file(client_toml()).find("chroma"), std::string::npos) << read_file(client_toml());
  EXPECT_EQ(read_file(client_toml()).find("smoothing"), std::string::npos);
  EXPECT_EQ(app_text(), app_before);
  EXPECT_EQ(r->size(), settings::kClientSettingKeys.size() + 3);

  // A file that cannot be read is its own text.
  fs::remove(client_toml());
  // A directory of that name exists but cannot be read as a file, which makes the read fail even
  // for root, where mode bits would not. A missing file would give the defaults instead.
  fs::create_directory(client_toml());
  got = client_settings_map(*state, client_toml());
  ASSERT_FALSE(got.has_value());
  // Searching backwards from position 0 tests for a prefix. The rest of the message is the
  // system's own error text, which is left unchecked.
  EXPECT_EQ(
      shown(got.error()).rfind(R"({"key":"err.client.read","args":{"error":"client.toml: )", 0), 0u)
      << shown(got.error());

  // Without `patch`: the shell's missing-key text.
  auto a = run(CommandId::save_client_settings, "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"command save_client_settings missing required key patch\"");
}

}  // namespace
}  // namespace corvane
