// libFuzzer target: the TOML reader and its layout-keeping edits, on text from a file that
// anyone may have written. The input is the text, optionally followed by "\0section\0key\0value"
// for one edit. What must hold:
//   - an error names a span inside the text (or just past its end), and its display has the five
//   lines;
//   - a document's tokens cover its text without gap or overlap, statements lie inside it;
//   - the tree written out by `to_toml` reads back as the same tree;
//   - an edit that succeeds leaves a text that reads back as the edited tree, with the key
//     holding the value written and every other key as it was; an edit that fails changes
//     nothing; a removed key is gone and nothing else is (a table that only dotted keys made
//     goes with its last key; one opened by a header stays, empty).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zv/toml/toml.hpp"

namespace {

using namespace zv::toml;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_value(const Value& a, const Value& b);

bool same_table(const Table& a, const Table& b, std::string_view skip = {}, bool skipping = false) {
  std::size_t na = 0;
  for (const Entry& e : a.entries()) {
    if (skipping && e.key == skip) continue;
    ++na;
    const Value* other = b.find(e.key);
    if (other == nullptr || !same_value(e.value, *other)) return false;
  }
  std::size_t nb = 0;
  for (const Entry& e : b.entries()) {
    if (!(skipping && e.key == skip)) ++nb;
  }
  return na == nb;
}

// Equality of what the values mean: spans, origins and the spelling of numbers and dates
// are not compared (a writer may spell them differently); NaN equals NaN of the same sign.
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Integer:
      return a.as_integer() == b.as_integer();
    case Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case Kind::Datetime:
      return a.as_datetime().to_string() == b.as_datetime().to_string() &&
             a.as_datetime().kind == b.as_datetime().kind;
    case Kind::Array: {
      const auto& x = a.as_array().items;
      const auto& y = b.as_array().items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Table:
      return same_table(a.as_table(), b.as_table());
  }
  return false;
}

void check_document(const Document& doc, std::string_view text) {
  check(doc.text == text);
  std::size_t at = 0;
  for (const Token& t : doc.tokens) {
    check(t.span.begin == at && t.span.end > t.span.begin);
    at = t.span.end;
  }
  check(at == text.size());
  for (const Statement& st : doc.statements) {
    check(st.span.begin <= st.span.end && st.span.end <= text.size());
    check(st.value.begin <= st.value.end && st.value.end <= text.size());
    check(!st.path.empty());
  }
}

std::expected<Document, ParseError> parse_checked(std::string_view text) {
  auto doc = parse(text);
  if (doc) {
    check_document(*doc, text);
  } else {
    const Span s = doc.error().span;
    // An error at the end of the text points one byte past it.
    check(s.begin <= s.end && s.end <= text.size() + 1);
    check(!doc.error().message.empty());
    const std::string shown = render_error(text, s, doc.error().message);
    std::size_t lines = 0;
    for (char c : shown) lines += c == '\n';
    // The message itself may hold line breaks only if the reader put them there.
    check(lines >= 5 && shown.back() == '\n');
  }
  return doc;
}

bool has_header(const Document& doc, std::string_view section) {
  for (const Statement& st : doc.statements) {
    if (st.kind == Statement::Kind::Table && st.path.size() == 1 && st.path[0] == section)
      return true;
  }
  return false;
}

const Table* section_of(const Document& doc, std::string_view section) {
  const Value* v = doc.root.find(section);
  return v != nullptr && v->is_table() ? &v->as_table() : nullptr;
}

void check_edit(const Document& original, std::string_view section, std::string_view key,
                std::string_view value_text) {
  Document doc = original;
  auto r = set_table_key(doc, section, key, value_text);
  if (!r) {
    check(doc.text == original.text);
    return;
  }
  auto again = parse_checked(doc.text);
  check(again.has_value());
  check(same_table(doc.root, again->root));
  // The key holds the value as written alone.
  auto alone = parse("v = " + std::string(value_text));
  check(alone.has_value());
  const Table* sec = section_of(doc, section);
  check(sec != nullptr);
  const Value* got = sec->find(key);
  check(got != nullptr && same_value(*got, *alone->root.find("v")));
  // Every other key of the section, and every other top-level key, is as it was.
  check(same_table(original.root, doc.root, section, true));
  if (const Table* before = section_of(original, section))
    check(same_table(*before, *sec, key, true));

  Document removed = doc;
  auto rm = remove_table_key(removed, section, key);
  if (!rm) return;
  auto reread = parse_checked(removed.text);
  check(reread.has_value());
  check(same_table(removed.root, reread->root));
  const Table* after = section_of(removed, section);
  if (after == nullptr) {
    // A table that only dotted keys made ("x.k = 1") is gone with its last key; one that a
    // "[x]" header opens stays, empty, as the header alone would give it.
    check(sec->entries().size() == 1 && !has_header(removed, section));
    return;
  }
  check(after->find(key) == nullptr);
  check(same_table(*sec, *after, key, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view text = in.substr(0, cut);

  (void)find_invalid_utf8(in);
  auto doc = parse_checked(text);
  if (!doc) return 0;

  const std::string written = to_toml(doc->root);
  auto reread = parse_checked(written);
  check(reread.has_value());
  check(same_table(doc->root, reread->root));

  if (cut == std::string_view::npos) return 0;
  std::string_view rest = in.substr(cut + 1);
  const std::size_t k = rest.find('\0');
  if (k == std::string_view::npos) return 0;
  const std::string_view section = rest.substr(0, k);
  rest = rest.substr(k + 1);
  const std::size_t v = rest.find('\0');
  if (v == std::string_view::npos) return 0;
  check_edit(*doc, section, rest.substr(0, v), rest.substr(v + 1));
  return 0;
}
