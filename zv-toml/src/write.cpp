// Writing a tree back as TOML text.

#include <fmt/format.h>

#include <cmath>

#include "zv/toml/toml.hpp"

namespace zv::toml {
namespace {

// Turns a table tree into TOML text. to_toml hands the root to write_body, which writes the plain
// pairs first and then goes down into the sections, through write_section for a table and directly
// for the items of an array of tables. These functions add to one output string and share one path
// vector, which holds the keys from the root to the current table. Whatever stands after an equals
// sign comes from inline_value, which recurses through nested arrays and inline tables without a
// line break.
bool is_bare_key(std::string_view key) {
  // The loop below would let an empty key pass as bare, but TOML needs it written as a pair of
  // quotes.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string float_literal(double d) {
  // A comparison with nan is false whatever its sign, so signbit has to tell the two spellings
  // apart.
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);  // shortest text that reads back as the same double
  // Without a point or an exponent the text would read back as an integer: 1 becomes 1.0, while
  // 1e+300 stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string inline_value(const Value& v);

std::string inline_table(const Table& t) {
  if (t.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const Entry& e : t.entries()) {
    if (!first) out += ", ";
    first = false;
    out += key_literal(e.key);
    out += " = ";
    out += inline_value(e.value);
  }
  out += " }";
  return out;
}

std::string inline_value(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return basic_string_literal(v.as_string());
    case Kind::Integer:
      return v.as_integer().to_string();
    case Kind::Float:
      return float_literal(v.as_float());
    case Kind::Boolean:
      return v.as_boolean() ? "true" : "false";
    case Kind::Datetime:
      return v.as_datetime().to_string();
    case Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : v.as_array().items) {
        if (!first) out += ", ";
        first = false;
        out += inline_value(item);
      }
      out += "]";
      return out;
    }
    case Kind::Table:
      return inline_table(v.as_table());
  }
  return {};
}

// Values written under a header of their own rather than after `key =`.
bool is_section(const Value& v) {
  // For an array the of_tables flag decides, not its items, so one like [1, { w = true }] stays on
  // the line of its key.
  return v.is_table() || (v.is_array() && v.as_array().of_tables);
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& part : path) {
    // key_literal gives at least two quotes even for an empty key, so out is empty only before the
    // first part.
    if (!out.empty()) out += '.';
    out += key_literal(part);
  }
  return out;
}

void write_header(std::string& out, std::string_view open, const std::vector<std::string>& path,
                  std::string_view close) {
  if (!out.empty()) out += '\n';
  out += open;
  out += path_text(path);
  out += close;
  out += '\n';
}

void write_body(std::string& out, const Table& t, std::vector<std::string>& path);

void write_section(std::string& out, const Table& t, std::vector<std::string>& path) {
  // An empty table counts as plain, because without its header nothing in the output would show
  // that it exists.
  bool has_plain = t.empty();
  for (const Entry& e : t.entries()) has_plain = has_plain || !is_section(e.value);
  // A table of tables only needs no header: its sub-tables' headers create it.
  if (has_plain) write_header(out, "[", path, "]");
  write_body(out, t, path);
}

// On entry path must name t, and it is the same again on return: each push_back below is matched
// by a pop_back.
void write_body(std::string& out, const Table& t, std::vector<std::string>& path) {
  // Plain pairs have to come before the sections, since a header claims the pairs after it: a key
  // of the root written below [t] would belong to t.
  for (const Entry& e : t.entries()) {
    if (is_section(e.value)) continue;
    out += key_literal(e.key);
    out += " = ";
    out += inline_value(e.value);
    out += '\n';
  }
  for (const Entry& e : t.entries()) {
    if (!is_section(e.value)) continue;
    path.push_back(e.key);
    if (e.value.is_table()) {
      write_section(out, e.value.as_table(), path);
    } else {
      for (const Value& item : e.value.as_array().items) {
        // Each item gets its header even if it has no pairs, as the header alone is what creates
        // the item. write_section would open a plain table here instead.
        write_header(out, "[[", path, "]]");
        write_body(out, item.as_table(), path);
      }
    }
    path.pop_back();
  }
}

}  // namespace

std::string basic_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 letter such as é would be
        // negative, count as less than 0x20 and be escaped one by one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string key_literal(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : basic_string_literal(key);
}

std::string to_toml(const Table& root) {
  std::string out;
  std::vector<std::string> path;
  // The root has no name, so the path starts empty and write_section, which would write a header
  // with nothing in it, is passed by.
  write_body(out, root, path);
  return out;
}

}  // namespace zv::toml
