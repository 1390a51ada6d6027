#include "corvane/settings/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/settings/host_key.hpp"
#include "settings_testing.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using testing::FlockHolder;
using zv::testing::read_file;
using zv::testing::write_file;

using testing::Lines;

class StoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "zv"; }
  fs::path app_toml() const { return folder() / "app.toml"; }
  std::shared_ptr<AppState> load() { return load_app_settings(folder(), i18n::Lang::de); }
  void write_app_toml(std::string_view text) {
    fs::create_directories(folder());
    write_file(app_toml(), text);
  }
  Settings on_disk() const {
    auto s = read_app_settings_text(read_file(app_toml()));
    EXPECT_TRUE(s.has_value());
    return s.value_or(Settings{});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder()))
      out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  zv::testing::TempDir dir_;
};

// The beginning of the name a broken app.toml is moved aside to (not a catalogue key).
const std::string kAside = std::string("app.toml") + ".bad-";

RecentHost by_address(std::string address) {
  return RecentHost{ConnectMode::address, std::move(address), "", "", "", false};
}

Favorite favourite(std::string address, std::string pin_store = {}) {
  return Favorite{ConnectMode::address, std::move(address), "", "", "ZV1-F", "",
                  std::move(pin_store)};
}

TEST(StoreFolders, FromTheEnvironment) {
  const auto env = [](std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
    std::map<std::string, std::string, std::less<>> m;
    for (auto [k, v] : vars) m.emplace(std::string(k), std::string(v));
    return [m](std::string_view name) -> std::optional<std::string> {
      const auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(appdata_dir(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), fs::path("/c/zv"));
  EXPECT_EQ(appdata_dir(env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), fs::path("/h/.config/zv"));
  EXPECT_EQ(appdata_dir(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
            fs::path("/h/.config/zv"));
  EXPECT_EQ(appdata_dir(env({})), std::nullopt);
  EXPECT_EQ(appdata_dir(env({{"HOME", ""}})), std::nullopt);
  EXPECT_EQ(local_appdata_dir(env({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})), fs::path("/d/zv"));
  EXPECT_EQ(local_appdata_dir(env({{"HOME", "/h"}})), fs::path("/h/.local/share/zv"));
  EXPECT_EQ(local_appdata_dir(env({{"XDG_DATA_HOME", "/d"}})), fs::path("/d/zv"));
}

TEST_F(StoreTest, WordsAreCheckedBeforeAnyLock) {
  auto s = load();
  EXPECT_EQ(settings_set_theme(*s, "  B "), Theme::b);
  EXPECT_EQ(on_disk().app.theme, Theme::b);
  for (std::string_view bad : {"d", "ab", ""}) {
    const auto r = settings_set_theme(*s, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(i18n::message_json_text(r.error()),
              R"({"key":"err.unknown_theme","args":{"value":")" + std::string(bad) + R"("}})");
  }
  EXPECT_EQ(settings_snapshot(*s).app.theme, Theme::b);
  EXPECT_EQ(settings_set_language(*s, "AUTO"), LanguageChoice::automatic);
  EXPECT_EQ(settings_set_language(*s, "De"), LanguageChoice::de);
  EXPECT_EQ(settings_set_language(*s, "fr"), std::unexpected(std::string("unknown language: fr")));
  EXPECT_EQ(on_disk().app.language, LanguageChoice::de);
  EXPECT_EQ(language_in_force(*s), i18n::Lang::de);
}

TEST_F(StoreTest, UnchangedValueWritesNothing) {
  write_app_toml("[app]\ntheme = 'b'  # hand-written\n");
  auto s = load();
  const auto before = zv::platform::file_stamp(app_toml());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move the stamp
  EXPECT_EQ(settings_set_theme(*s, "b"), Theme::b);
  EXPECT_TRUE(settings_set_update_check(*s, true).has_value());
  EXPECT_FALSE(settings_forget_recent(*s, "nothing:1"));
  EXPECT_EQ(zv::platform::file_stamp(app_toml()), before);
  EXPECT_EQ(read_file(app_toml()), "[app]\ntheme = 'b'  # hand-written\n");
  EXPECT_FALSE(fs::exists(folder() / "app.toml.tmp"));
  EXPECT_TRUE(fs::exists(folder() / "app.toml.lock"));  // taken for the change all the same
}

TEST_F(StoreTest, ChangesStartFromTheFile) {
  auto s = load();
  settings_push_recent(*s, by_address("a:1"));
  // Another process writes a favourite meanwhile: the next change keeps it.
  Settings other = on_disk();
  other.favorites.push_back(favourite("f:1", "dpapi:00"));
  ASSERT_TRUE(save_app_settings(other, app_toml()));
  EXPECT_TRUE(settings_set_show_advanced(*s, true));
  const Settings now = on_disk();
  EXPECT_EQ(now.favorites, other.favorites);
  EXPECT_TRUE(now.app.show_advanced);
  EXPECT_EQ(settings_snapshot(*s), now);
}

TEST_F(StoreTest, LockHeldByAnotherProcess) {
  auto s = load();
  ASSERT_TRUE(settings_set_update_check(*s, true).has_value());
  ASSERT_TRUE(settings_set_theme(*s, "c").has_value());
  const std::string file_before = read_file(app_toml());
  FlockHolder other(folder() / "app.toml.lock");
  if (!other.held()) GTEST_SKIP() << "flock(1) is not installed";
  Lines lines;

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(settings_set_theme(*s, "b"), Theme::b);  // lenient: memory changes, the file does not
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(settings_snapshot(*s).app.theme, Theme::b);
  EXPECT_EQ(read_file(app_toml()), file_before);
  EXPECT_NE(lines.text().find("app.toml.lock is held by another process"), std::string::npos)
      << lines.text();

  // Strict: the failure is returned and memory is what the file holds.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(settings_set_update_check(*s, false),
            std::unexpected(std::string("app.toml: app.toml.lock is held by another process")));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_EQ(settings_snapshot(*s), on_disk());
  EXPECT_EQ(read_file(app_toml()), file_before);
  // Set back to what the file holds, a change needs no write and does not report the lock.
  EXPECT_TRUE(settings_set_update_check(*s, true).has_value());
}

TEST_F(StoreTest, TheOverlaySetter) {
  auto s = load();
  const OverlaySettings hidden{false, false, 1500};
  ASSERT_TRUE(update_app_settings(*s, hidden));
  EXPECT_FALSE(on_disk().app.overlay_panel);
  EXPECT_EQ(on_disk().app.overlay_hide_delay_ms, 1500u);

  // Another Corvane writes a favourite since: the overlay's next change keeps it.
  Settings other = on_disk();
  other.favorites.push_back(favourite("f:1", "dpapi:00"));
  ASSERT_TRUE(save_app_settings(other, app_toml()));
  ASSERT_TRUE(update_app_settings(*s, OverlaySettings{true, false, 1500}));
  EXPECT_EQ(on_disk().favorites, other.favorites);
  EXPECT_TRUE(on_disk().app.overlay_panel);

  const std::string file_before = read_file(app_toml());
  FlockHolder holder(folder() / "app.toml.lock");
  if (!holder.held()) GTEST_SKIP() << "flock(1) is not installed";
  // Unchanged values need no write: success while the lock is held elsewhere.
  EXPECT_TRUE(update_app_settings(*s, OverlaySettings{true, false, 1500}));
  // A change cannot be written: the lock's text, and memory is what the file holds.
  EXPECT_EQ(update_app_settings(*s, OverlaySettings{true, true, 900}),
            std::unexpected(std::string("app.toml: app.toml.lock is held by another process")));
  EXPECT_EQ(read_file(app_toml()), file_before);
  EXPECT_EQ(settings_snapshot(*s), on_disk());

  // Without a folder the change stays in memory and succeeds.
  auto memory_only = load_app_settings(std::nullopt, i18n::Lang::en);
  ASSERT_TRUE(update_app_settings(*memory_only, OverlaySettings{true, true, 700}));
  EXPECT_EQ(settings_snapshot(*memory_only).app.overlay_hide_delay_ms, 700u);
}

TEST_F(StoreTest, LockFileThatCannotBeOpenedIsPassedOver) {
  fs::create_directories(folder());
  fs::create_symlink(dir_.path() / "elsewhere", folder() / "app.toml.lock");
  auto s = load();
  EXPECT_TRUE(settings_set_host_mode(*s, HostMode::app).has_value());
  EXPECT_EQ(on_disk().app.host_mode, HostMode::app);
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(StoreTest, RecentHosts) {
  auto s = load();
  for (int i = 1; i <= 13; ++i)
    settings_push_recent(*s, by_address("h" + std::to_string(i) + ":1"));
  auto recent = on_disk().recent;
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front().address, "h13:1");
  EXPECT_EQ(recent.back().address, "h2:1");  // h1, the oldest, was dropped

  settings_push_recent(*s, RecentHost{ConnectMode::id, "", "", "42", "", false});
  settings_push_recent(*s, RecentHost{ConnectMode::id, "", "srv", " 0042 ", "", true});
  recent = on_disk().recent;
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front(), (RecentHost{ConnectMode::id, "", "srv", " 0042 ", "", true}));
  EXPECT_EQ(recent[1].address, "h13:1");

  // A known host again moves to the front with the new fields.
  settings_push_recent(*s, RecentHost{ConnectMode::address, " h5:1 ", "", "", "ZV1-N", false});
  recent = on_disk().recent;
  EXPECT_EQ(recent.front().fingerprint, "ZV1-N");
  EXPECT_EQ(
      std::ranges::count_if(
          recent, [](const RecentHost& r) { return r.address.find("h5:1") != std::string::npos; }),
      1);

  // Neither address nor ID: nothing happens, not even the lock.
  fs::remove(folder() / "app.toml.lock");
  settings_push_recent(*s, RecentHost{ConnectMode::id, "  ", "srv", "\t", "", false});
  EXPECT_FALSE(fs::exists(folder() / "app.toml.lock"));
  EXPECT_EQ(on_disk().recent, recent);

  // Another spelling of a recent host replaces it: one entry per host.
  settings_push_recent(*s, by_address("H5.:1"));
  settings_push_recent(*s, by_address("h5:1"));
  recent = on_disk().recent;
  EXPECT_EQ(recent.front().address, "h5:1");
  EXPECT_EQ(std::ranges::count_if(
                recent, [](const RecentHost& r) { return same_host_key(r.address, "h5:1"); }),
            1);

  EXPECT_TRUE(settings_forget_recent(*s, "id:42"));
  EXPECT_FALSE(settings_forget_recent(*s, "id:42"));
  EXPECT_FALSE(settings_forget_recent(*s, "H13:1"));  // exact keys
  EXPECT_EQ(on_disk().recent.size(), 11u);
}

TEST_F(StoreTest, Favourites) {
  auto s = load();
  EXPECT_TRUE(settings_add_favorite(*s, favourite("a:1")));
  Favorite other = favourite(" a:1 ");
  other.name = "second";
  EXPECT_FALSE(settings_add_favorite(*s, other));  // same host key: the first stays
  EXPECT_FALSE(settings_add_favorite(*s, favourite("  ")));
  EXPECT_TRUE(settings_add_favorite(*s, favourite("b:1", "dpapi:aa")));
  EXPECT_EQ(favorites_snapshot(*s), (std::vector{favourite("a:1"), favourite("b:1", "dpapi:aa")}));
  EXPECT_EQ(find_favorite(*s, "b:1"), favourite("b:1", "dpapi:aa"));
  EXPECT_EQ(find_favorite(*s, "B:1"), std::nullopt);

  // Compare-and-replace.
  Favorite renamed = favourite("b:1", "dpapi:aa");
  renamed.name = "Office";
  EXPECT_EQ(settings_put_favorite(*s, favourite("b:1", "dpapi:bb"), renamed),
            PutFavoriteOutcome::Changed);
  EXPECT_EQ(settings_put_favorite(*s, favourite("c:1"), favourite("c:1")),
            PutFavoriteOutcome::NotFound);
  EXPECT_EQ(on_disk().favorites[1].name, "");
  EXPECT_EQ(settings_put_favorite(*s, favourite("b:1", "dpapi:aa"), renamed),
            PutFavoriteOutcome::Replaced);
  EXPECT_EQ(on_disk().favorites[1], renamed);

  EXPECT_FALSE(settings_clear_favorite_pin(*s, favourite("a:1")));              // no saved PIN
  EXPECT_FALSE(settings_clear_favorite_pin(*s, favourite("b:1", "dpapi:aa")));  // name differs
  EXPECT_TRUE(settings_clear_favorite_pin(*s, renamed));
  EXPECT_EQ(on_disk().favorites[1].pin_store, "");
  EXPECT_EQ(on_disk().favorites[1].name, "Office");

  EXPECT_EQ(settings_remove_favorite(*s, "a:1"), favourite("a:1"));
  EXPECT_EQ(settings_remove_favorite(*s, "a:1"), std::nullopt);
  EXPECT_EQ(on_disk().favorites.size(), 1u);
}

TEST_F(StoreTest, APutExpectingWhatAnotherProcessHasSinceChangedIsRefused) {
  auto s = load();
  ASSERT_TRUE(settings_add_favorite(*s, favourite("a:1")));
  Favorite renamed = favourite("a:1");
  renamed.name = "Office";
  EXPECT_EQ(settings_put_favorite(*s, favourite("a:1"), renamed), PutFavoriteOutcome::Replaced);
  // The same put again expects the new value, finds it and replaces it once more.
  EXPECT_EQ(settings_put_favorite(*s, renamed, renamed), PutFavoriteOutcome::Replaced);

  // Another process renames it since: a put expecting the old entry is refused.
  Settings other = on_disk();
  other.favorites[0].name = "Home";
  ASSERT_TRUE(save_app_settings(other, app_toml()));
  Favorite mine = renamed;
  mine.name = "Lab";
  EXPECT_EQ(settings_put_favorite(*s, renamed, mine), PutFavoriteOutcome::Changed);
  EXPECT_EQ(on_disk().favorites[0].name, "Home");
}

TEST_F(StoreTest, PutFavouriteWhoseSaveFails) {
  auto s = load();
  ASSERT_TRUE(settings_add_favorite(*s, favourite("b:1")));
  FlockHolder other(folder() / "app.toml.lock");
  if (!other.held()) GTEST_SKIP() << "flock(1) is not installed";
  Favorite renamed = favourite("b:1");
  renamed.name = "n";
  EXPECT_EQ(settings_put_favorite(*s, favourite("b:1"), renamed), PutFavoriteOutcome::SaveFailed);
  EXPECT_EQ(find_favorite(*s, "b:1"), renamed);  // memory keeps the replacement
  EXPECT_EQ(on_disk().favorites.front(), favourite("b:1"));
}

TEST_F(StoreTest, FingerprintMarks) {
  auto s = load();
  settings_record_fingerprint_change(*s, "", "ZV1-X");
  EXPECT_FALSE(fs::exists(app_toml()));
  settings_record_fingerprint_change(*s, "id:42", "ZV1-A");
  settings_record_fingerprint_change(*s, "id:42", "ZV1-B");
  EXPECT_EQ(fingerprint_change_of(*s, "id:42"), "ZV1-B");
  EXPECT_EQ(fingerprint_change_of(*s, "id:042"), std::nullopt);
  const auto blocked = check_fingerprint_change(*s, ConnectMode::id, "", " 0042 ");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(i18n::message_json_text(blocked.error()),
            R"({"key":"err.fingerprint_changed","args":{"observed":"ZV1-B"}})");
  EXPECT_TRUE(check_fingerprint_change(*s, ConnectMode::address, "", "42").has_value());
  EXPECT_EQ(on_disk().fingerprint_changed,
            (std::map<std::string, std::string>{{"id:42", "ZV1-B"}}));
  EXPECT_TRUE(settings_remove_host_entry(*s, "id:42"));
  EXPECT_FALSE(settings_remove_host_entry(*s, "id:42"));
  EXPECT_TRUE(fingerprint_changes_snapshot(*s).empty());
}

TEST_F(StoreTest, DroppingAHostsKeyKeepsItsFavourite) {
  auto s = load();
  Favorite f = favourite("a:1", "dpapi:aa");
  f.fingerprint = "ZV1-OLD";
  f.name = "Office";
  ASSERT_TRUE(settings_add_favorite(*s, f));
  ASSERT_TRUE(settings_add_favorite(*s, favourite("b:1")));
  settings_push_recent(*s, RecentHost{ConnectMode::address, "a:1", "", "", "ZV1-OLD", false});
  settings_record_fingerprint_change(*s, "a:1", "ZV1-NEW");
  settings_drop_host_key(*s, "a:1");
  const Settings now = on_disk();
  Favorite kept = f;
  kept.fingerprint.clear();
  EXPECT_EQ(now.favorites, (std::vector{kept, favourite("b:1")})) << "name and saved PIN stay";
  EXPECT_EQ(now.recent.at(0).fingerprint, "");
  EXPECT_TRUE(now.fingerprint_changed.empty());
}

TEST_F(StoreTest, ReadersTouchNoFile) {
  write_app_toml("[app]\ntheme = 'c'\n[[recent]]\naddress = 'r:1'\n");
  auto s = load();
  write_app_toml("[app]\ntheme = 'b'\n");
  fs::remove(app_toml());
  EXPECT_EQ(settings_snapshot(*s).app.theme, Theme::c);
  const UiState ui = ui_state(*s, "0123abcd");
  EXPECT_EQ(ui.theme, Theme::c);
  EXPECT_EQ(ui.recent.size(), 1u);
  EXPECT_EQ(ui.lang, i18n::Lang::de);  // auto: the system language
  EXPECT_EQ(ui.build, "0123abcd");
  EXPECT_EQ(current_i18n_bundle(*s, true).lang, i18n::Lang::de);
  EXPECT_EQ(current_i18n_bundle(*s, false).language, "auto");
  EXPECT_FALSE(fs::exists(app_toml()));
}

TEST_F(StoreTest, RolloutSaltIsDrawnOnce) {
  auto s = load();
  EXPECT_EQ(settings_take_update_salt(*s, 41).salt, 41u);
  EXPECT_EQ(settings_take_update_salt(*s, 99).salt, 41u);
  EXPECT_EQ(on_disk().update.salt, 41u);
  // A salt another process drew first is the one taken.
  auto other = load_app_settings(dir_.path() / "other", i18n::Lang::de);
  Settings salted;
  salted.update.salt = 77;
  fs::create_directories(dir_.path() / "other");
  ASSERT_TRUE(save_app_settings(salted, dir_.path() / "other" / "app.toml"));
  EXPECT_EQ(settings_take_update_salt(*other, 5).salt, 77u);
}

TEST_F(StoreTest, UpdateSection) {
  auto s = load();
  EXPECT_TRUE(settings_set_update_notified(*s, "2.1.0").has_value());
  EXPECT_TRUE(settings_set_update_check(*s, false).has_value());
  EXPECT_EQ(update_section_snapshot(*s), (UpdateSection{false, {}, 0, "2.1.0"}));
  EXPECT_EQ(on_disk().update, update_section_snapshot(*s));
  // Another process draws a salt: the store's own changes keep it.
  auto salted = on_disk();
  salted.update.salt = 77;
  ASSERT_TRUE(save_app_settings(salted, app_toml()));
  EXPECT_TRUE(settings_set_update_notified(*s, "2.2.0").has_value());
  EXPECT_EQ(on_disk().update.salt, 77u);
}

TEST_F(StoreTest, WithoutAFolderEverythingStaysInMemory) {
  auto s = load_app_settings(std::nullopt, i18n::Lang::en);
  EXPECT_EQ(settings_set_theme(*s, "c"), Theme::c);
  EXPECT_TRUE(settings_set_host_mode(*s, HostMode::app).has_value());
  EXPECT_TRUE(settings_add_favorite(*s, favourite("a:1")));
  EXPECT_TRUE(reload_settings(*s));
  EXPECT_EQ(settings_snapshot(*s).app.theme, Theme::c);
  EXPECT_EQ(settings_snapshot(*s).favorites.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "zv"));
}

// A file that cannot be parsed is never overwritten as it is: the first rewrite moves it aside
// first, so the favourites in it can be recovered.
TEST_F(StoreTest, BrokenFileIsMovedAsideBeforeTheFirstRewrite) {
  const std::string broken = "[[favorites]]\naddress = 'f:1'\npin_store = 'dpapi:00'\n[app\n";
  write_app_toml(broken);
  auto s = load();
  EXPECT_EQ(settings_snapshot(*s), Settings{});
  EXPECT_EQ(read_file(app_toml()), broken);  // not rewritten at start
  EXPECT_EQ(names(), (std::vector<std::string>{"app.toml"}));

  Lines lines;
  EXPECT_EQ(settings_set_theme(*s, "b"), Theme::b);
  const auto after = names();
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], "app.toml");
  EXPECT_TRUE(after[1].starts_with(kAside)) << after[1];
  EXPECT_EQ(after[2], "app.toml.lock");
  EXPECT_EQ(read_file(folder() / after[1]), broken);
  EXPECT_EQ(on_disk().app.theme, Theme::b);
  EXPECT_NE(lines.text().find(after[1]), std::string::npos) << lines.text();
  // Once replaced, the file is read as usual: no second copy.
  EXPECT_EQ(settings_set_theme(*s, "c"), Theme::c);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(StoreTest, BrokenFileThatCannotBeMovedIsNotOverwritten) {
  write_app_toml("\xff\xfe not UTF-8");
  auto s = load();
  // Every name the move could take during this test is taken already.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (auto t = now; t < now + 30; ++t) {
    const std::string base = kAside + std::to_string(t);
    fs::create_directory(folder() / base);
    for (int n = 1; n < 10; ++n) fs::create_directory(folder() / (base + "." + std::to_string(n)));
  }
  const auto r = settings_set_host_mode(*s, HostMode::app);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("app.toml: app.toml не переименован: ")) << r.error();
  EXPECT_EQ(read_file(app_toml()), "\xff\xfe not UTF-8");
  EXPECT_FALSE(fs::exists(folder() / "app.toml.tmp"));
  EXPECT_EQ(settings_snapshot(*s).app.host_mode, HostMode::service);
  // A lenient change keeps its value in memory and logs the failure.
  Lines lines;
  EXPECT_EQ(settings_set_theme(*s, "b"), Theme::b);
  EXPECT_EQ(settings_snapshot(*s).app.theme, Theme::b);
  EXPECT_EQ(read_file(app_toml()), "\xff\xfe not UTF-8");
  EXPECT_NE(lines.text().find("app.toml не сохранён"), std::string::npos) << lines.text();
  EXPECT_NE(lines.text().find("error"), std::string::npos);
}

