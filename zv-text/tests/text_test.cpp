#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv/text/ascii.hpp"
#include "zv/text/json.hpp"
#include "zv/text/lines.hpp"
#include "zv/text/quote.hpp"
#include "zv/text/utf8.hpp"

namespace {

using zv::text::debug_quote;
using zv::text::is_valid_utf8;
using zv::text::trim_unicode_space;

TEST(Utf8, ValidityOfBoundaryForms) {
  struct Case {
    std::string text;
    bool valid;
  } const cases[] = {
      {"", true},
      {"plain", true},
      {"кириллица", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short at the end
      {"a\x80"
       "b",
       false},  // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quote(c.text);
}

TEST(Utf8, ReplacesEachMaximalIllFormedPartOnce) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain ж \xF0\x9F\x98\x80", "plain ж \xF0\x9F\x98\x80"},
      {"\xC3(", "\uFFFD("},
      {"\xE2\x82", "\uFFFD"},  // a three-byte sequence cut short: one
      {"\xE2\x82x", "\uFFFDx"},
      {"\xF0\x9F\x98", "\uFFFD"},              // four bytes cut short
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // C0 never begins a sequence
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a\x80\x80"
       "b",
       "a\uFFFD\uFFFDb"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::text::to_valid_utf8(c.in), c.out) << debug_quote(c.in);
    EXPECT_TRUE(is_valid_utf8(zv::text::to_valid_utf8(c.in)));
  }
}

