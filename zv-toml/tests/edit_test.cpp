// In-place edits keep every byte they do not concern; the writer gives text that reads
// back as the same tree.

#include <gtest/gtest.h>

#include <string>

#include "zv/toml/toml.hpp"

namespace {

using zv::toml::Document;
using zv::toml::EditError;
using zv::toml::parse;

// EXPECT_TRUE records a failure but does not return, so the empty Document spares the caller from
// reading a result that is not there.
Document doc_of(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::move(*doc) : Document{};
}

// before and after are whole document texts, compared byte for byte. The removal test uses the
// same struct, with equal texts where nothing may change.
struct SetCase {
  const char* name;
  const char* before;
  const char* after;
};

TEST(TomlEdit, SetKeepsEverythingElse) {
  // Where the new pair goes depends on how auth is spelled. Under its own header or in an inline
  // table it joins the pairs there. If dotted keys made the table, it becomes another dotted key
  // after the last of them. If auth is missing, or exists only through sub-tables, an [auth]
  // header is added at the end.
  const SetCase cases[] = {
      {"empty text gets the section", "", "[auth]\nk = \"v\"\n"},
      {"missing section is appended after a blank line", "# top\na = 1\n",
       "# top\na = 1\n\n[auth]\nk = \"v\"\n"},
      {"missing line break at the end", "a = 1", "a = 1\n\n[auth]\nk = \"v\"\n"},
      {"existing value replaced, its comment stays", "[auth]\nk = \"old\"   # note\nx = 1\n",
       "[auth]\nk = \"v\"   # note\nx = 1\n"},
      {"replaced whatever its type", "[auth]\nk = [1, 2]\n", "[auth]\nk = \"v\"\n"},
      {"new key after the last pair, before the next section's comment",
       "[auth] # the PIN\n  a = 1 # one\n\n# video\n[video]\nfps = 60\n",
       "[auth] # the PIN\n  a = 1 # one\n  k = \"v\"\n\n# video\n[video]\nfps = 60\n"},
      {"header without pairs", "[auth]\n[video]\n", "[auth]\nk = \"v\"\n[video]\n"},
      {"last line without a line break", "[auth]\na = 1", "[auth]\na = 1\nk = \"v\"\n"},
      {"windows line breaks are kept", "[auth]\r\na = 1\r\n", "[auth]\r\na = 1\r\nk = \"v\"\r\n"},
      {"a table made by sub-tables gets its own header", "[auth.sub]\nx = 1\n",
       "[auth.sub]\nx = 1\n\n[auth]\nk = \"v\"\n"},
      {"a table made by dotted keys gets another dotted key", "auth.a = 1 # c\nb = 2\n[video]\n",
       "auth.a = 1 # c\nauth.k = \"v\"\nb = 2\n[video]\n"},
      {"inline table", "auth = { a = 1 } # c\n", "auth = { a = 1, k = \"v\" } # c\n"},
      {"empty inline table", "auth = {}\n", "auth = { k = \"v\" }\n"},
      {"inline table with a trailing comma", "auth = { a = 1, }\n",
       "auth = { a = 1, k = \"v\" }\n"},
      {"key holding a header table is replaced",
       "[auth]\na = 1\n[auth.k]\nx = 1\n# keep\n[video]\n",
       "[auth]\na = 1\nk = \"v\"\n# keep\n[video]\n"},
      {"key holding dotted keys is replaced", "[auth]\nk.x = 1\nk.y = 2\nz = 3\n",
       "[auth]\nz = 3\nk = \"v\"\n"},
      {"quoted section and key names", "[\"a b\"]\n", "[\"a b\"]\n\"c d\" = \"v\"\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = doc_of(c.before);
    // The row with quoted names is known by how its text begins, so a new row that starts the same
    // way is also edited with the names a b and c d.
    const bool quoted = std::string_view(c.before).starts_with("[\"a b\"]");
    // The names are passed plain and the edit quotes them where needed, but the value is TOML
    // source and brings its own quotes. Argument-dependent lookup finds the function through doc.
    auto r = quoted ? set_table_key(doc, "a b", "c d", "\"v\"")
                    : set_table_key(doc, "auth", "k", "\"v\"");
    // ASSERT_TRUE leaves the whole test, so the rows after a refused edit are not run, while a
    // wrong text only records a failure and the loop goes on.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(doc.text, c.after);
    // The document is the parse of its new text.
    const auto* sec = doc.root.find(quoted ? "a b" : "auth");
    ASSERT_NE(sec, nullptr);
    const auto* v = sec->as_table().find(quoted ? "c d" : "k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_string(), "v");
  }
}

TEST(TomlEdit, RemoveTakesTheKeyWithItsLinesOnly) {
  // The rows fix what goes with a key. A comment on its own line goes, one on the line above
  // stays; an inline item takes one comma along. For a key made by headers, all headers below
  // auth.pin go with their pairs, but a comment before the next section stays.
  const SetCase cases[] = {
      {"a line with its comment", "[auth]\n# above\npin = \"1\" # plain\nx = 1\n",
       "[auth]\n# above\nx = 1\n"},
      {"the last line without a break", "[auth]\nx = 1\npin = \"1\"", "[auth]\nx = 1\n"},
      {"absent key", "[auth]\nx = 1\n", "[auth]\nx = 1\n"},
      {"absent section", "a = 1\n", "a = 1\n"},
      {"a dotted key at the top", "auth.pin = \"1\"\nauth.x = 2\n", "auth.x = 2\n"},
      {"an inline item and its comma", "auth = { pin = \"1\", x = 2 }\n", "auth = { x = 2 }\n"},
      {"the last inline item", "auth = { x = 2, pin = \"1\" }\n", "auth = { x = 2 }\n"},
      {"the only inline item", "auth = { pin = \"1\" }\n", "auth = {  }\n"},
      {"sub-tables with their pairs",
       "[auth]\nx = 1\n[auth.pin]\na = 1\n[auth.pin.deep]\nb = 2\n# next\n[video]\n",
       "[auth]\nx = 1\n# next\n[video]\n"},
      {"an array of tables", "[auth]\nx = 1\n[[auth.pin]]\na = 1\n[[auth.pin]]\na = 2\n",
       "[auth]\nx = 1\n"},
      {"a key of the same name elsewhere stays", "pin = 1\n[auth]\npin = 2\n[video]\npin = 3\n",
       "pin = 1\n[auth]\n[video]\npin = 3\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = doc_of(c.before);
    // Removing a key or a section that is not there counts as success and leaves the text as it
    // was.
    ASSERT_TRUE(remove_table_key(doc, "auth", "pin").has_value());
    EXPECT_EQ(doc.text, c.after);
    // The row with an absent section has no auth to look into, so the lookup is skipped there
    // instead of failing.
    if (const auto* sec = doc.root.find("auth")) {
      EXPECT_EQ(sec->as_table().find("pin"), nullptr);
    }
  }
}

TEST(TomlEdit, RefusesWhatItCannotDo) {
  // In the first two rows auth exists but is not a single table: one is an integer, the other an
  // array of tables. The rest pass text that is not exactly one value: nothing, a value with a
  // comment, a value with a second pair on the next line, and a string that is never closed.
  struct Case {
    const char* text;
    const char* value;
    EditError error;
  } cases[] = {
      {"auth = 5\n", "\"v\"", EditError::NotTable},
      {"[[auth]]\n", "\"v\"", EditError::NotTable},
      {"", "", EditError::InvalidValue},
      {"", "\"v\" # c", EditError::InvalidValue},
      {"", "1\nx = 2", EditError::InvalidValue},
      {"", "\"open", EditError::InvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = doc_of(c.text);
    auto r = set_table_key(doc, "auth", "k", c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // A refused edit must leave the document's text untouched.
    EXPECT_EQ(doc.text, c.text);
  }
}

// The document of a fuzz finding (a 64-part header and a dotted key below it, deeper than
// the writer's spelling was once allowed to be): an edit of the top-level table the header
// passes through adds that table's header and changes nothing else; removing the key again
// leaves the header, the table now opened by it.
TEST(TomlEdit, EditsBesideALongHeaderKeepItsDottedKeys) {
  // Parts such as 1 and 0 are bare keys here, not numbers, and the dotted key below ends in an
  // empty quoted one. The table i exists only as the first step of this header.
  const std::string header =
      "[i.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.H.1.0.H.H."
      "t.H.1.0.H.H.H.H.H.0.H.H.H.0.H.H.H.7]\n"
      "f.b.\"\"={}\n";
  Document doc = doc_of(header);
  ASSERT_TRUE(set_table_key(doc, "i", "k", "{ c = 2 }").has_value());
  // TOML lets a table that was only passed through be opened later by a header of its own, so [i]
  // may follow at the end, after a blank line.
  EXPECT_EQ(doc.text, header + "\n[i]\nk = { c = 2 }\n");
  ASSERT_TRUE(remove_table_key(doc, "i", "k").has_value());
  // Only the pair goes. The header added by the edit before stays, and so does the blank line
  // above it.
  EXPECT_EQ(doc.text, header + "\n[i]\n");
  const auto* i = doc.root.find("i");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->as_table().size(), 1u);  // the long header's chain, nothing else
}

TEST(TomlEdit, StatementsRecordPathsAndSpans) {
  // The text has a dotted pair, a table header, a pair with an inline table, and an array of
  // tables whose pair holds a table inside an array.
  const Document doc = doc_of("a.b = 1\n[t]\nc = { d = 2 }\n[[arr]]\ne = [{ f = 3 }]\n");
  using K = zv::toml::Statement::Kind;
  // Statements are expected in the order of the text, a pair before the items of its inline table.
  // Each path starts at the root, so c below [t] is t.c and d inside it is t.c.d.
  struct Want {
    K kind;
    std::vector<std::string> path;
  } want[] = {
      {K::KeyValue, {"a", "b"}}, {K::Table, {"t"}},
      {K::KeyValue, {"t", "c"}}, {K::InlineKeyValue, {"t", "c", "d"}},
      {K::ArrayTable, {"arr"}},  {K::KeyValue, {"arr", "e"}},
  };
  // This has to be an ASSERT, as the loop below indexes statements by the number wanted.
  ASSERT_EQ(doc.statements.size(), std::size(want));  // nothing recorded inside the array
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(doc.statements[i].kind, want[i].kind) << i;
    EXPECT_EQ(doc.statements[i].path, want[i].path) << i;
  }
  const auto& c = doc.statements[2];
  // A span ends one past its last byte, so end - begin is its length. The pair's span runs from
  // the key to the closing brace, without the line break.
  EXPECT_EQ(doc.text.substr(c.span.begin, c.span.end - c.span.begin), "c = { d = 2 }");
  EXPECT_EQ(doc.text.substr(c.value.begin, c.value.end - c.value.begin), "{ d = 2 }");
}

TEST(TomlWrite, LiteralsAndLayout) {
  // The control characters 0x01 and 0x7F take the four-digit escape, while é comes through as it
  // is.
  EXPECT_EQ(zv::toml::basic_string_literal("a\"b\\c\n\x01\x7F é"),
            "\"a\\\"b\\\\c\\n\\u0001\\u007F é\"");
  EXPECT_EQ(zv::toml::key_literal("pin_hash"), "pin_hash");
  // Without quotes the point would split this into two keys, a and b.
  EXPECT_EQ(zv::toml::key_literal("a.b"), "\"a.b\"");
  EXPECT_EQ(zv::toml::key_literal(""), "\"\"");
  const Document doc = doc_of(
      "# gone\nname = 'x' # gone too\n[auth]\npin_hash = \"h\"\n[a.b]\nf = 1.0\ng = "
      "1e300\n[[arr]]\nv = [1, { w = true }]\n"
      "[[arr]]\n[empty]\n");
  // Comments are not kept and 'x' comes back in double quotes. No [a] is written, because a holds
  // nothing but the table b. The second [[arr]] and [empty] have no pairs, yet their headers must
  // appear. 1.0 keeps its point, and 1e300 comes back as 1e+300.
  EXPECT_EQ(zv::toml::to_toml(doc.root),
            "name = \"x\"\n\n[auth]\npin_hash = \"h\"\n\n[a.b]\nf = 1.0\ng = 1e+300\n\n[[arr]]\nv "
            "= [1, { w = true }]\n\n"
            "[[arr]]\n\n[empty]\n");
}

}  // namespace
