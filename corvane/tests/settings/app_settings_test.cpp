#include "corvane/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/settings/legacy_form.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

Settings read_ok(std::string_view text) {
  auto s = read_app_settings_text(text);
  EXPECT_TRUE(s.has_value()) << text << "\n" << (s ? "" : s.error());
  return s.value_or(Settings{});
}

constexpr std::string_view kDefaultText =
    "[app]\n"
    "theme = \"a\"\n"
    "overlay_panel = true\n"
    "overlay_autohide = true\n"
    "overlay_hide_delay_ms = 3000\n";

TEST(AppSettingsTest, DefaultsAreFourAppLines) {
  EXPECT_EQ(app_settings_to_toml(Settings{}), kDefaultText);
  for (std::string_view text :
       {"", "# only a comment\n", "Theme = 'b'\nother = [1, 2]\n[misc]\nx = 1\n",
        "[app]\nTheme = 'c'\nunknown = {a = 1}\n", "[update]\ncheck = true\n"}) {
    EXPECT_EQ(read_ok(text), Settings{}) << text;
    EXPECT_EQ(app_settings_to_toml(read_ok(text)), kDefaultText) << text;
  }
}

// Each text is read, then written again: the record's field and the rewritten [app] or [update]
// table show what the reader made of the word or value.
TEST(AppSettingsTest, LenientWordsAndMinimalRewrite) {
  struct Case {
    std::string_view text;
    std::function<bool(const Settings&)> holds;
    std::string_view rewritten;  // the text after the four default [app] lines' table header
  };
  const std::string app = "[app]\n";
  const Case cases[] = {
      {"[app]\ntheme = '  B  '", [](const Settings& s) { return s.app.theme == Theme::b; },
       "[app]\ntheme = \"b\"\noverlay_panel = true\noverlay_autohide = true\noverlay_hide_delay_ms "
       "= 3000\n"},
      {"[app]\ntheme = 'd'", [](const Settings& s) { return s.app.theme == Theme::a; },
       kDefaultText},
      {"[app]\ntheme = 'ab'", [](const Settings& s) { return s.app.theme == Theme::a; },
       kDefaultText},
      {"[app]\ntheme = ''", [](const Settings& s) { return s.app.theme == Theme::a; },
       kDefaultText},
      {"[app]\nlanguage = 'AUTO'",
       [](const Settings& s) { return s.app.language == LanguageChoice::automatic; }, kDefaultText},
      {"[app]\nlanguage = 'fr'",
       [](const Settings& s) { return s.app.language == LanguageChoice::automatic; }, kDefaultText},
      {"[app]\nlanguage = 'De'",
       [](const Settings& s) { return s.app.language == LanguageChoice::de; },
       "[app]\ntheme = \"a\"\nlanguage = \"de\"\noverlay_panel = true\noverlay_autohide = true\n"
       "overlay_hide_delay_ms = 3000\n"},
      {"[app]\nrole = 'viewer'", [](const Settings& s) { return s.app.role == AppRole::none; },
       kDefaultText},
      {"[app]\nrole = ' Host\u00a0'", [](const Settings& s) { return s.app.role == AppRole::host; },
       "[app]\ntheme = \"a\"\nrole = \"host\"\noverlay_panel = true\noverlay_autohide = true\n"
       "overlay_hide_delay_ms = 3000\n"},
      {"[app]\nhost_mode = 'service'",
       [](const Settings& s) { return s.app.host_mode == HostMode::service; }, kDefaultText},
      {"[app]\nhost_mode = 'APP'",
       [](const Settings& s) { return s.app.host_mode == HostMode::app; },
       "[app]\ntheme = \"a\"\noverlay_panel = true\noverlay_autohide = true\noverlay_hide_delay_ms "
       "= 3000\n"
       "host_mode = \"app\"\n"},
      {"[app]\nshow_advanced = false", [](const Settings& s) { return !s.app.show_advanced; },
       kDefaultText},
      {"[app]\nshow_advanced = true\noverlay_panel = false",
       [](const Settings& s) { return s.app.show_advanced && !s.app.overlay_panel; },
       "[app]\ntheme = \"a\"\nshow_advanced = true\noverlay_panel = false\noverlay_autohide = "
       "true\n"
       "overlay_hide_delay_ms = 3000\n"},
      {"[app]\noverlay_hide_delay_ms = 0",
       [](const Settings& s) { return s.app.overlay_hide_delay_ms == 0; },
       "[app]\ntheme = \"a\"\noverlay_panel = true\noverlay_autohide = true\noverlay_hide_delay_ms "
       "= 0\n"},
      {"[app]\noverlay_hide_delay_ms = 4294967295",
       [](const Settings& s) { return s.app.overlay_hide_delay_ms == 4294967295u; },
       "[app]\ntheme = \"a\"\noverlay_panel = true\noverlay_autohide = true\n"
       "overlay_hide_delay_ms = 4294967295\n"},
      {"[update]\nsalt = 0", [](const Settings& s) { return s.update.salt == 0; }, kDefaultText},
      {"[update]\nsalt = 18446744073709551615",
       [](const Settings& s) { return s.update.salt == 18446744073709551615u; },
       "\n[update]\ncheck = true\nsalt = 18446744073709551615\n"},
      {"[update]\ncheck = false", [](const Settings& s) { return !s.update.check; },
       "\n[update]\ncheck = false\n"},
      {"[update]\nendpoints = ['https://a.example/u']",
       [](const Settings& s) { return s.update.endpoints.size() == 1; },
       "\n[update]\ncheck = true\nendpoints = [\"https://a.example/u\"]\n"},
      {"[update]\nendpoints = ['https://a', 'https://b']\nnotified = '1.2.3'",
       [](const Settings& s) {
         return s.update.endpoints.size() == 2 && s.update.notified == "1.2.3";
       },
       "\n[update]\ncheck = true\nendpoints = [\n    \"https://a\",\n    "
       "\"https://b\",\n]\nnotified = \"1.2.3\"\n"},
      {"[[recent]]\n", [](const Settings& s) { return s.recent.size() == 1; },
       "\n[[recent]]\nmode = \"address\"\n"},
      {"recent = []", [](const Settings& s) { return s.recent.empty(); }, kDefaultText},
      {"recent = [{mode = ' ID ', id = '42', local_cursor = true}, {address = 'h:1', other = 1}]",
       [](const Settings& s) {
         return s.recent.size() == 2 && s.recent[0].mode == ConnectMode::id &&
                s.recent[0].local_cursor && s.recent[1].address == "h:1";
       },
       "\n[[recent]]\nmode = \"id\"\nid = \"42\"\nlocal_cursor = true\n\n[[recent]]\nmode = "
       "\"address\"\n"
       "address = \"h:1\"\n"},
      {"[[favorites]]\nmode = 'nonsense'\naddress = 'a:1'\nname = 'Office'\nunknown = 5\n",
       [](const Settings& s) {
         return s.favorites.size() == 1 && s.favorites[0].mode == ConnectMode::address;
       },
       "\n[[favorites]]\nmode = \"address\"\naddress = \"a:1\"\nname = \"Office\"\n"},
      {"[fingerprint_changed]\n'id:7' = 'ZV1-B'\nplain-key_1 = 'ZV1-A'\n\"a b\" = 'ZV1-C'\n",
       [](const Settings& s) { return s.fingerprint_changed.size() == 3; },
       "\n[fingerprint_changed]\n\"a b\" = \"ZV1-C\"\n\"id:7\" = \"ZV1-B\"\nplain-key_1 = "
       "\"ZV1-A\"\n"},
  };
  for (const auto& c : cases) {
    const Settings s = read_ok(c.text);
    EXPECT_TRUE(c.holds(s)) << c.text;
    const std::string out = app_settings_to_toml(s);
    if (c.rewritten.starts_with("[app]")) {
      EXPECT_EQ(out, c.rewritten) << c.text;
    } else {
      EXPECT_EQ(out, std::string(kDefaultText) + std::string(c.rewritten)) << c.text;
    }
  }
}

