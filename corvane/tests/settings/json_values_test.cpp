#include "corvane/settings/json_values.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "corvane/i18n/json_writer.hpp"

namespace corvane::settings {
namespace {

TEST(JsonValues, RecentHostsKeepTheirPresenceRules) {
  const struct {
    const char* what;
    RecentHost host;
    const char* json;
  } cases[] = {
      {"every field",
       {ConnectMode::id, "10.0.0.5:47989", "rdv.example", "123456789", "ZV1-AB", true},
       R"({"address":"10.0.0.5:47989","fingerprint":"ZV1-AB","id":"123456789",)"
       R"("local_cursor":true,"mode":"id","server":"rdv.example"})"},
      {"only an ID",
       {ConnectMode::id, "", "", "123456789", "", false},
       R"({"id":"123456789","mode":"id"})"},
      {"untrimmed, as stored",
       {ConnectMode::address, " 10.0.0.5 ", "", "", "", false},
       R"({"address":" 10.0.0.5 ","mode":"address"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_host_value(c.host).dump(), c.json) << c.what;

  nlohmann::json v = nlohmann::json::object();
  put_recent_hosts(v, "recent", {});
  put_optional_text(v, "update", std::nullopt);
  put_theme(v, "theme", Theme::b);
  put_language(v, "language", LanguageChoice::automatic);
  put_lang(v, "lang", i18n::Lang::de);
  put_count(v, "delay", 4294967295u);
  put_texts(v, "pending", {"edge", "activity"});
  put_flag(v, "enabled", true);
  put_flag(v, "enabled", false);  // put again: the last value
  EXPECT_EQ(v.dump(), R"({"delay":4294967295,"enabled":false,"lang":"de","language":"auto",)"
                      R"("pending":["edge","activity"],"recent":[],"theme":"b","update":null})");
}

TEST(JsonValues, TheValueWriterSortsWhatTheTextWriterKeepsInOrder) {
  const auto write = [](auto& w) {
    w.begin_object();
    w.key("b").number(1);
    w.key("a").begin_array();
    w.number(std::numeric_limits<double>::quiet_NaN());
    w.number(-3);
    w.begin_object().key("z").boolean(std::optional<bool>()).key("y").string("t").end_object();
    w.end_array();
    w.key("c").string(std::optional<std::string>("x"));
    w.end_object();
  };
  JsonValueWriter value;
  write(value);
  EXPECT_EQ(std::move(value).take().dump(), R"({"a":[null,-3,{"y":"t","z":null}],"b":1,"c":"x"})");
  auto text = JsonWriter::lenient();
  write(text);
  EXPECT_EQ(*std::move(text).finish(), R"({"b":1,"a":[null,-3,{"z":null,"y":"t"}],"c":"x"})");
}

TEST(JsonValues, TheThemeWordIsOneLetterWhateverItsCaseAndBlanks) {
  const struct {
    const char* text;
    std::optional<Theme> theme;
  } cases[] = {{" B ", Theme::b},    {"a", Theme::a},    {"\tC\n", Theme::c},  {"d", std::nullopt},
               {"ab", std::nullopt}, {"", std::nullopt}, {"a b", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_theme_word(c.text), c.theme) << c.text;
}

}  // namespace
}  // namespace corvane::settings
