#include "corvane/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "corvane/i18n/bundle.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::i18n {
namespace {

// Small catalogues that show the rules: a key only in ru, a numeric value in de that en has as
// text, plural objects with and without categories.
constexpr std::string_view kFixtureRu = R"({
        "fixture.online": "Хост {name} в сети",
        "only.ru": {"one": "{n} попытка", "few": "{n} попытки", "many": "{n} попыток", "other": "{n} попытки"},
        "attempts": {"one": "{n} попытка", "few": "{n} попытки", "many": "{n} попыток", "other": "{n} попытки"},
        "clients": {"one": "{n} клиент", "other": "клиентов: {n}"},
        "panel.quit": "Выйти", "session.state": "Сессия", "files.sent": "Отправлено",
        "common.cancel": "ОК", "encoder.short.nvenc": "NV", "encoder.name.nvenc": "кодер", "ru.extra": "только ru"
      })";
constexpr std::string_view kFixtureEn = R"({
        "fixture.online": "Host {name} is online",
        "attempts": {"one": "{n} attempt", "other": "{n} attempts"},
        "weird": 5,
        "no_other": {"one": "{n} thing"},
        "not_text": {"other": 7},
        "panel.quit": "Quit", "common.cancel": "OK", "en.extra": "only en"
      })";
constexpr std::string_view kFixtureDe = R"({
        "fixture.online": "Host {name} ist online",
        "attempts": {"one": "{n} Versuch", "other": "{n} Versuche"},
        "weird": 12,
        "panel.quit": "Beenden"
      })";

const CatalogSet& fixture() {
  static const CatalogSet set = CatalogSet::parse(kFixtureRu, kFixtureEn, kFixtureDe);
  return set;
}

