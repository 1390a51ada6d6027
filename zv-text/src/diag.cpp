/*
 * Builds a tree of values and turns it into text by recursion. The factories set a node's kind and
 * fill the members that kind uses. Strings and bytes are escaped when their value is built and
 * kept as raw text, so render copies them unchanged. For records, tuples and lists, render passes
 * the chosen form and the depth down to each child.
 */
#include "zv/proto/diag.hpp"
#include "zv/text/quote.hpp"

namespace zv::proto::diag {
namespace {

std::string pad(int indent) {
  return std::string(static_cast<std::size_t>(indent) * 4, ' ');
}

}  // namespace

Value Value::raw(std::string text) {
  Value v;
  v.kind_ = Kind::Raw;
  v.text_ = std::move(text);
  return v;
}

Value Value::record(std::string name, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind_ = Kind::Record;
  v.text_ = std::move(name);
  v.fields_ = std::move(fields);
  return v;
}

Value Value::tuple(std::string name, std::vector<Value> values) {
  Value v;
  v.kind_ = Kind::Tuple;
  v.text_ = std::move(name);
  v.values_ = std::move(values);
  return v;
}

Value Value::list(std::vector<Value> values) {
  Value v;
  v.kind_ = Kind::List;
  v.values_ = std::move(values);
  return v;
}

std::string Value::render(bool expanded, int indent) const {
  switch (kind_) {
    case Kind::Raw:
      return text_;
    case Kind::Record: {
      // A record without fields drops its braces in both forms, while an empty tuple or list keeps
      // its brackets.
      if (fields_.empty()) return text_;
      std::string out = text_;
      if (!expanded) {
        out += " { ";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (i > 0) out += ", ";
          out += fields_[i].first + ": " + fields_[i].second.render(false, 0);
        }
        return out + " }";
      }
      out += " {\n";
      for (const auto& [name, value] : fields_) {
        // The parent pads the line on which a child starts; the child uses its indent for its
        // inner lines and closing bracket. At indent 0 a field stands after 4 spaces, and the
        // fields of a record nested in it after 8.
        out += pad(indent + 1) + name + ": " + value.render(true, indent + 1) + ",\n";
      }
      return out + pad(indent) + "}";
    }
    case Kind::Tuple:
    case Kind::List: {
      const bool list = kind_ == Kind::List;
      const char* open = list ? "[" : "(";
      const char* close = list ? "]" : ")";
      std::string out = list ? std::string() : text_;
      if (values_.empty()) return out + open + close;
      if (!expanded) {
        out += open;
        for (std::size_t i = 0; i < values_.size(); ++i) {
          if (i > 0) out += ", ";
          out += values_[i].render(false, 0);
        }
        return out + close;
      }
      out += std::string(open) + "\n";
      for (const auto& v : values_) out += pad(indent + 1) + v.render(true, indent + 1) + ",\n";
      return out + pad(indent) + close;
    }
  }
  return text_;
}

std::string quote(std::string_view s) {
  return zv::text::debug_quote(s);
}

Value text(std::string_view s) {
  return Value::raw(quote(s));
}

Value bytes(std::span<const std::uint8_t> b) {
  std::string out = "b\"";
  for (std::uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c >= 0x7f) {
      // Works on bytes, not characters, so text outside ASCII is escaped too: the two bytes of "é"
      // come out as \xc3\xa9.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return Value::raw(out + "\"");
}

}  // namespace zv::proto::diag
