/*
 * Tests how a favourite's name and PIN are edited, at three depths: the request text alone, the
 * whole command through the dispatcher, and the job run directly. The fixture keeps its files in a
 * temporary folder and stores two favourites there before the command is attached. A test then
 * writes the journal or client.toml, sends a request and checks both the answer and the text of
 * app.toml. The order matters, since a PIN is accepted only when the journal already holds the
 * fingerprint that the request expects.
 */
#include "corvane/bodies/settings/favorite_edit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../core/test_calls.hpp"
#include "../../settings/settings_testing.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/settings/favorites.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using settings::ConnectMode;
using settings::Favorite;
using settings::testing::key_of;

TEST(FavoriteEditRequest, ReadLikeTheConnectForm) {
  // The text carries an unknown member, `extra`, with `pin` twice inside it. Reading still
  // succeeds, so unknown members are passed over and the duplicate check covers the request's own
  // fields, not nested objects. Blanks stay in place here; trimming comes later, in the command.
  const auto full = settings::read_favorite_edit_text(
      R"({"key":"id:42","name":" Office ","pin":" 123456 ","clear_pin":true,)"
      R"("expected_fingerprint":"ZV1-AB","extra":{"pin":"x","pin":"y"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->key, "id:42");
  EXPECT_EQ(full->name, " Office ") << "the texts are kept as sent";
  EXPECT_EQ(full->pin.view(), " 123456 ");
  EXPECT_TRUE(full->clear_pin);
  EXPECT_EQ(full->expected_fingerprint, "ZV1-AB");

  // Absent members take their defaults, and a null fingerprint counts as absent. For `pin` null is
  // refused, as a case below shows.
  const auto empty = settings::read_favorite_edit_text(R"({"expected_fingerprint":null})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->key, "");
  EXPECT_EQ(empty->pin.view(), "");
  EXPECT_FALSE(empty->clear_pin);
  EXPECT_EQ(empty->expected_fingerprint, std::nullopt);

  // The array form goes by position: key, name, pin, clear_pin, expected_fingerprint. Three
  // elements are enough, the last two being optional, while the six-element case below is refused.
  const auto array = settings::read_favorite_edit_text(R"(["h:1", "n", "654321"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->key, "h:1");
  EXPECT_EQ(array->pin.view(), "654321");

  struct Case {
    const char* text;
    const char* why;
  };
  // Wrong types are quoted back for other fields, as in integer `7` for the name, but the message
  // for a numeric PIN names just the type. A repeated field is refused rather than letting one of
  // its values win.
  const Case refused[] = {
      {R"({"key":"h:1","key":"h:2"})", "duplicate field `key`"},
      {R"({"pin":"111111","pin":"222222"})", "duplicate field `pin`"},
      {R"({"pin":918273})", "invalid type: integer, expected a string"},
      {R"({"pin":null})", "invalid type: null, expected a string"},
      {R"({"clear_pin":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"(["a","b","c",false,null,1])",
       "invalid length 6, expected struct FavoriteEdit with 5 elements"},
      {R"("h:1")", "invalid type: string \"h:1\", expected struct FavoriteEdit"},
      {R"({"key":)", "the favourite request is not JSON"},
  };
  for (const auto& c : refused) {
    const auto r = settings::read_favorite_edit_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.why) << c.text;
    EXPECT_EQ(r.error().find("918273"), std::string::npos) << "a refusal never quotes the PIN";
  }
}

// The command as the favourite dialog calls it, on real files: app.toml, the viewer's journal
// beside it, client.toml, and the protected PIN's key in the data folder.
class FavoriteEditCommandTest : public calls::CallTest {
 protected:
  // The environment is set before the settings load, so that the configuration and data folders
  // both resolve inside the temporary folder. The favourites differ on purpose: the first has an
  // address, the second an id and an empty server, which an edit with a PIN has to fill in.
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    state_ = settings::load_app_settings(dir_.path() / "zv", i18n::Lang::en);
    app_.states.manage(state_);
    ASSERT_TRUE(settings::settings_add_favorite(
        *state_, Favorite{ConnectMode::address, "h.example:1", "", "", "", "Old", ""}));
    ASSERT_TRUE(settings::settings_add_favorite(
        *state_, Favorite{ConnectMode::id, "", "", "42", "", "", ""}));
    attach_favorite_edit(app_);
    // The command answers through tasks on a runtime, here with one worker. The dispatcher gets
    // the address of the object inside tasks_, so tasks_ must not be emplaced again while calls
    // may still arrive.
    auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    tasks_.emplace(*rt_);
    app_.dispatcher.set_tasks(&*tasks_);
  }
  void TearDown() override {
    // If an assertion in SetUp stops early, tasks_ is still empty, yet TearDown runs all the same.
    if (tasks_) tasks_->close();
  }
  // Replaces the whole journal, so hosts from an earlier call are gone. Callers pass complete TOML
  // lines with quoted keys, since a key such as h.example:1 is not valid bare.
  void journal(const std::string& lines) {
    zv::testing::write_file(dir_.path() / "zv" / "known_hosts.toml", "[hosts]\n" + lines);
  }
  // Sends one request and blocks until its answer is there. The count is taken under the lock and
  // before the dispatch, because the answer may come from the worker thread at once; counting
  // afterwards could miss it and wait for one more. Calls must not overlap, as the last answer is
  // taken to be this one.
  calls::Answered edit(const std::string& request) {
    std::size_t before;
    {
      std::lock_guard lk(answers.mutex);
      before = answers.got.size();
    }
    const std::string text = R"({"request":)" + request + "}";
    Invocation inv = call(CommandId::favorite_edit, text);
    // A parsed JSON object holds one value per name, so repeats have to be found in the raw text.
    // Without this line the duplicate `key` case in Refusals would not be noticed.
    inv.set_repeated(zv::control::repeated_members(text));  // as the bridge reads the page's text
    app_.dispatcher.dispatch(std::move(inv));
    EXPECT_TRUE(answers.wait_for(before + 1));
    return last();
  }
  // Finds the row with this key in the answered list. Without such a row it gives JSON null, on
  // which the callers' at() throws, so a missing host fails the test instead of passing unseen.
  nlohmann::json entry(const calls::Answered& a, std::string_view key) {
    const auto list = nlohmann::json::parse(a.json);
    for (const auto& e : list)
      if (e.at("key") == key) return e;
    return nullptr;
  }
  std::string app_toml() { return zv::testing::read_file(dir_.path() / "zv" / "app.toml"); }

  // Members are destroyed from the bottom up: tasks_ goes before the runtime it was built on, and
  // both go before app_.
  zv::testing::EnvGuard env_;
  zv::testing::TempDir dir_;
  std::shared_ptr<settings::AppState> state_;
  Application app_;
  std::optional<zv::runtime::Runtime> rt_;
  std::optional<CommandTasks> tasks_;
};

TEST_F(FavoriteEditCommandTest, NamesAndPinsAnswerWithTheHostList) {
  const std::string fp = key_of(1);
  journal("'h.example:1' = '" + fp + "'\n");
  // The leading blanks are trimmed and the line break vanishes without leaving a blank, so "A" and
  // "very" join to "Avery". The cut then falls after 40 characters, inside the word "ending".
  auto a = edit(
      R"({"key":"h.example:1","name":"  A\nvery long name of fifty characters, ending here"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(entry(a, "h.example:1").at("name"), "Avery long name of fifty characters, end")
      << "the break removed, 40 characters kept";
  EXPECT_EQ(entry(a, "h.example:1").at("pin_saved"), false);

  // Blanks around the PIN are dropped before its digits are checked, and the expected fingerprint
  // equals the one in the journal, which is what lets the PIN be stored.
  a = edit(R"({"key":"h.example:1","name":"Office","pin":" 123456 ","clear_pin":true,)"
           R"("expected_fingerprint":")" +
           fp + R"("})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(entry(a, "h.example:1").at("pin_saved"), true) << "the PIN wins over clear_pin";
  EXPECT_EQ(entry(a, "h.example:1").at("pin_fingerprint"), fp);
  EXPECT_EQ(app_toml().find("123456"), std::string::npos) << "only the protected text is kept";
  EXPECT_NE(app_toml().find("dpapi:"), std::string::npos);

  // A rename keeps the PIN; clear_pin without a PIN removes it.
  a = edit(R"({"key":"h.example:1","name":"Office 2"})");
  EXPECT_EQ(entry(a, "h.example:1").at("pin_saved"), true);
  a = edit(R"({"key":"h.example:1","name":"Office 2","clear_pin":true})");
  EXPECT_EQ(entry(a, "h.example:1").at("pin_saved"), false);
}

