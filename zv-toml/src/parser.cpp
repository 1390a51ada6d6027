// TOML 1.1.0 reader: a single pass over the text that records every token (trivia
// included) and builds the tree of tables with the span of each key and value.

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "zv/toml/toml.hpp"

namespace zv::toml {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts; anything else would drop into the last line and give a
// meaningless number. atom() uses it for octal and binary digits too.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// Characters that may make up a number, a boolean, inf or nan: the whole run is taken
// and judged, so that `12abc` or `truex` is one bad value rather than a value and junk.
bool is_atom_char(char c) {
  return is_bare_key_char(c) || c == '.' || c == '+';
}
// Control characters allowed nowhere except tab (and newlines where the grammar allows).
bool is_forbidden_control(unsigned char c) {
  // The parameter is unsigned because bytes of 0x80 and above could be negative as plain char and
  // would then count as control characters.
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Picks one to four bytes by the size of cp: U+00E9 becomes C3 A9, the top bits 3 going into the
// lead byte and the low six bits 0x29 into the next. The caller must rule out surrogates and
// values above 0x10FFFF, as escape() does.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// strtod in the "C" locale, whatever locale the process runs in.
double c_strtod(const char* text) {
  // Created on the first call and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the point and read 1.5 as 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, c_locale);
}

// The month must be 1 to 12, since it indexes the table; datetime_value() tests that earlier in
// the same condition. By the century rule 1900 has 28 days in February and 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// One part of a dotted key. The text is decoded while the span covers the source with its quotes,
// so `"a.b"` is a single part with three characters of text and a span of five bytes.
struct KeyPart {
  std::string text;
  Span span;
};

// Recursive descent with pos_ as the one cursor. run() hands each line to comment(), newline(),
// header() or keyval(); header() chooses the table that later pairs fill, and value() recurses
// through array() and inline_table(). Grammar methods store an error through fail() and return
// false, nullopt or nullptr, and callers then return at once; the small digit and date helpers
// return false without storing one. Nothing resets the state, so an instance serves one run().
class Parser {
 public:
  // Holds a view and a reference, so both the text and the document must outlive the parser.
  Parser(std::string_view text, Document& doc) : s_(text), doc_(doc) {}

  std::optional<ParseError> run() {
    // A guess of one token per four bytes, made to save reallocations; a denser text still fits.
    doc_.tokens.reserve(s_.size() / 4 + 8);
    // The whole text is checked first, so the scanning below can take bytes of 0x80 and above as
    // parts of well-formed characters. It also means that a bad byte near the end is reported
    // ahead of a syntax error near the start.
    if (std::size_t bad = find_invalid_utf8(s_); bad != std::string_view::npos) {
      return ParseError{"invalid UTF-8", {bad, bad + 1}};
    }
    if (s_.starts_with("\xEF\xBB\xBF")) {
      push(TokenKind::Bom, 0, 3);
      pos_ = 3;
    }
    // Pairs that come before any header belong to the root, which has depth 0.
    current_ = &doc_.root;
    current_depth_ = 0;
    // Each branch but the newline one leaves the cursor at the end of its line, and end_of_line()
    // then takes the newline, so two statements cannot share a line.
    while (!failed_) {
      skip_ws();
      if (eof()) break;
      char c = s_[pos_];
      if (c == '#') {
        if (!comment()) break;
        if (!end_of_line("expected a newline after the comment")) break;
      } else if (c == '\n' || c == '\r') {
        if (!newline()) break;
      } else if (c == '[') {
        if (!header()) break;
        if (!end_of_line("expected a newline after the table header")) break;
      } else {
        if (!keyval(*current_, current_depth_)) break;
        if (!end_of_line("expected a newline after the value")) break;
      }
    }
    if (failed_) return std::move(error_);
    return std::nullopt;
  }

 private:
  // ---- basic scanning -------------------------------------------------------------
  bool eof() const { return pos_ >= s_.size(); }
  // A NUL byte in the text looks the same as the end here, so callers ask eof() where the two must
  // be told apart.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool at_end_of_input_or(std::size_t ahead) const { return pos_ + ahead >= s_.size(); }

  void push(TokenKind kind, std::size_t begin, std::size_t end) {
    doc_.tokens.push_back(Token{kind, {begin, end}});
  }

  bool fail(std::string message, std::size_t begin, std::size_t end) {
    // The first error wins, so a caller that fails again while the recursion unwinds cannot
    // replace the precise message with a vaguer one.
    if (!failed_) {
      failed_ = true;
      // An empty span is widened to one byte, 7..7 becoming 7..8. At the end of the text it
      // therefore reaches past the last byte, which render_error() allows for by clamping.
      if (end <= begin) end = begin + 1;
      error_ = ParseError{std::move(message), {begin, end}};
    }
    return false;
  }
  bool fail_here(std::string message) { return fail(std::move(message), pos_, pos_ + 1); }

  void skip_ws() {
    std::size_t start = pos_;
    while (!eof() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    // A run of blanks makes one token, and an empty run makes none.
    if (pos_ > start) push(TokenKind::Whitespace, start, pos_);
  }

  bool newline() {
    if (peek() == '\n') {
      push(TokenKind::Newline, pos_, pos_ + 1);
      ++pos_;
      return true;
    }
    // CR LF is one token of two bytes. Callers come here at a CR or LF, so what is left after this
    // test is a lone CR.
    if (peek() == '\r' && peek(1) == '\n') {
      push(TokenKind::Newline, pos_, pos_ + 2);
      pos_ += 2;
      return true;
    }
    return fail_here("carriage return without a line feed");
  }

  bool comment() {
    std::size_t start = pos_;
    ++pos_;  // '#'
    while (!eof()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      // A CR that belongs to a line ending is left for newline(); a lone one goes on to the next
      // test and is refused as a control character.
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) break;
      if (is_forbidden_control(c)) return fail_here("control character in a comment");
      ++pos_;
    }
    push(TokenKind::Comment, start, pos_);
    return true;
  }

  // After a key/value pair or a header: blanks, an optional comment, then the end of
  // the line or of the text.
  bool end_of_line(const char* message) {
    skip_ws();
    if (eof()) return true;
    if (peek() == '#') {
      if (!comment()) return false;
      // The last line of the text needs no newline, with or without a comment.
      if (eof()) return true;
    }
    if (peek() == '\n' || peek() == '\r') return newline();
    return fail_here(message);
  }

  // Blanks, newlines and comments, as allowed inside arrays and inline tables.
  bool skip_trivia() {
    for (;;) {
      skip_ws();
      // Reaching the end counts as success here, so array() and inline_table() have to test eof()
      // themselves to report what was left open.
      if (eof()) return true;
      char c = peek();
      if (c == '#') {
        if (!comment()) return false;
      } else if (c == '\n' || c == '\r') {
        if (!newline()) return false;
      } else {
        return true;
      }
    }
  }

  // ---- keys -------------------------------------------------------------------------
  bool simple_key(KeyPart& part) {
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') {
      // Without this test basic_string() would read the first two quotes as an empty key and leave
      // the third behind. An empty key `""` has just two quotes and passes.
      if (s_.substr(pos_, 3) == "\"\"\"") return fail_here("a key cannot be a multi-line string");
      if (!basic_string(part.text)) return false;
      push(TokenKind::BasicString, start, pos_);
    } else if (c == '\'') {
      if (s_.substr(pos_, 3) == "'''") return fail_here("a key cannot be a multi-line string");
      if (!literal_string(part.text)) return false;
      push(TokenKind::LiteralString, start, pos_);
    } else if (is_bare_key_char(c) && !eof()) {
      while (!eof() && is_bare_key_char(s_[pos_])) ++pos_;
      // Keys are not judged as values, so `1234` and `true` are ordinary bare keys.
      part.text.assign(s_.substr(start, pos_ - start));
      push(TokenKind::BareKey, start, pos_);
    } else {
      return fail_here(eof() ? "expected a key, found the end of the text" : "expected a key");
    }
    part.span = {start, pos_};
    return true;
  }

  // Depth is the tree's, whatever spelling made it: a table or array is one deeper than the
  // table or array that holds it, whether a header, a dotted key or brackets opened it. The
  // writer spells a tree differently from its source (dotted keys become headers or nested
  // inline tables), so only a measure of the tree itself lets whatever is read be written
  // and read again.
  //
  // The depth of the table that holds the value after a key of `parts` parts, read in a table
  // at `depth`: each part before the last opens a table one deeper.
  static std::size_t dotted_depth(std::size_t depth, std::size_t parts) {
    // Needs at least one part. For `a.b.c` in the root it gives 0 + 3 - 1 = 2, the depth of the
    // table a.b that holds c.
    return depth + parts - 1;
  }

  bool key(std::vector<KeyPart>& parts, std::size_t depth) {
    parts.clear();
    for (;;) {
      skip_ws();
      KeyPart part;
      if (!simple_key(part)) return false;
      // Tested part by part, so an overlong dotted key stops at the first part past the limit
      // instead of being collected whole. The part just read is not in the list yet, hence the +
      // 1.
      if (dotted_depth(depth, parts.size() + 1) > kMaxDepth) {
        return fail("nesting too deep", part.span.begin, part.span.end);
      }
      parts.push_back(std::move(part));
      skip_ws();
      // Blanks may stand on both sides of a dot. Those after the last part are consumed as well,
      // so callers can look for `=` or `]` at once.
      if (peek() != '.' || eof()) return true;
      push(TokenKind::Dot, pos_, pos_ + 1);
      ++pos_;
    }
  }

  // Walks the dotted part of a key (all but the last part) from `table`, creating tables
  // as needed. Dotted keys may only pass through tables that dotted keys created.
  Table* walk_dotted(Table* table, const std::vector<KeyPart>& parts) {
    // For `a.b.c` this steps into a and then b and returns b's table; a key of one part takes no
    // step and returns the table it was given.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const KeyPart& part = parts[i];
      Value* v = table->find(part.text);
      if (!v) {
        v = &table->insert(part.text, part.span, Value(Table(TableOrigin::Dotted), part.span));
      } else if (!v->is_table()) {
        fail("duplicate key", part.span.begin, part.span.end);
        return nullptr;
      } else if (v->as_table().origin() == TableOrigin::Inline) {
        fail("an inline table cannot be extended", part.span.begin, part.span.end);
        return nullptr;
      } else if (v->as_table().origin() != TableOrigin::Dotted) {
        // Reached, for example, by `[a.b]`, then `[a]`, then `b.c = 1`: b came from a header, so a
        // dotted key may not add to it.
        fail("dotted keys cannot extend a table defined elsewhere", part.span.begin, part.span.end);
        return nullptr;
      }
      table = &v->as_table();
    }
    return table;
  }

