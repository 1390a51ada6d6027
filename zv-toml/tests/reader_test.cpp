// The reader's own behaviour beyond the conformance suite: the error texts and positions,
// the five-line display, integer widths, spans, the lossless token stream, nesting bounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zv/testing/shared.hpp"
#include "zv/toml/toml.hpp"

namespace {

using zv::toml::Integer;
using zv::toml::parse;
using zv::toml::Span;

// One text the reader has to refuse. begin and end are byte offsets into text, with end one past
// the last byte blamed. The message is compared whole, so rewording an error in the reader means
// changing it here too.
struct ErrorCase {
  const char* text;
  const char* message;
  std::size_t begin;
  std::size_t end;
};

// Spans mark the piece to blame rather than the whole statement. In "a = 1\na = 2\n" the first
// line fills bytes 0 to 5, so the repeated key is 6 to 7. In "[a]\n[a]\n" the second bracket is
// byte 4 and only the name, 5 to 6, is reported. The unclosed string runs from its quote at 4 up
// to the line feed at 9, which is left out.
TEST(TomlReader, ErrorsCarryTheirTextAndPosition) {
  // The first two integer rows lie one past either end of the 128-bit range, 2^128 and -2^127 - 1.
  // The hexadecimal row is 2^128 again, so a prefix and underscores must meet the same limit.
  const ErrorCase cases[] = {
      {"a = 1\na = 2\n", "duplicate key", 6, 7},
      {"[s]\nk = 1\nk = 2\n", "duplicate key", 10, 11},
      {"a.b = 1\na.b = 2\n", "duplicate key", 10, 11},
      {"a = 1\na.b = 2\n", "duplicate key", 6, 7},
      {"t = {x = 1, x = 2}\n", "duplicate key", 12, 13},
      {"[a]\n[a]\n", "table defined twice", 5, 6},
      {"[a]\nb.c = 1\n[a.b]\n", "table defined twice", 15, 16},
      {"[[a]]\n[a]\n", "table defined twice", 7, 8},
      {"a = []\n[[a]]\n", "cannot append to an array that is not an array of tables", 9, 10},
      {"a = {b = 1}\n[a.c]\n", "an inline table cannot be extended", 13, 14},
      {"[a.b.c]\n[a]\nb.d = 1\n", "dotted keys cannot extend a table defined elsewhere", 12, 13},
      {"n = 340282366920938463463374607431768211456\n", "integer number overflowed", 4, 43},
      {"n = -170141183460469231731687303715884105729\n", "integer number overflowed", 4, 44},
      {"n = 0x1_0000_0000_0000_0000_0000_0000_0000_0000\n", "integer number overflowed", 4, 47},
      {"f = 1e999\n", "floating-point number overflowed", 4, 9},
      {"f = -1.5e400\n", "floating-point number overflowed", 4, 12},
      {"s = \"a\\qb\"\n", "invalid escape sequence", 6, 8},
      {"s = \"\\uD800\"\n", "invalid escape sequence: not a Unicode scalar value", 5, 11},
      {"s = \"open\n", "unclosed string: newline before the closing quote", 4, 9},
      {"a = 1 b = 2\n", "expected a newline after the value", 6, 7},
      {"a = \n", "expected a value", 4, 5},
      {"a\xC3 = 1\n", "invalid UTF-8", 1, 2},
      {"a = 'x'\r\n\rb = 1\n", "carriage return without a line feed", 9, 10},
      {"a = 2024-02-30\n", "invalid date or time", 4, 14},
  };
  for (const ErrorCase& c : cases) {
    // All rows share the checks below, so the trace is what names the failing text.
    SCOPED_TRACE(c.text);
    auto doc = parse(c.text);
    // ASSERT leaves the test at the first text that parses, because error() has a meaning only
    // when there is no value.
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, c.message);
    EXPECT_EQ(doc.error().span, (Span{c.begin, c.end}));
  }
}