TEST_F(FavoriteEditCommandTest, AnIdFavouriteTakesTheViewersServer) {
  const std::string fp = key_of(2);
  journal("'id:42' = '" + fp + "'\n");
  // The journal does know this host, so the refusal comes from the missing server alone.
  auto a = edit(R"({"key":"id:42","pin":"654321","expected_fingerprint":")" + fp + R"("})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"key":"fav.err.pin_unpinned"})") << "no client.toml: no server";

  zv::testing::write_file(dir_.path() / "zv" / "client.toml",
                          "[rendezvous]\nserver = \"rdv.example:7301\"\n");
  // The same request now passes without reloading the settings: client.toml is read at the time of
  // the edit.
  a = edit(R"({"key":"id:42","pin":"654321","expected_fingerprint":")" + fp + R"("})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(entry(a, "id:42").at("server"), "rdv.example:7301");
  EXPECT_EQ(entry(a, "id:42").at("pin_saved"), true);
}

TEST_F(FavoriteEditCommandTest, Refusals) {
  const std::string fp = key_of(3);
  const std::string before = app_toml();
  struct Case {
    std::string request;
    std::string answer;
  };
  // The two malformed PINs are refused for their digits although the journal lacks the host too,
  // so that check comes first. The last two cases fail while the arguments are read, and their
  // answer is a plain JSON string instead of an object with a key.
  const Case cases[] = {
      {R"({"key":"nobody:1","name":"x"})", R"({"key":"fav.err.no_host"})"},
      {R"({"key":"h.example:1","pin":"12345"})", R"({"key":"fav.err.pin_digits"})"},
      {R"({"key":"h.example:1","pin":"12345a"})", R"({"key":"fav.err.pin_digits"})"},
      // Never connected: the journal does not know the host, whatever the dialog showed.
      {R"({"key":"h.example:1","pin":"123456","expected_fingerprint":")" + fp + R"("})",
       R"({"key":"fav.err.pin_unpinned"})"},
      {R"({"key":"h.example:1","key":"id:42"})",
       R"("invalid args `request` for command `favorite_edit`: duplicate field `key`")"},
      {R"({"key":"h.example:1","pin":123456})",
       R"("invalid args `request` for command `favorite_edit`: invalid type: integer, expected a string")"},
  };
  for (const auto& c : cases) {
    const auto a = edit(c.request);
    EXPECT_FALSE(a.ok) << c.request;
    EXPECT_EQ(a.json, c.answer) << c.request;
  }
  journal("'h.example:1' = '" + key_of(4) + "'\n");
  const auto a =
      edit(R"({"key":"h.example:1","pin":"123456","expected_fingerprint":")" + fp + R"("})");
  EXPECT_EQ(a.json, R"({"key":"fav.err.binding_changed"})") << "the key changed meanwhile";
  // One comparison covers all the refusals above: none of them may have written to app.toml.
  EXPECT_EQ(app_toml(), before);
}

TEST_F(FavoriteEditCommandTest, AFavouriteRemovedInAnotherWindowMeanwhile) {
  // The command finds it; the edit, which reads app.toml again, does not.
  settings::AppState other(dir_.path() / "zv" / "app.toml",
                           state_->read([](const auto& s) { return s; }), i18n::Lang::en);
  settings::settings_remove_favorite(other, "h.example:1");
  const auto job = favorite_edit_job(
      *state_, settings::FavoriteEdit{"h.example:1", "x", {}, false, {}}, nullptr);
  const auto r = run_favorite_edit(*state_, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key_or_text(), "fav.err.no_host");
}

}  // namespace
}  // namespace corvane
