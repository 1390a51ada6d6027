/*
 * Checks how a UiMessage turns into display text, a log line and JSON, mostly against a small
 * three-language fixture. A message is either a ready text or a catalogue key with ordered
 * arguments. An argument may itself be a message, so rendering, logging and the JSON form all have
 * to handle nesting. The calls that pass no CatalogSet work on the embedded catalogues instead.
 * The last test reads JSON back into a message and compares it with the original.
 */
#include "corvane/i18n/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "corvane/i18n/language.hpp"

namespace corvane::i18n {
namespace {

// Parsed on the first call and kept in a static, so the returned reference stays valid for later
// tests. The three texts are Russian, English and German, in that order. The German one has no
// fixture.host, which the fallback case rests on, and fixture.attempts has four plural forms in
// Russian but two in the others.
const CatalogSet& message_fixture() {
  static const CatalogSet set = CatalogSet::parse(
      R"({
        "fixture.failed": "Не удалось: {reason}",
        "fixture.attempts": {"one": "{n} попытка", "few": "{n} попытки", "many": "{n} попыток", "other": "{n} попытки"},
        "fixture.host": "Хост {name}, порт {port}",
        "fixture.plain": "Готово"
      })",
      R"({
        "fixture.failed": "Failed: {reason}",
        "fixture.attempts": {"one": "{n} attempt", "other": "{n} attempts"},
        "fixture.host": "Host {name}, port {port}",
        "fixture.plain": "Done"
      })",
      R"({
        "fixture.failed": "Fehlgeschlagen: {reason}",
        "fixture.attempts": {"one": "{n} Versuch", "other": "{n} Versuche"},
        "fixture.plain": "Fertig"
      })");
  return set;
}