TEST(I18nTest, Placeholders) {
  struct Case {
    std::string_view text;
    std::vector<I18nArg> args;
    std::string_view want;
  };
  const Case cases[] = {
      {"Хост {name} в сети", {{"name", "office"}}, "Хост office в сети"},
      {"{a} and {b}", {{"a", "x"}, {"b", 7}}, "x and 7"},
      {"Code {code}: {detail}", {{"code", 16}}, "Code 16: {detail}"},
      {"plain", {}, "plain"},
      {"{n}{n}", {{"n", 3}}, "33"},
      {"{ not a name } {9x}", {{"9x", "no"}}, "{ not a name } {9x}"},
      {"{}", {}, "{}"},
      {"{a", {{"a", "x"}}, "{a"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"{a{b}", {{"b", "y"}}, "{ay"},
      {"{_x1} {x-y}", {{"_x1", "ok"}, {"x-y", "no"}}, "ok {x-y}"},
      {"{a}", {{"a", "first"}, {"a", "second"}}, "first"},
      {"{n}", {{"n", -12}}, "-12"},
      {"{A}{a}", {{"a", "lower"}}, "{A}lower"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_placeholders(c.text, c.args), c.want) << c.text;
}

TEST(I18nTest, PluralCategories) {
  struct Case {
    Lang lang;
    std::int64_t n;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {Lang::ru, 0, "many"},    {Lang::ru, 1, "one"},    {Lang::ru, 2, "few"},
      {Lang::ru, 4, "few"},     {Lang::ru, 5, "many"},   {Lang::ru, 11, "many"},
      {Lang::ru, 12, "many"},   {Lang::ru, 14, "many"},  {Lang::ru, 21, "one"},
      {Lang::ru, 22, "few"},    {Lang::ru, 25, "many"},  {Lang::ru, 101, "one"},
      {Lang::ru, 111, "many"},  {Lang::ru, 112, "many"}, {Lang::ru, 1000, "many"},
      {Lang::en, 0, "other"},   {Lang::en, 2, "other"},  {Lang::en, 21, "other"},
      {Lang::en, 101, "other"}, {Lang::en, 1, "one"},    {Lang::de, 0, "other"},
      {Lang::de, 2, "other"},   {Lang::de, 11, "other"}, {Lang::de, 21, "other"},
      {Lang::de, 1, "one"},     {Lang::ru, -1, "one"},   {Lang::en, -1, "one"},
      {Lang::de, -1, "one"},    {Lang::ru, -22, "few"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plural_category(c.lang, c.n), c.want) << int(c.lang) << " " << c.n;
  EXPECT_EQ(plural_category(Lang::ru, INT64_MIN), "many");
  // Russian never gives "other" for an integer, from 0 to 1000.
  for (std::int64_t n = 0; n <= 1000; ++n) EXPECT_NE(plural_category(Lang::ru, n), "other") << n;
}

// The reference cases the pages' translation module passes too (ui/i18n/format-cases.json, which
// ui/tests/i18n.test.js reads as well): plural categories, and catalogue values rendered with
// their arguments (texts and integers).
TEST(I18nTest, TheFormatCasesAreThePages) {
  std::ifstream in(std::filesystem::path(ZV_SOURCE_DIR) / "ui" / "i18n" / "format-cases.json");
  ASSERT_TRUE(in) << "ui/i18n/format-cases.json";
  const auto cases = nlohmann::json::parse(in);
  const auto lang_of = [](const nlohmann::json& code) {
    const auto lang = parse_lang_code(code.get<std::string>());
    EXPECT_TRUE(lang) << code;
    return lang.value_or(Lang::ru);
  };
  ASSERT_FALSE(cases.at("plural").empty());
  for (const auto& c : cases.at("plural"))
    EXPECT_EQ(plural_category(lang_of(c.at(0)), c.at(1).get<std::int64_t>()),
              c.at(2).get<std::string>())
        << c.dump();
  ASSERT_FALSE(cases.at("format").empty());
  for (const auto& c : cases.at("format")) {
    const Lang lang = lang_of(c.at("lang"));
    // The value as the one key of the case's own catalogue.
    std::array<std::string, 3> catalogs = {"{}", "{}", "{}"};
    catalogs[static_cast<std::size_t>(lang)] = nlohmann::json{{"case", c.at("value")}}.dump();
    const CatalogSet set = CatalogSet::parse(catalogs[0], catalogs[1], catalogs[2]);
    std::vector<I18nArg> args;
    for (const auto& [name, value] : c.at("args").items()) {
      if (value.is_string())
        args.emplace_back(name, value.get<std::string>());
      else
        args.emplace_back(name, value.get<std::int64_t>());
    }
    EXPECT_EQ(i18n_text(set, lang, "case", args), c.at("out").get<std::string>()) << c.dump();
  }
}

TEST(I18nTest, LookupAcrossCatalogues) {
  const auto& set = fixture();
  struct Case {
    Lang lang;
    std::string_view key;
    std::vector<I18nArg> args;
    std::string_view want;
  };
  const Case cases[] = {
      {Lang::ru, "fixture.online", {{"name", "office"}}, "Хост office в сети"},
      {Lang::de, "fixture.online", {{"name", "x"}}, "Host x ist online"},
      {Lang::ru, "attempts", {{"n", 1}}, "1 попытка"},
      {Lang::ru, "attempts", {{"n", 3}}, "3 попытки"},
      {Lang::ru, "attempts", {{"n", 11}}, "11 попыток"},
      {Lang::ru, "attempts", {{"n", 21}}, "21 попытка"},
      {Lang::en, "attempts", {{"n", 1}}, "1 attempt"},
      {Lang::en, "attempts", {{"n", 0}}, "0 attempts"},
      {Lang::de, "attempts", {{"n", 5}}, "5 Versuche"},
      {Lang::de, "attempts", {}, "{n} Versuche"},
      {Lang::de, "attempts", {{"n", "5"}}, "5 Versuche"},  // n as text: other
      {Lang::ru, "clients", {{"n", 5}}, "клиентов: 5"},    // many is missing: other
      // Only in ru, asked in de: the Russian text with the German rule (5 → other, not many).
      {Lang::de, "only.ru", {{"n", 5}}, "5 попытки"},
      {Lang::de, "only.ru", {{"n", 1}}, "1 попытка"},
      // en comes before ru for a key de lacks.
      {Lang::de, "en.extra", {}, "only en"},
      {Lang::en, "ru.extra", {}, "только ru"},
      // A numeric value: the key, though en has... a number there too; and ru/en texts are not
      // consulted once a catalogue has the key.
      {Lang::de, "weird", {}, "weird"},
      {Lang::en, "no_other", {{"n", 2}}, "no_other"},
      {Lang::en, "no_other", {{"n", 1}}, "1 thing"},
      {Lang::en, "not_text", {}, "not_text"},
      {Lang::ru, "missing.key", {}, "missing.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n_text(set, c.lang, c.key, c.args), c.want) << c.key;
}

TEST(I18nTest, BrokenCatalogueIsEmpty) {
  const auto set = CatalogSet::parse("not json", R"({"k": "en text"})", R"(["an", "array"])");
  EXPECT_TRUE(set.of(Lang::ru).empty());
  EXPECT_TRUE(set.of(Lang::de).empty());
  EXPECT_EQ(i18n_text(set, Lang::ru, "k", {}), "en text");
  EXPECT_EQ(i18n_text(set, Lang::de, "k", {}), "en text");
}

// The fixture's texts handed to a set that parses each catalogue on its first use; how often
// each one was asked for.
std::array<std::atomic<int>, 3> fixture_reads;
std::string fixture_text(Lang lang) {
  fixture_reads[static_cast<std::size_t>(lang)].fetch_add(1);
  const std::string_view texts[] = {kFixtureRu, kFixtureEn, kFixtureDe};
  return std::string(texts[static_cast<std::size_t>(lang)]);
}

std::vector<Lang> parsed_of(const CatalogSet& set) {
  std::vector<Lang> out;
  for (Lang lang : {Lang::ru, Lang::en, Lang::de})
    if (set.parsed(lang)) out.push_back(lang);
  return out;
}

TEST(I18nTest, CataloguesParsedOnFirstUse) {
  for (auto& n : fixture_reads) n = 0;
  const CatalogSet set(fixture_text);
  EXPECT_EQ(parsed_of(set), std::vector<Lang>{});
  // A text the language has: that catalogue alone.
  const std::vector<I18nArg> name = {{"name", "x"}};
  EXPECT_EQ(i18n_text(set, Lang::ru, "fixture.online", name), "Хост x в сети");
  EXPECT_EQ(parsed_of(set), std::vector<Lang>{Lang::ru});
  // A Russian page's bundle takes what ru lacks from en; German is still not parsed.
  const auto ru = build_i18n_bundle(set, "ru", Lang::ru, false);
  const auto ru_eager = build_i18n_bundle(fixture(), "ru", Lang::ru, false);
  EXPECT_EQ(serialize_i18n_bundle(ru), serialize_i18n_bundle(ru_eager));
  EXPECT_EQ(parsed_of(set), (std::vector<Lang>{Lang::ru, Lang::en}));
  // A key German lacks goes down the chain as with catalogues parsed at once.
  EXPECT_EQ(i18n_text(set, Lang::de, "ru.extra", {}), "только ru");
  EXPECT_EQ(parsed_of(set), (std::vector<Lang>{Lang::ru, Lang::en, Lang::de}));
  for (Lang lang : {Lang::ru, Lang::en, Lang::de}) EXPECT_EQ(set.of(lang), fixture().of(lang));
  for (const auto& n : fixture_reads) EXPECT_EQ(n, 1);

  // Threads that ask for the same catalogue at once: it is parsed once, and each gets it whole.
  for (auto& n : fixture_reads) n = 0;
  const CatalogSet fresh(fixture_text);
  std::vector<std::thread> threads;
  std::array<std::size_t, 8> sizes{};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    threads.emplace_back([&, i] { sizes[i] = fresh.of(static_cast<Lang>(i % 3)).size(); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], fixture().of(static_cast<Lang>(i % 3)).size()) << i;
  for (const auto& n : fixture_reads) EXPECT_EQ(n, 1);
}

// The embedded catalogues, each parsed when first asked for, are the files under ui/i18n in
// every language (and the bundles the pages get from them are those of the files).
TEST(I18nTest, EmbeddedCataloguesAreTheFiles) {
  const auto file = [](Lang lang) {
    std::ifstream in(std::filesystem::path(ZV_SOURCE_DIR) / "ui" / "i18n" /
                     (std::string(lang_code(lang)) + ".json"));
    EXPECT_TRUE(in) << lang_code(lang);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const CatalogSet files = CatalogSet::parse(file(Lang::ru), file(Lang::en), file(Lang::de));
  for (Lang lang : {Lang::de, Lang::ru, Lang::en}) {
    EXPECT_FALSE(files.of(lang).empty()) << lang_code(lang);
    EXPECT_EQ(load_catalogs().of(lang), files.of(lang)) << lang_code(lang);
    EXPECT_EQ(serialize_i18n_bundle(build_i18n_bundle(lang_code(lang), lang, false)),
              serialize_i18n_bundle(build_i18n_bundle(files, lang_code(lang), lang, false)))
        << lang_code(lang);
  }
}

TEST(I18nTest, Bundles) {
  const auto& set = fixture();
  const auto en = build_i18n_bundle(set, "en", Lang::en, false);
  EXPECT_EQ(en.strings, set.of(Lang::en));
  // For en only Russian keys fill the gaps.
  for (auto it = en.fallback.begin(); it != en.fallback.end(); ++it) {
    EXPECT_TRUE(set.of(Lang::ru).contains(it.key())) << it.key();
    EXPECT_FALSE(set.of(Lang::en).contains(it.key())) << it.key();
  }
  EXPECT_TRUE(en.fallback.contains("ru.extra"));
  EXPECT_EQ(en.fallback["clients"], set.of(Lang::ru)["clients"]);

  const auto de = build_i18n_bundle(set, "auto", Lang::de, false);
  EXPECT_EQ(de.fallback["en.extra"], "only en");
  EXPECT_EQ(de.fallback["common.cancel"], "OK");    // en's, not ru's
  EXPECT_EQ(de.fallback["ru.extra"], "только ru");  // neither de nor en has it
  EXPECT_FALSE(de.fallback.contains("fixture.online"));

  const auto panel = build_i18n_bundle(set, "ru", Lang::ru, true);
  for (const auto* map : {&panel.strings, &panel.fallback}) {
    for (auto it = map->begin(); it != map->end(); ++it)
      EXPECT_TRUE(is_panel_key(it.key())) << it.key();
  }
  EXPECT_TRUE(panel.strings.contains("encoder.short.nvenc"));
  EXPECT_FALSE(panel.strings.contains("encoder.name.nvenc"));
  EXPECT_EQ(panel.fallback, nlohmann::json::object());  // en has no panel key ru lacks

  EXPECT_EQ(
      serialize_i18n_bundle(build_i18n_bundle(set, "auto", Lang::de, true)),
      R"({"language":"auto","lang":"de","strings":{"panel.quit":"Beenden"},)"
      R"("fallback":{"common.cancel":"OK","encoder.short.nvenc":"NV","files.sent":"Отправлено",)"
      R"("session.state":"Сессия"}})");
  EXPECT_EQ(i18n_bundle_to_value(de).dump().substr(0, 12), R"({"fallback":)");
}

TEST(I18nTest, LanguageDetection) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Env env;
    Lang want;
  };
  const Case cases[] = {
      {{}, Lang::en},
      {{{"LANG", "C"}}, Lang::en},
      {{{"LANG", "POSIX"}}, Lang::en},
      {{{"LANG", "EN_GB"}}, Lang::en},
      {{{"LANG", "pt_BR"}}, Lang::en},
      {{{"LANG", "de_DE.UTF-8"}}, Lang::de},
      {{{"LANG", "ru_RU@euro"}}, Lang::ru},
      {{{"LANG", " ru-RU "}}, Lang::ru},
      {{{"LANGUAGE", "fr_FR:de_CH"}, {"LANG", "ru_RU"}}, Lang::de},
      {{{"LANGUAGE", "fr_FR"}, {"LANG", "ru_RU"}}, Lang::en},
      {{{"LANGUAGE", "::ru"}}, Lang::ru},
      {{{"LANGUAGE", ""}, {"LANG", "de_AT"}}, Lang::de},
      {{{"LANGUAGE", "fr:\xff:de"}}, Lang::en},  // a non-UTF-8 entry ends the list
      {{{"LANGUAGE", "ru:\xff:de"}}, Lang::ru},
      {{{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}}, Lang::ru},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "ru_RU"}}, Lang::de},
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU"}}, Lang::en},  // the first that is set decides
  };
  for (const auto& c : cases) {
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [k, v] : c.env) {
        if (k == name) return v;
      }
      return std::nullopt;
    };
    EXPECT_EQ(detect_ui_language(lookup), c.want) << testing::PrintToString(c.env);
  }
}

TEST(I18nTest, ProcessLanguageIsSetOnce) {
  // The one test of this program that sets the process-wide cell.
  EXPECT_FALSE(process_language_set());
  EXPECT_EQ(process_language(), Lang::ru);
  EXPECT_EQ(fmt_localized_error(UnsafeReason::owner), i18n_text(Lang::ru, "admin.unsafe.owner"));
  set_process_language(Lang::de);
  set_process_language(Lang::en);
  EXPECT_EQ(process_language(), Lang::de);
  EXPECT_EQ(fmt_localized_error(UnsafeReason::missing),
            i18n_text(Lang::de, "admin.unsafe.missing"));
  EXPECT_NE(fmt_localized_error(UnsafeReason::missing), "admin.unsafe.missing");
}

}  // namespace
}  // namespace corvane::i18n
