#pragma once
// The diagnostic text form in which records and enumerations appear in log fields and error
// details: `Name { field: value, ... }` for named fields, `Name(value, ...)` for unnamed ones,
// the bare name for a variant without fields; an expanded form spreads the fields over
// indented lines.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zv::proto::diag {

class Value {
 public:
  // A value already in its final text (numbers, booleans, bare variant names).
  static Value raw(std::string text);
  // Named fields; without fields it renders as the name alone.
  static Value record(std::string name, std::vector<std::pair<std::string, Value>> fields);
  // Unnamed fields: Name(a, b).
  static Value tuple(std::string name, std::vector<Value> values);
  static Value list(std::vector<Value> values);

  // Renders in the one-line form, or in the expanded form starting at `indent` levels.
  std::string render(bool expanded = false, int indent = 0) const;

 private:
  enum class Kind { Raw, Record, Tuple, List };
  Kind kind_ = Kind::Raw;
  std::string text_;  // raw text, or the name
  std::vector<std::pair<std::string, Value>> fields_;
  std::vector<Value> values_;
};

template <typename T>
requires std::is_integral_v<T> Value integer(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value::raw(v ? "true" : "false");
  } else {
    return Value::raw(fmt::format("{}", v));
  }
}
inline Value boolean(bool v) {
  return Value::raw(v ? "true" : "false");
}
// Text in double quotes with escapes.
Value text(std::string_view s);
// A byte string: b"..." with escapes for non-printing bytes.
Value bytes(std::span<const std::uint8_t> b);
// A variant or record without fields.
inline Value unit(std::string_view name) {
  return Value::raw(std::string(name));
}
inline Value none() {
  return Value::raw("None");
}
inline Value some(Value v) {
  return Value::tuple("Some", {std::move(v)});
}

// Quotes and escapes a text the way the diagnostic form shows strings.
std::string quote(std::string_view s);

}  // namespace zv::proto::diag
