#include "corvane/settings/connect_check.hpp"

#include <gtest/gtest.h>

#include "../settings/settings_testing.hpp"
#include "corvane/settings/favorites.hpp"
#include "corvane/settings/store.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using Kind = ConnectPlan::Kind;
using testing::key_of;
using testing::Lines;
using testing::shown;

// Three well-formed keys; B in lower case is still B.
const std::string A = key_of(0xa1), B = key_of(0xb2), C = key_of(0xc3);

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

constexpr std::string_view kHost = "host.example:47989";
constexpr std::string_view kPin = "123456";

ConnectRequest to_host(std::string pin = {}, std::string fingerprint = {}) {
  ConnectRequest r;
  r.address = " " + std::string(kHost) + " ";
  r.pin = zv::control::SecretText(pin);
  r.fingerprint = std::move(fingerprint);
  return r;
}

ConnectRequest by_id(std::string server, std::string pin = {}) {
  ConnectRequest r;
  r.mode = ConnectMode::id;
  r.server = std::move(server);
  r.id = "123 456 789";
  r.pin = zv::control::SecretText(pin);
  return r;
}

// A settings folder with at most one favourite, whose PIN is saved under the test's key file.
class ConnectCheckTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "zv"; }
  fs::path key_file() const { return dir_.path() / "pin.key"; }

  Favorite favorite(std::string fingerprint, bool with_pin = true) {
    Favorite f;
    f.address = std::string(kHost);
    f.fingerprint = std::move(fingerprint);
    f.name = "office";
    if (with_pin) f.pin_store = protect_pin(key_file(), kHost, kPin).value();
    return f;
  }
  Favorite id_favorite(std::string server) {
    Favorite f;
    f.mode = ConnectMode::id;
    f.id = "123456789";
    f.server = std::move(server);
    f.fingerprint = A;
    f.pin_store = protect_pin(key_file(), "id:123456789", kPin).value();
    return f;
  }
  // The settings as a file and loaded from it.
  std::shared_ptr<AppState> with(std::vector<Favorite> favorites,
                                 std::map<std::string, std::string> marks = {}) {
    Settings s;
    s.favorites = std::move(favorites);
    s.fingerprint_changed = std::move(marks);
    write(s);
    return load_app_settings(folder(), i18n::Lang::en);
  }
  void write(const Settings& s) { ASSERT_TRUE(save_app_settings(s, folder() / "app.toml")); }
  Settings on_disk() const {
    return read_app_settings_text(zv::testing::read_file(folder() / "app.toml")).value();
  }

  ConnectPreparation prepare(AppState& state, KnownHosts journal, ConnectRequest request,
                             std::optional<ReplaceQuestion> answer = std::nullopt,
                             std::function<void(int)> before_confirm = {}) {
    return prepare_connect(state, {std::move(journal),
                                   std::move(request),
                                   std::move(answer),
                                   {key_file(), std::move(before_confirm)}});
  }

  zv::testing::TempDir dir_;
};