// The role setting and a connect request's mode: trimmed of Unicode white space, only the ASCII
// capitals made small; a look-alike letter of another script is no match.
TEST(AppSettingsTest, RoleAndConnectModeWords) {
  const struct {
    std::string_view word;
    AppRole role;
  } roles[] = {{" Host ", AppRole::host},
               {"HOST", AppRole::host},
               {"host", AppRole::host},
               {"Client", AppRole::client},
               {"\u3000client\u2029", AppRole::client},
               {"hosts", AppRole::none},
               {"server", AppRole::none},
               {"", AppRole::none},
               {"h\u043est", AppRole::none}};  // a Cyrillic o
  for (const auto& c : roles) EXPECT_EQ(parse_role_word(c.word), c.role) << c.word;

  const struct {
    std::string_view word;
    ConnectMode mode;
  } modes[] = {{"id", ConnectMode::id},
               {" ID ", ConnectMode::id},
               {"Id", ConnectMode::id},
               {"iD", ConnectMode::id},
               {"\u00a0id\t", ConnectMode::id},
               {"ids", ConnectMode::address},
               {"i d", ConnectMode::address},
               {"", ConnectMode::address},
               {"\uff29\uff24", ConnectMode::address}};  // full-width I D
  for (const auto& c : modes) EXPECT_EQ(parse_connect_mode_word(c.word), c.mode) << c.word;
}