  bool keyval(Table& table, std::size_t depth) {
    std::vector<KeyPart> parts;
    if (!key(parts, depth)) return false;
    if (peek() != '=' || eof()) return fail_here("expected `=` after a key");
    push(TokenKind::Equals, pos_, pos_ + 1);
    ++pos_;
    skip_ws();
    // The place for the key is settled before the value is read, so a duplicate is reported at the
    // key and ahead of any error in the value. The target stays put meanwhile, because a nested
    // inline table is built in a local Table and not in this tree.
    Table* target = walk_dotted(&table, parts);
    if (!target) return false;
    const KeyPart& last = parts.back();
    if (target->find(last.text)) return fail("duplicate key", last.span.begin, last.span.end);
    // Recorded before the value so that statements stay in text order; the path grows by
    // this key while the value (an inline table perhaps) is read.
    const std::size_t record = begin_statement(parts);
    std::optional<Value> v = value(dotted_depth(depth, parts.size()));
    if (!v) return false;
    // Has to come before the insert, which moves the value away while its span is still needed
    // here.
    end_statement(record, parts.size(), parts.front().span.begin, v->span());
    target->insert(last.text, last.span, std::move(*v));
    return true;
  }

  // Key/value pairs inside arrays have no path of their own and are not recorded.
  std::size_t begin_statement(const std::vector<KeyPart>& parts) {
    // Done even inside arrays, where no statement is recorded, so that end_statement() can take
    // off the same number of parts in either case.
    for (const KeyPart& part : parts) path_.push_back(part.text);
    if (in_array_ > 0) return SIZE_MAX;
    Statement st;
    st.kind = in_inline_ > 0 ? Statement::Kind::InlineKeyValue : Statement::Kind::KeyValue;
    // The full path from the root: under `[x]`, the line `y = {z = 1}` records x.y and then x.y.z.
    st.path = path_;
    doc_.statements.push_back(std::move(st));
    // An index rather than a reference, because pairs nested in the value append to the same list
    // and may make it reallocate.
    return doc_.statements.size() - 1;
  }

