#pragma once
// A lossless TOML 1.1.0 reader.
//
// `parse` turns a text into a `Document`: the tree of tables (every key and value with
// the byte span it was read from) and the complete token stream, trivia included, so
// that the exact text can be rebuilt and edited in place later. Errors are values: a
// message and the byte span it refers to; `render_error` gives the five-line display.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zv::toml {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// A half-open byte range [begin, end) of the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class TokenKind : std::uint8_t {
  Bom,
  Whitespace,
  Newline,
  Comment,
  BareKey,
  BasicString,
  LiteralString,
  MultilineBasicString,
  MultilineLiteralString,
  Integer,
  Float,
  Boolean,
  Datetime,
  Equals,
  Dot,
  Comma,
  ArrayOpen,        // [ of an array value
  ArrayClose,       // ] of an array value
  TableOpen,        // [ of a table header
  TableClose,       // ] of a table header
  ArrayTableOpen,   // [[
  ArrayTableClose,  // ]]
  InlineOpen,       // {
  InlineClose,      // }
};

// One token. The tokens of a document cover its text without gap or overlap.
struct Token {
  TokenKind kind;
  Span span;
};

// An integer as written, within the 128-bit range: sign and magnitude. `width` tells the
// narrowest of i64, u64, i128 and u128 that holds it.
struct Integer {
  enum class Width : std::uint8_t { I64, U64, I128, U128 };
  bool negative = false;
  uint128 magnitude = 0;