TEST_F(ConnectCheckTest, WhatThePlanDecides) {
  const KnownHosts none;
  const KnownHosts on_record{{std::string(kHost), A}};
  const KnownHosts elsewhere{{"other.example:1", C}};
  const KnownHosts b_elsewhere{{"other.example:1", B}};
  struct Case {
    const char* what;
    KnownHosts journal;
    std::optional<Favorite> favorite;
    ConnectRequest request;
    std::optional<ReplaceQuestion> answer;
    std::variant<ConnectPlan, std::string> want;  // the plan, or the message's JSON
  };
  const ReplaceQuestion changed{A, B, false, false, false};
  const ReplaceQuestion fresh{"", B, false, false, true};
  const auto ask = [](ReplaceQuestion q) { return ConnectPlan{Kind::ask, std::move(q)}; };
  const std::vector<Case> cases = {
      {"no key given", on_record, {}, to_host(), {}, ConnectPlan{}},
      {"an empty journal never asks", none, {}, to_host("", B), {}, ConnectPlan{}},
      {"the key on record", on_record, {}, to_host("", " " + lower(A) + " "), {}, ConnectPlan{}},
      {"another key on record", on_record, {}, to_host("", B), {}, ask(changed)},
      {"a new host", elsewhere, {}, to_host("", B), {}, ask(fresh)},
      {"a key recorded for another host", b_elsewhere, {}, to_host("", B), {}, ConnectPlan{}},
      {"the accepted change",
       on_record,
       {},
       to_host("", B),
       ReplaceQuestion{A, lower(B), true, false, false},
       ConnectPlan{Kind::replace_confirmed, changed}},
      {"an answer about other keys asks again",
       on_record,
       {},
       to_host("", B),
       ReplaceQuestion{C, B, false, false, false},
       ask(changed)},
      {"an answer for a new host does not confirm a change",
       on_record,
       {},
       to_host("", B),
       ReplaceQuestion{A, B, false, false, true},
       ask(changed)},
      {"the accepted new host",
       elsewhere,
       {},
       to_host("", B),
       fresh,
       ConnectPlan{Kind::new_host_confirmed, fresh}},
      {"a new host answered with drops_pin asks again",
       elsewhere,
       {},
       to_host("", B),
       ReplaceQuestion{"", B, false, true, true},
       ask(fresh)},
      // A favourite with a saved PIN, bound to A.
      {"the saved PIN's key is on record", on_record, favorite(A), to_host(), {}, ConnectPlan{}},
      {"the saved PIN's key against another record",
       KnownHosts{{std::string(kHost), C}},
       favorite(A),
       to_host(),
       {},
       ask({C, A, true, false, false})},
      {"the saved PIN's key given as typed",
       KnownHosts{{std::string(kHost), C}},
       favorite(A),
       to_host("", A),
       {},
       ask({C, A, false, false, false})},
      {"a typed PIN and a new key drop the saved PIN",
       on_record,
       favorite(A),
       to_host("654321", B),
       {},
       ask({A, B, false, true, false})},
      {"an answer from before the PIN was saved asks again", on_record, favorite(A),
       to_host("654321", B), changed, ask({A, B, false, true, false})},
      {"from_favorite is not compared", on_record, favorite(A), to_host("654321", B),
       ReplaceQuestion{A, B, true, true, false},
       ConnectPlan{Kind::replace_confirmed, {A, B, false, true, false}}},
      {"no PIN typed and another key than the saved PIN's",
       on_record,
       favorite(A),
       to_host("", B),
       {},
       std::string(R"({"key":"fav.err.pin_target"})")},
      {"a favourite without a saved PIN plans as none",
       on_record,
       favorite(A, false),
       to_host("", B),
       {},
       ask(changed)},
      {"an ID favourite: the server in another letter case",
       none,
       id_favorite("Rdv.Example:7000"),
       by_id(" rdv.example:7000 "),
       {},
       ConnectPlan{}},
      {"an ID favourite: another server",
       none,
       id_favorite("rdv.example:7000"),
       by_id("rdv2.example:7000"),
       {},
       std::string(R"({"key":"fav.err.pin_target"})")},
      {"an ID favourite: another server with a typed PIN",
       none,
       id_favorite("rdv.example:7000"),
       by_id("rdv2.example:7000", "654321"),
       {},
       ConnectPlan{}},
      // A saved PIN whose key was removed waits for the next one.
      {"a waiting PIN and nothing on record: nothing to check before the viewer says the key",
       elsewhere,
       favorite(""),
       to_host(),
       {},
       ConnectPlan{}},
      {"a waiting PIN goes with the key on record",
       on_record,
       favorite(""),
       to_host(),
       {},
       ConnectPlan{}},
      {"a waiting PIN goes with a typed key, asked about as a new host",
       elsewhere,
       favorite(""),
       to_host("", B),
       {},
       ask(fresh)},
      {"a waiting PIN is bound to no key: a change takes nothing away",
       on_record,
       favorite(""),
       to_host("654321", B),
       {},
       ask(changed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Favorite> favorites;
    if (c.favorite) favorites.push_back(*c.favorite);
    auto state = with(favorites);
    auto got = plan_connect(*state, c.journal, c.request, c.answer);
    if (const auto* plan = std::get_if<ConnectPlan>(&c.want)) {
      ASSERT_TRUE(got) << shown(got.error());
      EXPECT_EQ(static_cast<int>(got->kind), static_cast<int>(plan->kind));
      EXPECT_EQ(got->question, plan->question);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(shown(got.error()), std::get<std::string>(c.want));
    }
  }
}

TEST_F(ConnectCheckTest, AMarkedHostIsRefusedUntilItIsForgotten) {
  auto state = with({}, {{std::string(kHost), B}});
  const auto got = plan_connect(*state, {}, to_host("", A), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(shown(got.error()),
            R"({"key":"err.fingerprint_changed","args":{"observed":")" + B + R"("}})");
  EXPECT_TRUE(settings_remove_host_entry(*state, kHost));
  EXPECT_TRUE(plan_connect(*state, {}, to_host("", A), {}));
}

TEST_F(ConnectCheckTest, TheSavedPinGoesIntoTheRequestWithItsKey) {
  auto state = with({favorite(A)});
  auto got = prepare(*state, {{std::string(kHost), A}}, to_host());
  auto* go = std::get_if<ConnectLaunch>(&got);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->request.pin.view(), kPin);
  EXPECT_EQ(go->request.fingerprint, A);
  EXPECT_FALSE(go->replaced);

  // A typed PIN is used as it is; the saved one is never read.
  got = prepare(*state, {{std::string(kHost), A}}, to_host("654321", A));
  go = std::get_if<ConnectLaunch>(&got);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->request.pin.view(), "654321");
}

TEST_F(ConnectCheckTest, ASavedPinThatWaitsForAKeyGoesOnlyWithOneTheUserConfirmed) {
  auto state = with({favorite("")});
  // Nothing gives a key: the viewer only learns it, and the PIN stays here.
  auto got = prepare(*state, {{"other.example:1", C}}, to_host());
  auto* go = std::get_if<ConnectLaunch>(&got);
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->key_probe);
  EXPECT_EQ(go->request.pin.view(), "");
  EXPECT_EQ(go->request.fingerprint, "");
  // The key on record by now, or a typed key: the PIN goes with it.
  for (const auto& [journal, request] : {std::pair{KnownHosts{{std::string(kHost), A}}, to_host()},
                                         std::pair{KnownHosts{}, to_host("", A)}}) {
    got = prepare(*state, journal, request);
    go = std::get_if<ConnectLaunch>(&got);
    ASSERT_TRUE(go);
    EXPECT_FALSE(go->key_probe);
    EXPECT_EQ(go->request.pin.view(), kPin);
    EXPECT_EQ(go->request.fingerprint, A);
  }
  EXPECT_EQ(on_disk().favorites.at(0).fingerprint, "") << "preparing binds nothing";

  // The user trusted the key the viewer reported: the PIN goes with that request.
  ConnectRequest trusted = to_host("", B);
  EXPECT_FALSE(fill_waiting_pin(*state, trusted, {key_file(), {}}));
  EXPECT_EQ(trusted.pin.view(), kPin);
  ConnectRequest typed = to_host("654321", B);
  EXPECT_FALSE(fill_waiting_pin(*state, typed, {key_file(), {}}));
  EXPECT_EQ(typed.pin.view(), "654321") << "a typed PIN stays";
  ConnectRequest elsewhere;
  elsewhere.address = "other.example:1";
  EXPECT_FALSE(fill_waiting_pin(*state, elsewhere, {key_file(), {}}));
  EXPECT_EQ(elsewhere.pin.view(), "") << "another host's favourite gives nothing";
  ConnectRequest unreadable = to_host("", B);
  const auto failed = fill_waiting_pin(*state, unreadable, {dir_.path() / "other.key", {}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(shown(*failed), R"({"key":"fav.err.pin_unreadable"})");

  // Connected: the PIN is bound to the key the journal records now, name and PIN kept.
  bind_waiting_pin(*state, {{std::string(kHost), B}}, kHost);
  for (const auto& f : {on_disk().favorites.at(0), find_favorite(*state, kHost).value()}) {
    EXPECT_EQ(f.fingerprint, B);
    EXPECT_EQ(f.name, "office");
    EXPECT_FALSE(f.pin_store.empty());
  }
  bind_waiting_pin(*state, {{std::string(kHost), C}}, kHost);
  EXPECT_EQ(on_disk().favorites.at(0).fingerprint, B) << "a bound PIN stays bound";
}

TEST_F(ConnectCheckTest, AnAcceptedChangeMovesTheFavouriteAndDropsItsPin) {
  auto state = with({favorite(A)});
  const Favorite before = on_disk().favorites.at(0);
  const KnownHosts journal{{std::string(kHost), A}};
  auto asked = prepare(*state, journal, to_host("654321", B));
  ASSERT_TRUE(std::holds_alternative<ConnectAsk>(asked));
  const ReplaceQuestion q = std::get<ConnectAsk>(asked).question;
  EXPECT_TRUE(q.drops_pin);
  EXPECT_EQ(on_disk().favorites.at(0), before) << "asking changes nothing";

  Lines lines;
  auto got = prepare(*state, journal, to_host("654321", B), q);
  auto* go = std::get_if<ConnectLaunch>(&got);
  ASSERT_TRUE(go) << (std::holds_alternative<i18n::UiMessage>(got)
                          ? shown(std::get<i18n::UiMessage>(got))
                          : "asked again");
  EXPECT_EQ(go->replaced, A);
  EXPECT_EQ(go->request.pin.view(), "654321");
  for (const auto& f : {on_disk().favorites.at(0), find_favorite(*state, kHost).value()}) {
    EXPECT_EQ(f.fingerprint, B);
    EXPECT_EQ(f.pin_store, "");
    EXPECT_EQ(f.name, "office");
  }
  const std::string logged = lines.text();
  EXPECT_NE(logged.find("избранное перепривязано к новому ключу"), std::string::npos) << logged;
  EXPECT_NE(logged.find("dropped_pin=true"), std::string::npos) << logged;
  EXPECT_NE(logged.find("key=\"" + std::string(kHost) + "\""), std::string::npos) << logged;
}

TEST_F(ConnectCheckTest, AnAcceptedChangeOfARecordKeepsTheSavedPinsBinding) {
  auto state = with({favorite(A)});
  const Favorite before = on_disk().favorites.at(0);
  const KnownHosts journal{{std::string(kHost), C}};
  const ReplaceQuestion q{C, A, true, false, false};
  auto got = prepare(*state, journal, to_host(), q);
  auto* go = std::get_if<ConnectLaunch>(&got);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->replaced, C);
  EXPECT_EQ(go->request.pin.view(), kPin);
  EXPECT_EQ(go->request.fingerprint, A);
  EXPECT_EQ(on_disk().favorites.at(0), before) << "bound to the key it presents: no move";
}

TEST_F(ConnectCheckTest, WhenTheSavedPinCannotBeUsed) {
  const KnownHosts journal{{std::string(kHost), A}};
  {
    SCOPED_TRACE("app.toml no longer reads while the favourite has a saved PIN");
    auto state = with({favorite(A)});
    zv::testing::write_file(folder() / "app.toml", "[[favorites]\n");
    auto got = prepare(*state, journal, to_host());
    ASSERT_TRUE(std::holds_alternative<i18n::UiMessage>(got));
    EXPECT_EQ(shown(std::get<i18n::UiMessage>(got)), R"({"key":"fav.err.settings_read"})");
  }
  {
    SCOPED_TRACE("the same without a saved PIN goes on without one");
    auto state = with({favorite(A, false)});
    zv::testing::write_file(folder() / "app.toml", "[[favorites]\n");
    auto got = prepare(*state, journal, to_host());
    ASSERT_TRUE(std::holds_alternative<ConnectLaunch>(got));
    EXPECT_EQ(std::get<ConnectLaunch>(got).request.pin.view(), "");
  }
  {
    SCOPED_TRACE("a PIN saved under another key file");
    auto state = with({favorite(A)});
    auto got = prepare_connect(*state,
                               {journal, to_host(), std::nullopt, {dir_.path() / "other.key", {}}});
    ASSERT_TRUE(std::holds_alternative<i18n::UiMessage>(got));
    EXPECT_EQ(shown(std::get<i18n::UiMessage>(got)), R"({"key":"fav.err.pin_unreadable"})");
    EXPECT_EQ(on_disk().favorites.at(0).pin_store, find_favorite(*state, kHost)->pin_store);
    EXPECT_FALSE(on_disk().favorites.at(0).pin_store.empty()) << "the saved PIN is kept";
  }
  {
    SCOPED_TRACE("the file's favourite is bound to a key the plan did not check");
    auto state = with({favorite(A)});
    Settings s = on_disk();
    s.favorites.at(0).fingerprint = C;
    write(s);
    auto got = prepare(*state, journal, to_host());
    ASSERT_TRUE(std::holds_alternative<i18n::UiMessage>(got));
    EXPECT_EQ(shown(std::get<i18n::UiMessage>(got)), R"({"key":"fav.err.changed"})");
  }
}

TEST_F(ConnectCheckTest, AFavouriteThatChangesWhileItsPinIsRead) {
  const KnownHosts journal{{std::string(kHost), A}};
  struct Case {
    const char* what;
    std::vector<int> change_before;  // the attempts after whose read the favourite is renamed
    bool launches;
    std::size_t reads;
  };
  const Case cases[] = {
      {"no change", {}, true, 1},
      {"one change: the second attempt stands", {1}, true, 2},
      {"two changes", {1, 2}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = with({favorite(A)});
    std::vector<int> reads;
    auto got = prepare(*state, journal, to_host(), std::nullopt, [&](int attempt) {
      reads.push_back(attempt);
      if (std::find(c.change_before.begin(), c.change_before.end(), attempt) ==
          c.change_before.end())
        return;
      Settings s = on_disk();
      s.favorites.at(0).name += "+";  // another process of the user edits the favourite
      write(s);
    });
    if (c.launches) {
      ASSERT_TRUE(std::holds_alternative<ConnectLaunch>(got));
      EXPECT_EQ(std::get<ConnectLaunch>(got).request.pin.view(), kPin);
    } else {
      ASSERT_TRUE(std::holds_alternative<i18n::UiMessage>(got));
      EXPECT_EQ(shown(std::get<i18n::UiMessage>(got)), R"({"key":"fav.err.pin_unreadable"})");
    }
    EXPECT_EQ(reads.size(), c.reads) << "at most two reads";
  }
}

}  // namespace
}  // namespace corvane::settings