TEST(TomlReader, RendersTheFiveLineBlock) {
  struct Case {
    std::string text;
    Span span;
    const char* message;
    std::string expected;
  };
  // In the first row x is byte 9 but the ninth character, since é takes two bytes, so its column
  // is 9 and not 10. In the three-quote row the span 4 to 13 crosses the line feed at byte 8,
  // which leaves bytes 4 to 7 and four carets.
  const Case cases[] = {
      // Columns count characters (é is two bytes), carets count bytes of the span.
      {"k = \"é\" x\n",
       {9, 10},
       "m",
       "TOML parse error at line 1, column 9\n  |\n1 | k = \"é\" x\n  |         ^\nm\n"},
      {"ab = 1234\n",
       {5, 9},
       "m",
       "TOML parse error at line 1, column 6\n  |\n1 | ab = 1234\n  |      ^^^^\nm\n"},
      // A span running past the end of its line stops there; an empty span gets one caret.
      {"a = \"\"\"x\ny\"\"\"\n",
       {4, 13},
       "m",
       "TOML parse error at line 1, column 5\n  |\n1 | a = \"\"\"x\n  |     ^^^^\nm\n"},
      {"a\n", {1, 1}, "m", "TOML parse error at line 1, column 2\n  |\n1 | a\n  |  ^\nm\n"},
      // Line feeds and carriage returns of the line are not shown.
      {"x = 1\r\ny = 2\r\n",
       {11, 12},
       "m",
       "TOML parse error at line 2, column 5\n  |\n2 | y = 2\n  |     ^\nm\n"},
      // Error at the very end of the text.
      {"a = ", {4, 5}, "m", "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\nm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zv::toml::render_error(c.text, c.span, c.message), c.expected);
  }

  // Two-digit line numbers widen the margin: line 12, column 7.
  std::string text;
  for (int i = 0; i < 11; ++i) text += "# filler\n";
  text += "video = 12345\n";
  // at is the byte of the digit 1, in column 9 because "video = " takes eight characters. So at +
  // 2 is the digit 3 in column 11, and at - 2 further down is the equals sign in column 7.
  std::size_t at = text.rfind("12345");
  EXPECT_EQ(
      zv::toml::render_error(text, {at + 2, at + 3}, "bad"),
      "TOML parse error at line 12, column 11\n   |\n12 | video = 12345\n   |           ^\nbad\n");
  // line_column takes a byte offset into the whole text; lines and columns both count from 1.
  auto lc = zv::toml::line_column(text, at - 2);
  EXPECT_EQ(lc.line, 12u);
  EXPECT_EQ(lc.column, 7u);
}

// The order of preference is I64, U64, I128, U128. 2^63 is one too large for I64 and becomes U64,
// 2^64 goes on to I128, and 2^127 fits only U128. A negative number cannot use the unsigned
// widths, so -9223372036854775809, one below I64, is I128 at once.
TEST(TomlReader, ClassifiesIntegersByTheNarrowestWidth) {
  struct Case {
    const char* literal;
    Integer::Width width;
    // An empty string means that the literal must be refused; the width of such a row is not
    // looked at.
    const char* decimal;
  };
  const Case cases[] = {
      {"0", Integer::Width::I64, "0"},
      {"-0", Integer::Width::I64, "0"},
      {"+0x10", Integer::Width::I64, ""},  // refused: a sign before a prefix
      {"0x10", Integer::Width::I64, "16"},
      {"0o17", Integer::Width::I64, "15"},
      {"0b1010", Integer::Width::I64, "10"},
      {"1_000", Integer::Width::I64, "1000"},
      {"9223372036854775807", Integer::Width::I64, "9223372036854775807"},
      {"-9223372036854775808", Integer::Width::I64, "-9223372036854775808"},
      {"9223372036854775808", Integer::Width::U64, "9223372036854775808"},
      {"18446744073709551615", Integer::Width::U64, "18446744073709551615"},
      {"0xffff_ffff_ffff_ffff", Integer::Width::U64, "18446744073709551615"},
      {"18446744073709551616", Integer::Width::I128, "18446744073709551616"},
      {"-9223372036854775809", Integer::Width::I128, "-9223372036854775809"},
      {"-170141183460469231731687303715884105728", Integer::Width::I128,
       "-170141183460469231731687303715884105728"},
      {"170141183460469231731687303715884105727", Integer::Width::I128,
       "170141183460469231731687303715884105727"},
      {"170141183460469231731687303715884105728", Integer::Width::U128,
       "170141183460469231731687303715884105728"},
      {"340282366920938463463374607431768211455", Integer::Width::U128,
       "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // No line feed follows the literal, so a number must also end properly at the end of the text.
    auto doc = parse(std::string("n = ") + c.literal);
    if (*c.decimal == '\0') {
      EXPECT_FALSE(doc.has_value());
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // document that parsed.
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    const Integer& n = doc->root.find("n")->as_integer();
    EXPECT_EQ(n.width(), c.width);
    // to_string gives plain decimal whatever the spelling was: 0x10 is "16", 1_000 is "1000" and
    // -0 is "0".
    EXPECT_EQ(n.to_string(), c.decimal);
  }
  EXPECT_EQ(parse("n = -42")->root.find("n")->as_integer().as_i64(), -42);
}

TEST(TomlReader, KeepsTheSpanOfEveryKeyAndValue) {
  // The comment line fills bytes 0 to 3, the header 4 to 10 and its line feed 11, so fps starts at
  // 12 and 60 at 18. The expected spans are counted from this text, and an edit near its start
  // moves them.
  const std::string text = "# c\n[video]\nfps = 60 # rate\nname.first = 'x'\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const auto* video = doc->root.find_entry("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(text.substr(video->key_span.begin, video->key_span.end - video->key_span.begin),
            "video");
  EXPECT_EQ(video->value.span(), (Span{4, 11}));  // the header "[video]"
  const auto* fps = video->value.as_table().find_entry("fps");
  ASSERT_NE(fps, nullptr);
  EXPECT_EQ(text.substr(fps->key_span.begin, 3), "fps");
  EXPECT_EQ(fps->value.span(), (Span{18, 20}));
  const auto* name = video->value.as_table().find_entry("name");
  ASSERT_NE(name, nullptr);
  // name has no header of its own; the dotted key name.first made the table, and its origin
  // records that.
  EXPECT_EQ(name->value.as_table().origin(), zv::toml::TableOrigin::Dotted);
  const auto* first = name->value.as_table().find_entry("first");
  EXPECT_EQ(text.substr(first->value.span().begin, 3), "'x'");
}

TEST(TomlReader, TokensCoverTheTextExactly) {
  const std::string texts[] = {
      "\xEF\xBB\xBF# only a comment",
      "a = 1\r\n\t[t] # c\n b . c = \"\"\"\n x\\\n  y\"\"\" \n[[arr]]\nq = [1, # one\n 2,]\n",
      "i = { x = 1,\n  y = { z = 'w' }, } # t\nd = 1979-05-27 07:32:00Z\nf = -inf\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    std::string rebuilt;
    std::size_t at = 0;
    for (const auto& tok : doc->tokens) {
      // Each token has to start where the one before it ended, and the first at 0, which rules out
      // gaps and overlaps.
      EXPECT_EQ(tok.span.begin, at);
      rebuilt += text.substr(tok.span.begin, tok.span.end - tok.span.begin);
      at = tok.span.end;
    }
    // The check in the loop cannot notice a missing tail, as no token follows it; comparing the
    // whole text does.
    EXPECT_EQ(rebuilt, text);
  }
  auto doc = parse("k = 'v' # note\n");
  ASSERT_TRUE(doc.has_value());
  ASSERT_GE(doc->tokens.size(), 7u);
  // Whitespace has tokens of its own: k, space, equals sign, space, 'v', space and the comment are
  // numbers 0 to 6.
  EXPECT_EQ(doc->tokens[0].kind, zv::toml::TokenKind::BareKey);
  EXPECT_EQ(doc->tokens[4].kind, zv::toml::TokenKind::LiteralString);
  EXPECT_EQ(doc->tokens[6].kind, zv::toml::TokenKind::Comment);
}

TEST(TomlReader, EmptyAndCommentOnlyTextsGiveAnEmptyRoot) {
  for (const char* text : {"", "\xEF\xBB\xBF", "# nothing\n\n   # more\r\n", " \t\n"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(doc->root.empty());
  }
}

// A reader that recursed without a limit could overflow its stack on 100000 levels, so the refusal
// has to come from a depth check. Arrays, inline tables, dotted keys and headers are tried one by
// one, since each opens levels in its own way.
TEST(TomlReader, BoundsNestingInsteadOfExhaustingTheStack) {
  const std::string deep_arrays = "a = " + std::string(100000, '[');
  std::string deep_inline = "a = ";
  for (int i = 0; i < 100000; ++i) deep_inline += "{a=";
  std::string long_key;
  for (int i = 0; i < 100000; ++i) long_key += "a.";
  long_key += "a = 1";
  // Cutting the last four characters, " = 1", leaves the bare key of 100001 parts for the header.
  std::string long_header = "[" + long_key.substr(0, long_key.size() - 4) + "]";
  // Sixty braces are few, but each one also brings the tables b and c, so a round adds three
  // levels and the text reaches 180. Counting braces alone would miss this.
  std::string dotted_in_inline = "a = ";
  for (int i = 0; i < 60; ++i) dotted_in_inline += "{b.c.d=";
  // Pointers are used because an initializer_list of strings would copy these large texts.
  for (const std::string* text : std::initializer_list<const std::string*>{
           &deep_arrays, &deep_inline, &long_key, &long_header, &dotted_in_inline}) {
    auto doc = parse(*text);
    ASSERT_FALSE(doc.has_value());
    // The bracket and brace texts are never closed, so the depth must be reported on the way in,
    // before the reader meets the end of the text.
    EXPECT_EQ(doc.error().message, "nesting too deep");
  }
  // Up to the bound is fine.
  std::string ok = "a = " + std::string(zv::toml::kMaxDepth - 1, '[') +
                   std::string(zv::toml::kMaxDepth - 1, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

// A long dotted key inside an inline table is written back as nested inline tables; what
// the reader takes must read again after the writer, at every length up to the bound.
TEST(TomlReader, WhatItAcceptsWithDottedKeysReadsAgainOnceWritten) {
  for (std::size_t parts = 1; parts < zv::toml::kMaxDepth; ++parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    // The first text holds the key in an inline table in an array in an inline table, which makes
    // it parts + 2 levels deep, so it passes the bound only at parts = kMaxDepth - 1. The second
    // is parts - 1 deep and stays within it.
    for (const std::string& text : {"t = { x = 1, y = [{ " + key + " = 1 }] }\n", key + " = 2\n"}) {
      auto doc = parse(text);
      if (!doc) {
        // A refusal is accepted here, but only for depth; another error fails the test.
        EXPECT_EQ(doc.error().message, "nesting too deep") << text;
        continue;
      }
      const std::string written = zv::toml::to_toml(doc->root);
      EXPECT_TRUE(parse(written).has_value()) << parts << " parts: " << written;
    }
  }
}

// Depth is the tree's: a header part, a dotted part, an inline table, an array and the element
// of an array of tables each go one level down, so the writer's spelling (a header and the
// dotted keys below it become one longer header) is exactly as deep as the source's.
TEST(TomlReader, DepthIsTheTreesWhateverSpellingMadeIt) {
  // Recipe for one generated document. One header part, array_of_tables set, three dotted parts
  // and two inline levels give the line [[t]] and then k.k.k = { x = { x = 1 } }, at depth 1 + 1 +
  // 2 + 2 = 6.
  struct Shape {
    std::size_t header_parts;  // 0: no header
    bool array_of_tables;
    std::size_t dotted_parts;   // parts of the key, the last naming the value
    std::size_t inline_levels;  // nested inline tables around the value
  };
  std::vector<Shape> shapes;
  for (std::size_t h : {0u, 1u, 64u, 127u, 128u}) {
    for (bool aot : {false, true}) {
      if (aot && h == 0) continue;
      for (std::size_t d : {1u, 3u, 65u}) {
        // Levels used up before the first inline table. The last dotted part names the value and
        // opens no level, hence d - 1: h = 64 with double brackets and d = 3 gives 65 + 2 = 67.
        const std::size_t above = (h == 0 ? 0 : h + (aot ? 1 : 0)) + (d - 1);
        // Inline tables fill up the rest, so a shape is built once exactly at the bound and once a
        // single level past it.
        for (std::size_t total : {zv::toml::kMaxDepth, zv::toml::kMaxDepth + 1}) {
          // The subtraction is unsigned: with above larger than total it would wrap to a huge
          // count of inline tables, so such shapes are dropped.
          if (above <= total) shapes.push_back({h, aot, d, total - above});
        }
      }
    }
  }
  // chain(3, 't') is "t.t.t". The first name is there from the start, so parts has to be at least
  // 1.
  const auto chain = [](std::size_t parts, char name) {
    std::string out(1, name);
    for (std::size_t i = 1; i < parts; ++i) (out += '.') += name;
    return out;
  };
  for (const Shape& s : shapes) {
    std::string text;
    if (s.header_parts > 0) {
      const char* open = s.array_of_tables ? "[[" : "[";
      const char* close = s.array_of_tables ? "]]\n" : "]\n";
      text += open + chain(s.header_parts, 't') + close;
    }
    text += chain(s.dotted_parts, 'k') + " = ";
    for (std::size_t i = 0; i < s.inline_levels; ++i) text += "{ x = ";
    text += "1";
    for (std::size_t i = 0; i < s.inline_levels; ++i) text += " }";
    text += "\n";
    // The bool adds one level for double brackets. The sum must follow the same rule as above in
    // the shape builder, or the wrong branch is expected below.
    const std::size_t depth = (s.header_parts == 0 ? 0 : s.header_parts + s.array_of_tables) +
                              (s.dotted_parts - 1) + s.inline_levels;
    SCOPED_TRACE(testing::Message()
                 << "header " << s.header_parts << (s.array_of_tables ? " [[]]" : "") << ", dotted "
                 << s.dotted_parts << ", inline " << s.inline_levels);
    auto doc = parse(text);
    if (depth > zv::toml::kMaxDepth) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().message, "nesting too deep");
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    const std::string written = zv::toml::to_toml(doc->root);
    auto again = parse(written);
    ASSERT_TRUE(again.has_value()) << again.error().message << "\n" << written;
    // The trees are compared through their tagged JSON, because the written text may spell the
    // same tree differently from the source.
    EXPECT_EQ(zv::toml::to_tagged_json(again->root), zv::toml::to_tagged_json(doc->root));
  }
}

// A fuzz finding, minimised: a header of 64 parts (then deeper than dotted keys were allowed
// to reach), a three-part dotted key below it; the writer's one header of 67 parts used to be
// refused as too deep, so the written tree did not read back.
TEST(TomlReader, LongHeaderWithDottedKeyBelowItReadsAgainOnceWritten) {
  const std::string text =
      "[i.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.1.0.H.H."
      "t.H.1.0.H.H.H.H.H.0.H.H.H.0.H.H.H.7]\n"
      "f.b.\"\"={}\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const std::string written = zv::toml::to_toml(doc->root);
  // The value is an empty table, so its header says it all, and the 64 parts merge with the three
  // of the key. Comparing the exact text makes sure that the second parse meets this long header
  // and not some shorter spelling.
  EXPECT_EQ(
      written,
      "[i.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.1.0.H."
      "H.t.H.1.0.H.H.H.H.H.0.H.H.H.0.H.H.H.7.f.b.\"\"]\n");
  auto again = parse(written);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(zv::toml::to_tagged_json(again->root), zv::toml::to_tagged_json(doc->root));
}

TEST(TomlReader, ManyKeysInOneTableStayFindable) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root.size(), 5000u);
  EXPECT_EQ(doc->root.find("k4321")->as_integer().to_string(), "4321");
  // The keys stop at k4999, so this is a miss in a large table.
  EXPECT_EQ(doc->root.find("k5000"), nullptr);
  // k17 was added near the start, so the duplicate check has to reach back over almost all of the
  // 5000 keys.
  auto dup = parse(text + "k17 = 1\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate key");
  // Lookup by name must work in a copied table too, up to the last key added.
  zv::toml::Table copy = doc->root;
  EXPECT_EQ(copy.find("k4999")->as_integer().to_string(), "4999");
}

TEST(TomlReader, ReadsStringsDatesAndFloatsOfVersion110) {
  auto doc = parse(
      "e = \"\\e[0m\\x41\\u00e9\"\n"
      "t = 07:32\n"
      "dt = 1979-05-27T07:32-07:00\n"
      "frac = 1979-05-27T07:32:00.5Z\n"
      "nan = -nan\n"
      "inline = {\n  a = 1, # first\n  b = 2,\n}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->root.find("e")->as_string(), "\x1B[0mA\xC3\xA9");
  // Seconds left out in the source are written as 00; the fraction .5 below comes back with three
  // digits, as .500.
  EXPECT_EQ(doc->root.find("t")->as_datetime().to_string(), "07:32:00");
  EXPECT_EQ(doc->root.find("dt")->as_datetime().to_string(), "1979-05-27T07:32:00-07:00");
  EXPECT_EQ(doc->root.find("frac")->as_datetime().to_string(), "1979-05-27T07:32:00.500Z");
  // A NaN equals nothing, not even itself, so EXPECT_EQ could not check it; signbit still reads
  // its sign.
  EXPECT_TRUE(std::signbit(doc->root.find("nan")->as_float()));
  EXPECT_EQ(doc->root.find("inline")->as_table().size(), 2u);
}

#ifdef ZV_TOML_DECODE
// The decoder program against real files of the suite, as any copy of the suite runs it.
TEST(TomlDecodeProgram, FollowsTheSuiteDecoderInterface) {
  ZV_REQUIRE_SHARED(suite, "toml-test/tests");
  struct Case {
    const char* file;
    int status;
    const char* needle;  // expected in the output
  };
  const Case cases[] = {
      {"valid/datetime/leap-year.toml", 0, "\"type\": \"datetime\""},
      {"invalid/table/super-twice.toml", 1, "TOML parse error at line 3, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The quotes keep the shell from splitting the paths. popen reads only standard output, so
    // 2>&1 is needed to catch the error text, which the decoder writes on standard error.
    std::string cmd =
        std::string("'") + ZV_TOML_DECODE + "' < '" + (suite / c.file).string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output is read to its end first; closing earlier could cut off a child that is still
    // writing.
    int status = pclose(p);
    // pclose returns a wait status and not the exit code, which can be taken out only after a
    // normal end has been confirmed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // Exit status 1 could also come from a shell that fails to open the input, so the text has to
    // show that the decoder ran.
    EXPECT_NE(out.find(c.needle), std::string::npos) << out;
  }
}
#endif

}  // namespace