  void end_statement(std::size_t record, std::size_t parts, std::size_t begin, Span value) {
    // Skipped when the value fails, which leaves path_ too long; that does no harm, as parsing
    // ends there.
    path_.resize(path_.size() - parts);
    if (record == SIZE_MAX) return;
    // The span runs from the first key part to the end of the value, leaving out a comment after
    // it.
    doc_.statements[record].span = {begin, value.end};
    doc_.statements[record].value = value;
  }

  // ---- table headers ----------------------------------------------------------------
  bool header() {
    std::size_t start = pos_;
    // The two brackets must touch. `[ [a]]` is taken as a plain table header, and the second
    // bracket then fails as a key.
    bool array = peek(1) == '[';
    push(array ? TokenKind::ArrayTableOpen : TokenKind::TableOpen, pos_, pos_ + (array ? 2 : 1));
    pos_ += array ? 2 : 1;
    std::vector<KeyPart> parts;
    // A header's path starts at the root whatever table is current, hence depth 0 here and the
    // cleared path_ below.
    if (!key(parts, 0)) return false;
    if (array) {
      if (peek() != ']' || peek(1) != ']')
        return fail_here("expected `]]` to close the array table header");
      push(TokenKind::ArrayTableClose, pos_, pos_ + 2);
      pos_ += 2;
    } else {
      if (peek() != ']' || eof()) return fail_here("expected `]` to close the table header");
      push(TokenKind::TableClose, pos_, pos_ + 1);
      ++pos_;
    }
    Span span{start, pos_};
    path_.clear();
    for (const KeyPart& part : parts) path_.push_back(part.text);
    // Recorded ahead of the checks that follow, which is harmless because parse() returns no
    // document once one of them fails.
    doc_.statements.push_back(
        Statement{array ? Statement::Kind::ArrayTable : Statement::Kind::Table, path_, span, {}});

    Table* table = &doc_.root;
    std::size_t depth = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const KeyPart& part = parts[i];
      Value* v = table->find(part.text);
      ++depth;
      if (!v) {
        v = &table->insert(part.text, part.span, Value(Table(TableOrigin::Implicit), part.span));
      } else if (v->is_array() && v->as_array().of_tables) {
        // A path through an array of tables continues in its newest element. The list cannot be
        // empty, since of_tables is set below together with a first element. Array and element
        // count as two levels: after `[[a]]`, the header `[a.b]` puts b at depth 3.
        v = &v->as_array().items.back();
        ++depth;
      } else if (!v->is_table()) {
        return fail("duplicate key", part.span.begin, part.span.end);
      }
      // Headers may pass through tables of the other origins, dotted ones included; only an inline
      // table is closed to them.
      if (v->as_table().origin() == TableOrigin::Inline) {
        return fail("an inline table cannot be extended", part.span.begin, part.span.end);
      }
      table = &v->as_table();
    }
    // The header's table, or the array of tables and its new element.
    const std::size_t level = depth + (array ? 2 : 1);
    // key() counted just the parts, so this second test is needed for the array elements passed on
    // the way and for the table opened here.
    if (level > kMaxDepth) return fail("nesting too deep", start, pos_);