TEST_F(StoreTest, RereadFailureDropsSavedPins) {
  auto s = load();
  ASSERT_TRUE(settings_add_favorite(*s, favourite("a:1", "dpapi:0102")));
  EXPECT_TRUE(reload_settings(*s));
  EXPECT_EQ(find_favorite(*s, "a:1")->pin_store, "dpapi:0102");
  write_file(app_toml(), "[app");
  EXPECT_FALSE(reload_settings(*s));
  EXPECT_EQ(find_favorite(*s, "a:1")->pin_store, "");
  EXPECT_EQ(settings_set_theme(*s, "b"), Theme::b);
  const Settings now = on_disk();
  ASSERT_EQ(now.favorites.size(), 1u);
  EXPECT_EQ(now.favorites[0].pin_store, "");
  EXPECT_EQ(now.app.theme, Theme::b);
}

TEST_F(StoreTest, CarryOverOfTheOlderFile) {
  fs::create_directories(folder());
  write_file(folder() / "client-gui.toml",
             "mode = ' ID '\nid = '123 456 789'\nserver = 'rdv.example'\n");
  auto s = load();
  const Settings now = on_disk();
  ASSERT_EQ(now.recent.size(), 1u);
  EXPECT_EQ(now.recent[0],
            (RecentHost{ConnectMode::id, "", "rdv.example", "123 456 789", "", false}));
  EXPECT_EQ(settings_snapshot(*s), now);
  EXPECT_TRUE(fs::exists(folder() / "client-gui.toml"));

  // With a readable app.toml the older file is not read at all.
  write_file(folder() / "client-gui.toml", "address = '10.0.0.9'\n");
  write_app_toml("[app]\ntheme = 'c'\n");
  EXPECT_TRUE(load_app_settings(folder(), i18n::Lang::ru)->read([](const Settings& x) {
    return x.recent.empty();
  }));

  // Nothing to carry over: no app.toml is written.
  fs::remove(app_toml());
  write_file(folder() / "client-gui.toml", "server = 'rdv.example'\nfingerprint = 'ZV1-A'\n");
  load();
  EXPECT_FALSE(fs::exists(app_toml()));
}

TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
  auto s = load();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s, t] {
      for (int i = 0; i < 5; ++i) {
        Favorite f = favourite("t" + std::to_string(t) + "-" + std::to_string(i) + ":1");
        settings_add_favorite(*s, f);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(on_disk().favorites.size(), 20u);
}

TEST(PruneLogsTest, KeepsTheTwentyNewest) {
  zv::testing::TempDir dir;
  for (int day = 1; day <= 25; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "zv-app.2026-01-%02d.log", day);
    write_file(dir / name, "x");
  }
  write_file(dir / "zv-client.2026-01-01.log", "other");
  fs::create_directory(dir / "zv-app.0000-folder");
  fs::create_symlink(dir / "zv-app.2026-01-25.log", dir / "zv-app.0000-link");
  ASSERT_TRUE(prune_app_logs(dir.path()).has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  ASSERT_EQ(left.size(), 23u);
  EXPECT_EQ(left[0], "zv-app.0000-folder");
  EXPECT_EQ(left[1], "zv-app.0000-link");
  EXPECT_EQ(left[2], "zv-app.2026-01-06.log");
  EXPECT_EQ(left[21], "zv-app.2026-01-25.log");
  EXPECT_EQ(left[22], "zv-client.2026-01-01.log");
  EXPECT_FALSE(prune_app_logs(dir / "missing").has_value());
}

}  // namespace
}  // namespace corvane::settings
