#include <gtest/gtest.h>

#include <string>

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

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\u3000 a b \u00a0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u2028"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // An invalid byte is not white space and stops the trim.
  EXPECT_EQ(trim_unicode_space(" \xA0 "), "\xA0");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");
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

}  // namespace