    const KeyPart& last = parts.back();
    Value* v = table->find(last.text);
    if (array) {
      Value element(Table(TableOrigin::ArrayElement), span);
      // The first `[[x]]` creates the array with one element and later ones append to it. The
      // array keeps the span of that first header, while each element has its own.
      if (!v) {
        Array arr;
        arr.of_tables = true;
        arr.items.push_back(std::move(element));
        v = &table->insert(last.text, last.span, Value(std::move(arr), span));
      } else if (v->is_array() && v->as_array().of_tables) {
        v->as_array().items.push_back(std::move(element));
      } else {
        return fail(v->is_array() ? "cannot append to an array that is not an array of tables"
                                  : "duplicate key",
                    last.span.begin, last.span.end);
      }
      // Taken from the array after the append, as the local `element` has been moved from by now.
      current_ = &v->as_array().items.back().as_table();
      current_depth_ = level;
      return true;
    }
    if (!v) {
      v = &table->insert(last.text, last.span, Value(Table(TableOrigin::Header), span));
    } else if (v->is_table() && v->as_table().origin() == TableOrigin::Implicit) {
      // `[a.b]` creates a as implicit, and a later `[a]` may still define it, once: with the
      // origin changed to Header, a second `[a]` fails in the next branch. The span moves from the
      // key part to the real header.
      v->as_table().set_origin(TableOrigin::Header);
      v->set_span(span);
    } else if (v->is_table() || (v->is_array() && v->as_array().of_tables)) {
      // Tables made by dotted keys end here as well, so `a.b = 1` in the root followed by `[a]` is
      // refused.
      return fail("table defined twice", last.span.begin, last.span.end);
    } else {
      return fail("duplicate key", last.span.begin, last.span.end);
    }
    current_ = &v->as_table();
    current_depth_ = level;
    return true;
  }

  // ---- values -----------------------------------------------------------------------
  std::optional<Value> value(std::size_t depth) {
    if (eof()) {
      fail_here("expected a value, found the end of the text");
      return std::nullopt;
    }
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') {
      std::string out;
      // Two quotes without a third are an empty string and go to basic_string().
      bool multi = s_.substr(pos_, 3) == "\"\"\"";
      if (!(multi ? multiline_string(out, true) : basic_string(out))) return std::nullopt;
      push(multi ? TokenKind::MultilineBasicString : TokenKind::BasicString, start, pos_);
      return Value(std::move(out), {start, pos_});
    }
    if (c == '\'') {
      std::string out;
      bool multi = s_.substr(pos_, 3) == "'''";
      if (!(multi ? multiline_string(out, false) : literal_string(out))) return std::nullopt;
      push(multi ? TokenKind::MultilineLiteralString : TokenKind::LiteralString, start, pos_);
      return Value(std::move(out), {start, pos_});
    }
    // `depth` is that of the table or array holding this value, so a bracket opens one level more.
    if (c == '[') return array(depth + 1);
    if (c == '{') return inline_table(depth + 1);
    // Dates and times must be split off before atom(), which would take `1979-05-27` whole, as the
    // hyphen is one of its characters, and refuse it as a number. Four digits and a hyphen mean a
    // date, two digits and a colon a time; `2024` alone goes on to atom().
    if (is_digit(c) && is_digit(peek(1))) {
      if (is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-') return datetime_value();
      if (peek(2) == ':') return datetime_value();
    }
    // Letters count as atom characters, so an unquoted word such as `yes` fails in atom() as an
    // invalid number and not with the message below.
    if (is_atom_char(c)) return atom();
    fail_here("expected a value");
    return std::nullopt;
  }

  std::optional<Value> array(std::size_t depth) {
    std::size_t start = pos_;
    // Tested before going deeper, which bounds the recursion between value(), array() and
    // inline_table() and so the use of the stack.
    if (depth > kMaxDepth) {
      fail_here("nesting too deep");
      return std::nullopt;
    }
    push(TokenKind::ArrayOpen, pos_, pos_ + 1);
    ++pos_;
    ++in_array_;
    Array arr;
    for (;;) {
      if (!skip_trivia()) return std::nullopt;
      // Covers both an empty array and a comma before the bracket, as the loop comes back here
      // after each comma. A comma with no item before it fails in value().
      if (peek() == ']' && !eof()) break;
      std::optional<Value> item = value(depth);
      if (!item) return std::nullopt;
      arr.items.push_back(std::move(*item));
      if (!skip_trivia()) return std::nullopt;
      if (peek() == ',' && !eof()) {
        push(TokenKind::Comma, pos_, pos_ + 1);
        ++pos_;
        continue;
      }
      if (peek() == ']' && !eof()) break;
      fail_here(eof() ? "unclosed array" : "expected `,` or `]` in an array");
      return std::nullopt;
    }
    push(TokenKind::ArrayClose, pos_, pos_ + 1);
    ++pos_;
    // The counter is lowered on success only; a failure ends the whole parse, so nobody reads it
    // afterwards.
    --in_array_;
    // of_tables is not set here even if every item is a table. header() sets it on the arrays it
    // opens and relies on it to decide whether `[[x]]` may append.
    return Value(std::move(arr), {start, pos_});
  }

  std::optional<Value> inline_table(std::size_t depth) {
    std::size_t start = pos_;
    if (depth > kMaxDepth) {
      fail_here("nesting too deep");
      return std::nullopt;
    }
    push(TokenKind::InlineOpen, pos_, pos_ + 1);
    ++pos_;
    ++in_inline_;
    // Extension by later dotted keys and headers is refused through this origin. Inside the braces
    // the table still grows freely: `{a.b = 1, a.c = 2}` works because a is a dotted table within
    // it.
    Table table(TableOrigin::Inline);
    for (;;) {
      if (!skip_trivia()) return std::nullopt;
      if (peek() == '}' && !eof()) break;
      // Tested before keyval(), whose complaint would be about a missing key rather than the open
      // brace.
      if (eof()) {
        fail_here("unclosed inline table");
        return std::nullopt;
      }
      if (!keyval(table, depth)) return std::nullopt;
      if (!skip_trivia()) return std::nullopt;
      if (peek() == ',' && !eof()) {
        push(TokenKind::Comma, pos_, pos_ + 1);
        ++pos_;
        continue;
      }
      if (peek() == '}' && !eof()) break;
      fail_here(eof() ? "unclosed inline table" : "expected `,` or `}` in an inline table");
      return std::nullopt;
    }
    push(TokenKind::InlineClose, pos_, pos_ + 1);
    ++pos_;
    --in_inline_;
    return Value(std::move(table), {start, pos_});
  }

  // ---- strings ----------------------------------------------------------------------
  // One escape after the backslash at pos_; appends the character.
  bool escape(std::string& out) {
    std::size_t start = pos_;
    ++pos_;  // backslash
    if (eof()) return fail("unfinished escape sequence", start, pos_);
    // The character is consumed before it is judged, so the span of an error below covers it along
    // with the backslash.
    char c = s_[pos_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'e':
        out += '\x1B';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          if (eof() || !is_hex(s_[pos_])) {
            // The span takes in the offending character, unless the text ends there.
            return fail("invalid escape sequence: expected " + std::to_string(digits) +
                            " hexadecimal digits",
                        start, pos_ + (eof() ? 0 : 1));
          }
          // Eight digits fill exactly 32 bits, so cp cannot overflow before the range test.
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s_[pos_++]));
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return fail("invalid escape sequence: not a Unicode scalar value", start, pos_);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail("invalid escape sequence", start, pos_);
    }
  }

  // Copies the bytes from pos_ up to the next `quote`, backslash (when escapes count)
  // or control character.
  void copy_plain_run(std::string& out, char quote = '"', bool escapes = true) {
    // Takes the byte at pos_ unseen, so callers must have tested it first; this also ensures that
    // each call moves on. A tab ends a run but starts the next one, since callers let it through.
    std::size_t run = pos_ + 1;
    while (run < s_.size()) {
      auto d = static_cast<unsigned char>(s_[run]);
      if (d == static_cast<unsigned char>(quote) || (escapes && d == '\\') || d < 0x20 || d == 0x7F)
        break;
      ++run;
    }
    out.append(s_.substr(pos_, run - pos_));
    pos_ = run;
  }

  // Starts at the opening quote and stops after the closing one. Text is appended to `out` as it
  // is decoded, and the caller pushes the token.
  bool basic_string(std::string& out) {
    std::size_t start = pos_;
    ++pos_;
    for (;;) {
      if (eof()) return fail("unclosed string", start, pos_);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c == '\n' || c == '\r')
        return fail("unclosed string: newline before the closing quote", start, pos_);
      if (is_forbidden_control(c)) return fail_here("control character in a string");
      copy_plain_run(out);
    }
  }

  bool literal_string(std::string& out) {
    std::size_t start = pos_;
    ++pos_;
    std::size_t body = pos_;
    for (;;) {
      if (eof()) return fail("unclosed string", start, pos_);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\'') break;
      if (c == '\n' || c == '\r')
        return fail("unclosed string: newline before the closing quote", start, pos_);
      if (is_forbidden_control(c)) return fail_here("control character in a string");
      ++pos_;
    }
    // With no escapes to decode, the body is copied in one piece once its end is known.
    out.assign(s_.substr(body, pos_ - body));
    ++pos_;
    return true;
  }

  // A newline right after the opening delimiter is not part of the string.
  void skip_first_newline() {
    // Moves the cursor without newline(), because a line ending inside a string is part of the
    // string's token.
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  }

  // At a run of `quote` characters of three or more: the closing delimiter, with up to
  // two quotes before it belonging to the text. Returns false (and fails) on six or more.
  bool close_multiline(char quote, std::string& out, bool& closed) {
    std::size_t run = 0;
    while (pos_ + run < s_.size() && s_[pos_ + run] == quote) ++run;
    if (run < 3) {
      // One or two quotes are ordinary text, and the caller goes on reading.
      out.append(run, quote);
      pos_ += run;
      closed = false;
      return true;
    }
    if (run > 5) return fail("too many quotes at the end of a multi-line string", pos_, pos_ + run);
    // With five quotes in a row, the last three close the string and the first two are kept as
    // text.
    out.append(run - 3, quote);
    pos_ += run;
    closed = true;
    return true;
  }

  // Multi-line strings: basic ones (""") read escapes and line-ending backslashes,
  // literal ones (''') take every character as it is.
  bool multiline_string(std::string& out, bool basic) {
    const char quote = basic ? '"' : '\'';
    std::size_t start = pos_;
    // value() has already seen all three opening quotes.
    pos_ += 3;
    skip_first_newline();
    for (;;) {
      if (eof()) return fail("unclosed multi-line string", start, pos_);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == quote) {
        bool closed = false;
        if (!close_multiline(quote, out, closed)) return false;
        if (closed) return true;
        continue;
      }
      if (basic && c == '\\') {
        // The line-ending form is tried first, as escape() would refuse a backslash followed by a
        // blank or a newline.
        if (!line_ending_backslash() && !escape(out)) return false;
        continue;
      }
      if (c == '\n') {
        out += '\n';
        ++pos_;
        continue;
      }
      if (c == '\r') {
        if (peek(1) != '\n') return fail_here("carriage return without a line feed");
        // The value gets a plain line feed for CR LF, so a string reads the same from files with
        // either line ending; the source text is left as it was.
        out += '\n';
        pos_ += 2;
        continue;
      }
      if (is_forbidden_control(c)) return fail_here("control character in a string");
      copy_plain_run(out, quote, basic);
    }
  }

  // A backslash at pos_ that ends its line (blanks may follow it) trims itself and every
  // blank and newline after it. Returns false, moving nothing, for any other backslash.
  bool line_ending_backslash() {
    std::size_t look = pos_ + 1;
    while (look < s_.size() && (s_[look] == ' ' || s_[look] == '\t')) ++look;
    bool newline =
        look < s_.size() &&
        (s_[look] == '\n' || (s_[look] == '\r' && look + 1 < s_.size() && s_[look + 1] == '\n'));
    // The cursor still stands on the backslash, where escape() expects it.
    if (!newline) return false;
    pos_ = look;
    // Takes blank lines and the indentation of the next text too: `a\`, a newline and `   b` read
    // as `ab`.
    while (!eof()) {
      char d = s_[pos_];
      if (d == ' ' || d == '\t' || d == '\n') {
        ++pos_;
      } else if (d == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
    return true;
  }

  // ---- numbers, booleans, inf and nan ---------------------------------------------
  // Digits with single underscores between them; appends the digits to `digits`.
  // Returns false when the run is empty or an underscore is not between two digits.
  static bool digit_run(std::string_view s, std::size_t& i, bool (*ok)(char), std::string& digits) {
    std::size_t start = i;
    while (i < s.size()) {
      char c = s[i];
      if (ok(c)) {
        digits += c;
        ++i;
      } else if (c == '_') {
        // Refuses `_1`, `1_` and `1__0`: an underscore needs a digit before it and one after.
        if (i == start || i + 1 >= s.size() || !ok(s[i + 1])) return false;
        ++i;
      } else {
        break;
      }
    }
    // Stops at the first other character without judging it, so callers compare the index with the
    // length to find leftovers.
    return i > start;
  }

  std::optional<Value> atom() {
    std::size_t start = pos_;
    while (!eof() && is_atom_char(s_[pos_])) ++pos_;
    std::string_view text = s_.substr(start, pos_ - start);
    Span span{start, pos_};
    if (text == "true" || text == "false") {
      push(TokenKind::Boolean, start, pos_);
      return Value(text == "true", span);
    }
    std::size_t i = 0;
    bool negative = false;
    // The run holds at least one character, because value() tested the first. A lone sign leaves
    // an empty body, which digit_run() refuses.
    if (text[0] == '+' || text[0] == '-') {
      negative = text[0] == '-';
      i = 1;
    }
    std::string_view body = text.substr(i);
    if (body == "inf" || body == "nan") {
      push(TokenKind::Float, start, pos_);
      double v = body == "inf" ? HUGE_VAL : std::nan("");
      return Value(negative ? -v : v, span);
    }
    // pos_ is already past the run, so these errors underline the whole of it and not just the bad
    // character.
    auto bad = [&](const char* what) -> std::optional<Value> {
      fail(what, span.begin, span.end);
      return std::nullopt;
    };
    // The prefix must be lower case; `0X1F` falls through to the decimal reader, which stops at
    // the X and refuses it. Leading zeros after a prefix are allowed.
    if (body.size() >= 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (i != 0)
        return bad(
            "invalid number: a sign is not allowed before a hexadecimal, octal or binary integer");
      unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      bool (*ok)(char) = base == 16  ? +[](char c) { return is_hex(c); }
                         : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                     : +[](char c) { return c == '0' || c == '1'; };
      std::size_t j = 2;
      std::string digits;
      if (!digit_run(body, j, ok, digits) || j != body.size()) return bad("invalid number");
      Integer n;
      for (char d : digits) {
        auto digit = static_cast<uint128>(hex_value(d));
        // Tests for overflow before it happens. With a limit of 255, base 10 and digit 6, (255 -
        // 6) / 10 is 24, so 25 followed by 6 would be refused, as 256 does not fit.
        if (n.magnitude > (~static_cast<uint128>(0) - digit) / base)
          return bad("integer number overflowed");
        n.magnitude = n.magnitude * base + digit;
      }
      push(TokenKind::Integer, start, pos_);
      return Value(n, span);
    }
    // Decimal integer or float.
    std::size_t j = 0;
    std::string int_digits;
    if (!digit_run(body, j, is_digit, int_digits)) return bad("invalid number");
    // Judged on the digits without underscores, so `0_1` is refused like `01`, while `0` and `0.5`
    // pass.
    if (int_digits.size() > 1 && int_digits[0] == '0')
      return bad("invalid number: leading zeros are not allowed");
    std::string frac_digits, exp_digits;
    bool has_frac = false, has_exp = false, exp_negative = false;
    if (j < body.size() && body[j] == '.') {
      has_frac = true;
      ++j;
      // Digits are required on both sides of the point: `1.` fails here and `+.5` already at the
      // integer part.
      if (!digit_run(body, j, is_digit, frac_digits))
        return bad("invalid number: expected digits after the decimal point");
    }
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
      has_exp = true;
      ++j;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
        exp_negative = body[j] == '-';
        ++j;
      }
      if (!digit_run(body, j, is_digit, exp_digits))
        return bad("invalid number: expected digits in the exponent");
    }
    // Catches what follows a well-formed number, as in `12abc` or `1.2.3`.
    if (j != body.size()) return bad("invalid number");
    if (!has_frac && !has_exp) {
      Integer n;
      n.negative = negative;
      for (char d : int_digits) {
        auto digit = static_cast<uint128>(d - '0');
        if (n.magnitude > (~static_cast<uint128>(0) - digit) / 10)
          return bad("integer number overflowed");
        n.magnitude = n.magnitude * 10 + digit;
      }
      // Positive values may fill the whole of uint128, while negative ones go down to -2^127, that
      // bound included.
      if (negative && n.magnitude > (static_cast<uint128>(1) << 127))
        return bad("integer number overflowed");
      // Integer `-0` is stored as plain zero, so there is one form of it. Float `-0.0` keeps its
      // sign through strtod.
      if (n.magnitude == 0) n.negative = false;
      push(TokenKind::Integer, start, pos_);
      return Value(n, span);
    }
    // Rebuilt from the collected digits because strtod would stop at an underscore: `1_000.5e-3`
    // becomes `1000.5e-3`. The four extra bytes are room for two signs, the point and the e.
    std::string clean;
    clean.reserve(int_digits.size() + frac_digits.size() + exp_digits.size() + 4);
    if (negative) clean += '-';
    clean += int_digits;
    if (has_frac) {
      clean += '.';
      clean += frac_digits;
    }
    if (has_exp) {
      clean += 'e';
      if (exp_negative) clean += '-';
      clean += exp_digits;
    }
    double v = c_strtod(clean.c_str());
    // strtod gives infinity for a literal that is too large, which is refused here; infinity is
    // read from the word inf alone. A literal too small to represent is accepted as strtod rounds
    // it.
    if (std::isinf(v)) return bad("floating-point number overflowed");
    push(TokenKind::Float, start, pos_);
    return Value(v, span);
  }

  // ---- dates and times ----------------------------------------------------------------
  bool digits(std::size_t count, int& out) {
    // Reads exactly `count` digits. On failure the cursor stays where the reading stopped and no
    // error is stored, so datetime_value() can report the value as a whole.
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (eof() || !is_digit(s_[pos_])) return false;
      out = out * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    return true;
  }

  bool expect_char(char c) {
    if (eof() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // HH:MM[:SS[.fraction]]
  bool time_part(Datetime& dt) {
    if (!digits(2, dt.hour) || !expect_char(':') || !digits(2, dt.minute)) return false;
    if (peek() == ':' && !eof()) {
      ++pos_;
      if (!digits(2, dt.second)) return false;
      if (peek() == '.' && !eof()) {
        ++pos_;
        if (eof() || !is_digit(peek())) return false;
        std::uint32_t nanos = 0;
        int n = 0;
        while (!eof() && is_digit(peek())) {
          // Digits after the ninth are read but dropped, so the fraction is cut and not rounded.
          if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
          ++n;
          ++pos_;
        }
        // Scales a short fraction up to nanoseconds: `.5` gives 5 and then eight factors of ten,
        // 500000000. fraction_digits keeps the count as written, which can exceed nine.
        for (int k = n; k < 9; ++k) nanos *= 10;
        dt.nanosecond = nanos;
        dt.fraction_digits = n;
      }
    }
    // Second 60 is let through for leap seconds, in any minute.
    return dt.hour <= 23 && dt.minute <= 59 && dt.second <= 60;
  }

  std::optional<Value> datetime_value() {
    std::size_t start = pos_;
    Datetime dt;
    // Moves to the end of the run before failing, so the span covers the whole bad value wherever
    // the reading stopped.
    auto bad = [&]() -> std::optional<Value> {
      while (!eof() && (is_atom_char(s_[pos_]) || s_[pos_] == ':')) ++pos_;
      fail("invalid date or time", start, pos_);
      return std::nullopt;
    };
    if (peek(2) == ':') {
      dt.kind = Datetime::Kind::LocalTime;
      if (!time_part(dt)) return bad();
    } else {
      if (!digits(4, dt.year) || !expect_char('-') || !digits(2, dt.month) || !expect_char('-') ||
          !digits(2, dt.day)) {
        return bad();
      }
      if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return bad();
      dt.kind = Datetime::Kind::LocalDate;
      char sep = peek();
      // A blank joins date and time only if two digits and a colon follow; otherwise the date ends
      // here, as in `1979-05-27 # note`, and the blank is left to the caller. After a T a time is
      // required.
      bool time_follows =
          !eof() && (sep == 'T' || sep == 't' ||
                     (sep == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':'));
      if (time_follows) {
        ++pos_;
        dt.kind = Datetime::Kind::LocalDateTime;
        if (!time_part(dt)) return bad();
        char o = peek();
        if (!eof() && (o == 'Z' || o == 'z')) {
          ++pos_;
          dt.kind = Datetime::Kind::OffsetDateTime;
          dt.utc = true;
        } else if (!eof() && (o == '+' || o == '-')) {
          ++pos_;
          int oh = 0, om = 0;
          if (!digits(2, oh) || !expect_char(':') || !digits(2, om) || oh > 23 || om > 59)
            return bad();
          dt.kind = Datetime::Kind::OffsetDateTime;
          // Signed minutes from UTC: `-07:30` gives -(7 * 60 + 30) = -450.
          dt.offset_minutes = (o == '-' ? -1 : 1) * (oh * 60 + om);
        }
      }
    }
    // Refuses leftovers such as a third digit of the seconds, or the Z in `07:32:00Z`, as a time
    // without a date takes no offset.
    if (!eof() && (is_atom_char(peek()) || peek() == ':')) return bad();
    push(TokenKind::Datetime, start, pos_);
    return Value(dt, {start, pos_});
  }

  std::string_view s_;
  Document& doc_;
  std::size_t pos_ = 0;
  // Points into the tree under doc_.root. run() sets it to the root and each header moves it,
  // together with current_depth_, which must match it for the nesting limit to hold.
  Table* current_ = nullptr;
  std::size_t current_depth_ = 0;
  // Key path of the table the next key/value pair goes into (the header's, plus the keys
  // of the inline tables being read), and how deep inside arrays and inline tables we are.
  std::vector<std::string> path_;
  // Counts open arrays at all levels. It outranks in_inline_: an inline table within an array
  // records no statements for its pairs.
  std::size_t in_array_ = 0;
  std::size_t in_inline_ = 0;
  bool failed_ = false;
  ParseError error_;
};

}  // namespace

// Returns the offset of the first byte of the first malformed sequence, or npos when the text is
// well formed or empty. A sequence cut off by the end of the text is reported at its lead byte.
std::size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte with no lead, C0 and C1, which could start just overlong forms, and F5
      // and above.
      return i;
    }
    if (i + 1 >= n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::expected<Document, ParseError> parse(std::string_view text) {
  Document doc;
  // The copy comes before the parser is built, since the parser keeps a view of doc.text. Spans
  // are offsets and not pointers, so they stay right when the document is moved to the caller.
  doc.text.assign(text);
  Parser parser(doc.text, doc);
  if (auto err = parser.run()) return std::unexpected(std::move(*err));
  return doc;
}

}  // namespace zv::toml