  Width width() const;
  bool fits_i64() const { return width() == Width::I64; }
  std::int64_t as_i64() const;  // only when fits_i64()
  // Decimal text, with a leading '-' when negative.
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Datetime {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::LocalDate;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int fraction_digits = 0;  // digits written after the decimal point (0: none)
  bool utc = false;         // offset written as Z
  int offset_minutes = 0;   // otherwise the numeric offset

  bool has_date() const { return kind != Kind::LocalTime; }
  bool has_time() const { return kind != Kind::LocalDate; }
  // RFC 3339 form: "T" between date and time, seconds always written, fractions with at
  // least three digits, "Z" for a zero offset written as Z.
  std::string to_string() const;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

class Value;
struct Entry;

// Key look-up of a table with many keys.
struct TableIndex {
  std::unordered_map<std::string, std::size_t> by_key;
};

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

// How a table came to be; decides whether it may still be extended.
enum class TableOrigin : std::uint8_t {
  Root,
  Implicit,      // a parent named in a header path, not defined itself (yet)
  Header,        // defined by a [header]
  Dotted,        // created by a dotted key
  Inline,        // an inline table { ... }, closed once written
  ArrayElement,  // an element of an array of tables ([[header]])
};

class Table {
 public:
  Table() = default;
  explicit Table(TableOrigin origin);
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  // Entries in the order the text first wrote them.
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const;
  bool empty() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Entry* find_entry(std::string_view key) const;
  // Appends a key that is not present yet; returns its value.
  Value& insert(std::string key, Span key_span, Value value);
  // Removes a key; false when it was not there. The other entries keep their order.
  bool erase(std::string_view key);

  TableOrigin origin() const { return origin_; }
  void set_origin(TableOrigin origin) { origin_ = origin; }

 private:
  void index_entry(std::size_t i);
  std::vector<Entry> entries_;
  // Built once a table grows past a few keys, so that look-ups stay cheap.
  std::unique_ptr<TableIndex> index_;
  TableOrigin origin_ = TableOrigin::Root;
};

struct Array {
  std::vector<Value> items;
  bool of_tables = false;  // built by [[header]]s; only those may append to it
};

class Value {
 public:
  using Data = std::variant<std::string, Integer, double, bool, Datetime, Array, Table>;

  Value() : data_(std::string()) {}
  Value(Data data, Span span) : data_(std::move(data)), span_(span) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_datetime() const { return kind() == Kind::Datetime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_table() const { return kind() == Kind::Table; }

  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Integer& as_integer() const { return std::get<Integer>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_boolean() const { return std::get<bool>(data_); }
  const Datetime& as_datetime() const { return std::get<Datetime>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // Where the value was written: the literal, the brackets of an array or inline table,
  // the header of a table, or the key that created an implicit or dotted table.
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

  const Data& data() const { return data_; }

 private:
  Data data_;
  Span span_;
};

struct Entry {
  std::string key;  // the key's text after unescaping
  Span key_span;    // the span of this key part as written (first place it appeared)
  Value value;
};

// Defined once Entry is complete: a vector of an incomplete type may not be sized or
// destroyed (clang with libstdc++ refuses it).
inline Table::Table(TableOrigin origin) : origin_(origin) {}
inline std::size_t Table::size() const {
  return entries_.size();
}
inline bool Table::empty() const {
  return entries_.empty();
}

// A table header or a key/value pair as written, for edits that rewrite only what they
// concern. Pairs inside arrays are not recorded (an array is edited as one value).
struct Statement {
  enum class Kind : std::uint8_t {
    Table,           // [header]
    ArrayTable,      // [[header]]
    KeyValue,        // a pair on a line of its own
    InlineKeyValue,  // a pair inside an inline table
  };
  Kind kind = Kind::KeyValue;
  std::vector<std::string> path;  // the full key path from the root, after unescaping
  Span span;                      // the header, or the key through the end of the value
  Span value;                     // the value of a pair
};

struct Document {
  std::string text;           // the source, exactly as given
  std::vector<Token> tokens;  // every token, trivia included, in text order
  Table root;
  std::vector<Statement> statements;  // in text order
};

struct ParseError {
  std::string message;
  Span span;
};

// Deepest tree accepted: tables, arrays and inline tables counted from the root, however
// they were written (header paths, dotted keys, brackets). Hostile input such as
// `[[[[...` or `{a={a={...` ends in an error instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 128;

std::expected<Document, ParseError> parse(std::string_view text);

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and code points
// beyond U+10FFFF included), or npos when the whole text is valid.
std::size_t find_invalid_utf8(std::string_view text);

// The five-line display of an error at `span` in `text`, each line ending with '\n':
//   TOML parse error at line L, column C
//   <blanks>|
//   L | <the line>
//   <blanks>|<C blanks>^^^
//   <message>
// Columns count characters, carets count bytes of the span up to the end of its line
// (at least one).
std::string render_error(std::string_view text, Span span, std::string_view message);

// Line and column (both from 1; the column in characters) of a byte offset.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// ---- writing and editing ------------------------------------------------------------

// A basic string ("...") holding `text`: quotes, backslashes and control characters escaped.
std::string basic_string_literal(std::string_view text);
// A key as TOML writes it: bare when it can be, else a basic string.
std::string key_literal(std::string_view key);

// The whole tree as TOML text: the plain keys of each table, then its tables as [headers]
// and its arrays of tables as [[headers]]; tables inside arrays are written inline.
// Comments and layout of a source are not kept (the tree has none).
std::string to_toml(const Table& root);

enum class EditError : std::uint8_t {
  NotTable,      // the section holds something other than a table
  InvalidValue,  // the value text is not exactly one TOML value
  Unsupported,   // the edit would not give a valid document; nothing was changed
};

// Edits of a document that rewrite only the bytes they concern: comments, blank lines,
// order and the spelling of everything else stay as written. On success the document is
// the parse of the new text; on failure it is unchanged.
//
// Sets `key` of the top-level table `section` to the value written as `value_text`.
// A missing section is appended as a [section] at the end. An existing value is replaced
// in place, so the text around it on its line (a trailing comment) stays; a key that
// holds a table defined by headers or dotted keys is removed first. A new key goes after
// the last pair of the section. A section that is not a table is `NotTable`.
std::expected<void, EditError> set_table_key(Document& doc, std::string_view section,
                                             std::string_view key, std::string_view value_text);

// Removes `key`, with everything below it, from the top-level table `section`: its lines
// (trailing comment included), its own [headers] with their pairs, or its item of an inline
// table. Nothing changes when the key or the section is absent or the section is not a table.
std::expected<void, EditError> remove_table_key(Document& doc, std::string_view section,
                                                std::string_view key);

// The tagged JSON form used by the public TOML conformance suite: every leaf as
// {"type": ..., "value": ...}, tables as objects, arrays as arrays.
std::string to_tagged_json(const Table& table);

}  // namespace zv::toml