// The inner message is rendered in the same language as the outer one and then fills {reason}. The
// count 3 picks "few" in Russian, giving "3 попытки", while English and German take "other".
TEST(UiMessageTest, RendersInEachLanguage) {
  const UiMessage nested = UiMessage::key(
      "fixture.failed", {{"reason", UiMessage::key("fixture.attempts", {{"n", 3}})}});
  const UiMessage host = UiMessage::key("fixture.host", {{"name", "office"}, {"port", 443}});
  const UiMessage ready = UiMessage::text("длина кадра {n} вне 1..=65536");
  struct Case {
    // Held by reference, so the messages a row names must outlive the table; here they are locals
    // declared above it.
    const UiMessage& message;
    Lang lang;
    std::string_view want;
  };
  const Case cases[] = {
      {nested, Lang::ru, "Не удалось: 3 попытки"},
      {nested, Lang::en, "Failed: 3 attempts"},
      {nested, Lang::de, "Fehlgeschlagen: 3 Versuche"},
      // de lacks the key: en's text, still with de's arguments.
      {host, Lang::de, "Host office, port 443"},
      {host, Lang::ru, "Хост office, порт 443"},
      // A ready text is never looked up nor has its braces filled.
      {ready, Lang::ru, "длина кадра {n} вне 1..=65536"},
      {ready, Lang::en, "длина кадра {n} вне 1..=65536"},
      {ready, Lang::de, "длина кадра {n} вне 1..=65536"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_message(message_fixture(), c.message, c.lang), c.want) << lang_code(c.lang);

  // A key in no catalogue renders as the key.
  EXPECT_EQ(render_message(message_fixture(), UiMessage::key("fixture.missing"), Lang::en),
            "fixture.missing");
}

// message_to_string takes no language. The count 1 selects the "one" form of the Russian fixture,
// "{n} попытка".
TEST(UiMessageTest, PlainTextFormIsRussian) {
  const UiMessage m = UiMessage::key("fixture.failed",
                                     {{"reason", UiMessage::key("fixture.attempts", {{"n", 1}})}});
  EXPECT_EQ(message_to_string(message_fixture(), m), "Не удалось: 1 попытка");
  EXPECT_EQ(message_to_string(message_fixture(), UiMessage::text("ready")), "ready");
  // The embedded catalogues: Russian whatever language is in force.
  EXPECT_EQ(message_to_string(UiMessage::key("admin.not_elevated")),
            i18n_text(Lang::ru, "admin.not_elevated"));
  // Without this inequality the check above could pass in either language if both catalogues held
  // the same text for the key.
  EXPECT_NE(message_to_string(UiMessage::key("admin.not_elevated")),
            render_message(UiMessage::key("admin.not_elevated"), Lang::en));
}

// A sentence that leaves a system's text out still carries it into the log line, nested
// messages' too; what the sentence shows is not repeated.
TEST(UiMessageTest, TheLogFormKeepsTheTextsTheSentenceLeavesOut) {
  // The Russian sentence shows both {name} and {port}, so the log form adds nothing in
  // parentheses.
  const UiMessage shown = UiMessage::key("fixture.host", {{"name", "office"}, {"port", 443}});
  EXPECT_EQ(message_for_log(message_fixture(), shown), "Хост office, порт 443");
  // fixture.plain has no placeholder, so "error" never reaches the sentence; the log form appends
  // it as name and value after the Russian text.
  const UiMessage left =
      UiMessage::key("fixture.plain", {{"error", "curl_easy_perform: Could not resolve host"}});
  EXPECT_EQ(render_message(message_fixture(), left, Lang::en), "Done");
  EXPECT_EQ(message_for_log(message_fixture(), left),
            "Готово (error: curl_easy_perform: Could not resolve host)");
  // The leftover text belongs to the inner message and follows the inner sentence. The outer
  // "reason" is shown through its placeholder, so it is not listed again.
  const UiMessage nested = UiMessage::key(
      "fixture.failed", {{"reason", UiMessage::key("fixture.plain", {{"error", "os error 2"}})}});
  EXPECT_EQ(message_for_log(message_fixture(), nested), "Не удалось: Готово (error: os error 2)");
  EXPECT_EQ(message_for_log(message_fixture(), UiMessage::text("ready")), "ready");
}

// No catalogue is involved: a ready text becomes a JSON string, and a key becomes an object whose
// "args" is left out when there are none. Numbers stay JSON numbers. In the last row the single
// byte 0xFF comes out as the three bytes of U+FFFD, the replacement character.
TEST(UiMessageTest, JsonForm) {
  struct Case {
    UiMessage message;
    std::string_view want;
  };
  const Case cases[] = {
      {UiMessage::text("ready \"text\""), R"("ready \"text\"")"},
      {UiMessage::key("ctl.no_answer"), R"({"key":"ctl.no_answer"})"},
      {UiMessage::key("fixture.host", {{"name", "office"}, {"port", 443}}),
       R"({"key":"fixture.host","args":{"name":"office","port":443}})"},
      {UiMessage::key("fixture.failed",
                      {{"reason", UiMessage::key("fixture.attempts", {{"n", -2}})}}),
       R"({"key":"fixture.failed","args":{"reason":{"key":"fixture.attempts","args":{"n":-2}}}})"},
      // The arguments in the order they were added, not by name.
      {UiMessage::key("fixture.pair", {{"zeta", "z"}, {"alpha", 1}}),
       R"({"key":"fixture.pair","args":{"zeta":"z","alpha":1}})"},
      {UiMessage::key("fixture.failed", {{"reason", UiMessage::key("ctl.no_answer")}}),
       R"({"key":"fixture.failed","args":{"reason":{"key":"ctl.no_answer"}}})"},
      {UiMessage::key("fixture.failed", {{"reason", UiMessage::text("io")}}),
       R"({"key":"fixture.failed","args":{"reason":"io"}})"},
      // Two arguments of one name: the first, as the lookup takes it.
      {UiMessage::key("k", {{"a", "first"}, {"a", "second"}}),
       R"({"key":"k","args":{"a":"first"}})"},
      // Invalid UTF-8 in a text does not stop the form from being written.
      {UiMessage::text("a\xff"), "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_json_text(c.message), c.want);
}

// Integer arguments are stored as signed 64-bit values. The largest unsigned value,
// 18446744073709551615, is clamped to the signed maximum, where a plain conversion would wrap to
// -1. The smaller values pass unchanged.
TEST(UiMessageTest, NumbersSaturate) {
  const auto big = std::numeric_limits<std::uint64_t>::max();
  const UiMessage m = UiMessage::key(
      "k", {{"size", big}, {"small", std::uint64_t{7}}, {"u", 5u}, {"neg", std::int64_t{-9}}});
  EXPECT_EQ(std::get<std::int64_t>(m.args()[0].value), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(std::get<std::int64_t>(m.args()[1].value), 7);
  EXPECT_EQ(std::get<std::int64_t>(m.args()[2].value), 5);
  EXPECT_EQ(std::get<std::int64_t>(m.args()[3].value), -9);
}

TEST(UiMessageTest, ReadBackAndEquality) {
  const UiMessage m = UiMessage::key(
      "fixture.failed", {{"reason", UiMessage::key("fixture.host", {{"name", "x"}, {"port", 1}})}});
  // The parsed result may be empty, and an empty one compares unequal to the message, so this also
  // checks that parsing succeeded.
  EXPECT_EQ(message_from_json(message_to_json(m)), m);
  EXPECT_EQ(message_from_json(nlohmann::json("t")), UiMessage::text("t"));
  // A ready text and a key of the same letters differ; so do arguments of another kind.
  EXPECT_NE(UiMessage::text("k"), UiMessage::key("k"));
  EXPECT_NE(UiMessage::key("k", {{"a", 1}}), UiMessage::key("k", {{"a", "1"}}));
  EXPECT_NE(UiMessage::key("k", {{"a", UiMessage::key("x", {{"n", 1}})}}),
            UiMessage::key("k", {{"a", UiMessage::key("x", {{"n", 2}})}}));

  // The refused shapes are a value that is neither string nor object, a missing or non-string key,
  // arguments that are not an object, a fraction, a boolean, and a nested message without a key. A
  // number above the signed 64-bit range is refused here, although building a message from it in
  // code clamps it.
  for (const char* bad : {R"(5)", R"(null)", R"({})", R"({"key":1})", R"({"key":"k","args":[]})",
                          R"({"key":"k","args":{"a":1.5}})", R"({"key":"k","args":{"a":true}})",
                          R"({"key":"k","args":{"a":18446744073709551615}})",
                          R"({"key":"k","args":{"a":{"args":{}}}})"}) {
    EXPECT_FALSE(message_from_json(nlohmann::json::parse(bad))) << bad;
  }
  // Each pass wraps one more message around the last. The result is valid JSON and every level has
  // an accepted shape, so it is the 100 levels of nesting that get it refused.
  std::string deep = R"("t")";
  for (int i = 0; i < 100; ++i) deep = R"({"key":"k","args":{"a":)" + deep + "}}";
  EXPECT_FALSE(message_from_json(nlohmann::json::parse(deep)));
}

}  // namespace
}  // namespace corvane::i18n