TEST(AppSettingsTest, WrongTypesAndRangesRejectTheWholeFile) {
  for (std::string_view text : {
           "[app]\ntheme = 1",
           "[app]\nlanguage = true",
           "[app]\nshow_advanced = 'yes'",
           "[app]\noverlay_hide_delay_ms = -1",
           "[app]\noverlay_hide_delay_ms = 4294967296",
           "[app]\noverlay_hide_delay_ms = 1.5",
           "[update]\nsalt = -5",
           "[update]\nsalt = 18446744073709551616",
           "[update]\nnotified = 1979-05-27T07:32:00Z",
           "[update]\nendpoints = ['a', 1]",
           "[update]\nendpoints = 'a'",
           "[app]\ntheme = 'a'\ntheme = 'b'",
           "recent = 'x'",
           "recent = [1]",
           "recent = [{local_cursor = 'no'}]",
           "[[favorites]]\npin_store = 5",
           "[fingerprint_changed]\nk = 1",
           "app = 5",
           "update = [1]",
           "[app\ntheme = 'a'",
           "[app]\ntheme = \"\xff\"",
       }) {
    EXPECT_FALSE(read_app_settings_text(text).has_value()) << text;
  }
}

// Texts with every kind of character survive the writer, as our reader and as python's tomllib
// (an independent reader) see them.
TEST(AppSettingsTest, WrittenTextsReadBackTheSame) {
  Settings s;
  s.app.theme = Theme::c;
  s.app.language = LanguageChoice::en;
  s.app.role = AppRole::client;
  s.app.host_mode = HostMode::app;
  s.recent = {{ConnectMode::id, " a\"b ", "srv\\x", "0042", "tab\there", true},
              {ConnectMode::address, "line\nbreak\r", "", "", "\x01\x7f", false}};
  s.favorites = {
      {ConnectMode::address, "[::1]:80", "", "", "ZV1-X", "Büro ☕ \"quoted\"", "dpapi:00ff"}};
  s.fingerprint_changed = {{"id:42", "ZV1-Y"}, {"", "empty key"}, {"ключ", "z"}};
  s.update = {false, {"https://x/\"", "https://y"}, 12345678901234567890u, "2.0"};
  const std::string text = app_settings_to_toml(s);
  EXPECT_EQ(read_ok(text), s) << text;

  zv::testing::TempDir dir;
  const auto file = dir / "app.toml";
  zv::testing::write_file(file, text);
  const std::string cmd =
      "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], "
      "\"rb\"))))' " +
      file.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0 && out.find("No module named 'tomllib'") != std::string::npos)
    GTEST_SKIP() << "python3 without tomllib";
  ASSERT_EQ(status, 0) << out;
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["app"]["theme"], "c");
  EXPECT_EQ(j["app"]["host_mode"], "app");
  EXPECT_EQ(j["recent"][0]["address"], " a\"b ");
  EXPECT_EQ(j["recent"][0]["server"], "srv\\x");
  EXPECT_EQ(j["recent"][0]["fingerprint"], "tab\there");
  EXPECT_EQ(j["recent"][1]["address"], "line\nbreak\r");
  EXPECT_EQ(j["recent"][1]["fingerprint"], "\x01\x7f");
  EXPECT_EQ(j["favorites"][0]["name"], "Büro ☕ \"quoted\"");
  EXPECT_EQ(j["fingerprint_changed"][""], "empty key");
  EXPECT_EQ(j["fingerprint_changed"]["ключ"], "z");
  EXPECT_EQ(j["fingerprint_changed"]["id:42"], "ZV1-Y");
  EXPECT_EQ(j["update"]["salt"], 12345678901234567890u);
  EXPECT_EQ(j["update"]["endpoints"][0], "https://x/\"");
  EXPECT_EQ(j["update"]["check"], false);
}

TEST(LegacyFormTest, ImportsOneTarget) {
  struct Case {
    std::string_view text;
    std::optional<RecentHost> want;
  };
  const Case cases[] = {
      {"mode = ' ID '\nid = '123 456 789'\nserver = ' rdv.example '\n",
       RecentHost{ConnectMode::id, "", "rdv.example", "123 456 789", "", false}},
      {"mode = 'address'\naddress = '192.168.1.20'\n",
       RecentHost{ConnectMode::address, "192.168.1.20", "", "", "", false}},
      {"mode = 'whatever'\naddress = ' 10.0.0.1:5000 '\nlocal_cursor = true\nfingerprint = ' ZV1-A "
       "'\n",
       RecentHost{ConnectMode::address, "10.0.0.1:5000", "", "", "ZV1-A", true}},
      {"address = 'h'\nwindow = {w = 3}\ncolour = 'blue'\n",
       RecentHost{ConnectMode::address, "h", "", "", "", false}},
      {"server = 'rdv.example'\nfingerprint = 'ZV1-A'\n", std::nullopt},
      {"address = '   '\nid = ''\n", std::nullopt},
      {"address = 'h'\nlocal_cursor = 'yes'\n", std::nullopt},
      {"address = 5\n", std::nullopt},
      {"address = 'a'\naddress = 'b'\n", std::nullopt},
      {"not toml", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_legacy_connect_form(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::settings