TEST(Utf8, FindsTheFirstIllFormedPlaceWithItsMaximalSubpart) {
  using zv::text::Utf8Error;
  struct Case {
    std::string text;
    std::optional<Utf8Error> want;
  } const cases[] = {
      {"", std::nullopt},
      {"ok \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", Utf8Error{2, 1}},
      {"\xC0\xAF", Utf8Error{0, 1}},       // C0 never begins a sequence
      {"x\xE0\x80\xAF", Utf8Error{1, 1}},  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", Utf8Error{0, 1}},   // a surrogate
      {"\xE2\x82x", Utf8Error{0, 2}},      // two bytes of a three-byte form, then a letter
      {"\xF0\x9F\x98x", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"ab\xE2\x82", Utf8Error{2, std::nullopt}},  // the text ends inside a sequence
      {"\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::text::find_utf8_error(c.text), c.want) << debug_quote(c.text);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\u3000 a b \u00a0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u2028"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // An invalid byte is not white space and stops the trim.
  EXPECT_EQ(trim_unicode_space(" \xA0 "), "\xA0");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");
  EXPECT_EQ(zv::text::trimmed(" \u3000 a \n"), std::string("a"));
}

TEST(Ascii, FoldsAndTrimsOnlyAscii) {
  EXPECT_EQ(zv::text::ascii_lower("Video.FPS_9"), "video.fps_9");
  // Letters beyond ASCII keep their case: "Ж" stays, "É" in UTF-8 too.
  EXPECT_EQ(zv::text::ascii_lower("Ж\u00c9Z"), "Ж\u00c9z");
  EXPECT_TRUE(zv::text::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(zv::text::ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(zv::text::ascii_iequals("\u00e9", "\u00c9"));
  EXPECT_EQ(zv::text::trim_ascii_space(" \t\v\f a b \r\n"), "a b");
  EXPECT_EQ(zv::text::trim_ascii_space(" \t "), "");
  // U+00A0 (no-break space) is not ASCII white space.
  EXPECT_EQ(zv::text::trim_ascii_space("\u00a0x "), "\u00a0x");
}

TEST(Ascii, DecimalNumbersAreDigitsOnlyAndFitTheirType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},          {"007", 7u},  {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},     {"+1", {}},
      {"-1", {}},         {" 1", {}},   {"1 ", {}},
      {"1.5", {}},        {"0x10", {}}, {"\u0661", {}},  // Arabic-Indic one
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::text::parse_decimal<std::uint32_t>(c.text), c.want) << debug_quote(c.text);
  EXPECT_EQ(zv::text::parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(zv::text::parse_decimal<std::uint8_t>("256"), std::nullopt);
}

TEST(Ascii, DottedKeysAreCutAtTheirFirstDot) {
  using zv::text::DottedKey;
  EXPECT_EQ(zv::text::split_dotted("video.fps"), (DottedKey{"video", "fps"}));
  EXPECT_EQ(zv::text::split_dotted("a.b.c"), (DottedKey{"a", "b.c"}));
  EXPECT_EQ(zv::text::split_dotted(".x"), (DottedKey{"", "x"}));
  EXPECT_EQ(zv::text::split_dotted("x."), (DottedKey{"x", ""}));
  EXPECT_EQ(zv::text::split_dotted("video"), std::nullopt);
}

TEST(Utf8, TruncatesAtACharacterBoundaryWithAnEllipsis) {
  const std::string two_byte(300, 'x');
  std::string cyrillic;
  for (int i = 0; i < 150; ++i) cyrillic += "ж";  // 300 bytes of two-byte characters
  std::string four_byte;
  for (int i = 0; i < 60; ++i) four_byte += "\U0001F600";  // 240 bytes
  struct Case {
    std::string text;
    std::size_t kept;  // bytes of the text before "…"; npos: unchanged
  } const cases[] = {
      {"", std::string::npos},
      {std::string(200, 'a'), std::string::npos},
      {std::string(201, 'a'), 197},
      {two_byte, 197},
      {cyrillic, 196},                         // 197 is the second byte of a character
      {four_byte, 196},                        // characters start at multiples of four
      {"\x80" + std::string(250, '\x80'), 0},  // no character starts at or below 197
  };
  for (const auto& c : cases) {
    const std::string out = zv::text::truncate_at_char_boundary(c.text);
    if (c.kept == std::string::npos) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    EXPECT_EQ(out, c.text.substr(0, c.kept) + "\u2026") << c.kept;
    EXPECT_LE(out.size(), 200u);
  }
  EXPECT_EQ(zv::text::truncate_at_char_boundary("abcdef", 5), "ab\u2026");
}

TEST(DebugQuote, EscapesAsDebugOutputShowsStrings) {
  struct Case {
    std::string text;
    std::string quoted;
  } const cases[] = {
      {"", R"("")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"line\r\n\ttab", R"("line\r\n\ttab")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control NEL
      {"привет", "\"привет\""},
      {"bad\xFFz", R"("bad\u{fffd}z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

// The one JSON string form: the escapes, DEL and C1 as they are, and what each form does with a
// text that is not UTF-8 (the writer keeps it, json_quote writes U+FFFD for each ill-formed part).
TEST(JsonString, EscapesQuotesBackslashesAndControlsOnly) {
  struct Case {
    std::string text;
    std::string written;  // write_json_string
    std::string quoted;   // json_quote
  } const cases[] = {
      {"", R"("")", R"("")"},
      {"a \"b\" \\c /", R"("a \"b\" \\c /")", R"("a \"b\" \\c /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f\xC2\x85", "\"\x7f\xC2\x85\"", "\"\x7f\xC2\x85\""},
      {"отчёт \xF0\x9F\x98\x80", "\"отчёт \xF0\x9F\x98\x80\"", "\"отчёт \xF0\x9F\x98\x80\""},
      {"bad\xFF\n", "\"bad\xFF\\n\"", "\"bad\uFFFD\\n\""},
      {"\xE2\x82x", "\"\xE2\x82x\"", "\"\uFFFDx\""},
  };
  for (const auto& c : cases) {
    std::string written;
    zv::text::write_json_string(c.text, [&](std::string_view run) {
      EXPECT_FALSE(run.empty());
      written += run;
    });
    EXPECT_EQ(written, c.written) << debug_quote(c.text);
    EXPECT_EQ(zv::text::json_quote(c.text), c.quoted) << debug_quote(c.text);
  }
  // A text without escapes goes out as one run of its own bytes between the quotes.
  std::vector<const void*> runs;
  const std::string plain = "secret";
  zv::text::write_json_string(plain, [&](std::string_view run) { runs.push_back(run.data()); });
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], static_cast<const void*>(plain.data()));
}

// Both line ends, fed in pieces: a line is cut at its limit and marked, the rest of it dropped up
// to its line feed; an unfinished last line comes once at the end.
TEST(LineCutter, CutsAtLineFeedsKeepingItsLimit) {
  struct Line {
    std::string text;
    bool over_long = false;
    bool operator==(const Line&) const = default;
  };
  struct Case {
    const char* what;
    zv::text::LineEnd end;
    std::vector<std::string> chunks;
    std::vector<Line> lines;
  } const cases[] = {
      {"pieces",
       zv::text::LineEnd::Lf,
       {"ab", "cdef\ngh", "\n\n", "xyz"},
       {{"abcd", true}, {"gh"}, {""}, {"xyz"}}},
      {"a carriage return is the line's", zv::text::LineEnd::Lf, {"a\r\n"}, {{"a\r"}}},
      {"one carriage return goes", zv::text::LineEnd::CrLf, {"a\r", "\nb\r\r\n"}, {{"a"}, {"b\r"}}},
      {"nothing, or only line feeds", zv::text::LineEnd::CrLf, {"", "\n"}, {{""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zv::text::LineCutter cutter(4, c.end);
    std::vector<Line> got;
    const auto keep = [&](std::string_view l, bool over) { got.push_back({std::string(l), over}); };
    for (const auto& chunk : c.chunks) cutter.feed(chunk, keep);
    cutter.finish(keep);
    cutter.finish(keep);
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
