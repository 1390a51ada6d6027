#pragma once
// The writer of the records the pages read: members in the order they are written, commas
// placed by the writer, nothing sorted unless a map is written (nlohmann values keep their
// members by key). A value that has no JSON form (a text that is not UTF-8, a number that is
// not finite) fails the whole text; `finish` then gives the failure instead. A writer made
// `JsonWriter::lenient()` writes such a value as far as it can instead, for records that must
// always reach the page: a byte that is not UTF-8 becomes U+FFFD, a number that is not finite
// null.
//
//   JsonWriter w;
//   w.begin_object().key("installed").boolean(true).key("restart").begin_array().end_array();
//   w.end_object();
//   std::expected<std::string, JsonFailure> text = std::move(w).finish();
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

namespace i18n {
class UiMessage;
}

// Why a value could not be written. `line` and `column` are known only for a failure found in
// a text that was read (0 otherwise).
struct JsonFailure {
  std::string what;
  std::size_t line = 0;
  std::size_t column = 0;
  // `what`, followed by " at line L column C" when the place is known.
  std::string text() const;
};

class JsonWriter {
 public:
  // The text starts with room for 128 bytes, enough for most answers without growing.
  JsonWriter();
  // A writer that never fails (see above).
  static JsonWriter lenient();

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's name (inside an object).
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
  JsonWriter& number(double value);
  // Any other integer type, by its signedness.
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& number(T value) {
    if constexpr (std::is_signed_v<T>)
      return number(static_cast<std::int64_t>(value));
    else
      return number(static_cast<std::uint64_t>(value));
  }
  JsonWriter& null();
  // An optional value: null when it has none. Deduced only from an optional, never by
  // conversion.
  template <typename T>
  JsonWriter& string(const std::optional<T>& text) {
    return text ? string(std::string_view(*text)) : null();
  }
  template <typename T>
  JsonWriter& boolean(const std::optional<T>& value) {
    return value ? boolean(static_cast<bool>(*value)) : null();
  }
  template <typename T>
  JsonWriter& number(const std::optional<T>& value) {
    return value ? number(*value) : null();
  }
  // Any JSON value; objects by key in ascending byte order, as nlohmann keeps them.
  JsonWriter& value(const nlohmann::json& value);
  // A message in the form the pages translate (message.hpp).
  JsonWriter& message(const i18n::UiMessage& message);
  // Texts as an array of strings.
  JsonWriter& strings(const std::vector<std::string>& texts);
  // A value written elsewhere as JSON text, taken as it is (an owner's serializer).
  JsonWriter& raw(std::string_view json);
  // Marks the text as failed (a nested writer's failure).
  JsonWriter& fail(JsonFailure failure);

  bool failed() const noexcept { return failure_.has_value(); }
  std::expected<std::string, JsonFailure> finish() &&;

 private:
  void separate();

  std::string out_;
  // Per open container: whether its next element is its first.
  std::vector<bool> first_;
  bool after_key_ = false;
  std::optional<JsonFailure> failure_;
  bool lenient_ = false;
};

// The same calls building an in-memory JSON value instead of text: objects are maps, so their
// members come out in ascending byte order of the key whatever order they were put in, and a
// key put twice keeps its last value. A number that is not finite becomes null; a text is kept
// as it is (one that is not UTF-8 fails when the value is dumped). Integers keep their width and
// signedness. Lets one writing function give both a page's text and a sorted value.
//
//   JsonValueWriter w;
//   w.begin_object().key("b").number(1).key("a").number(2).end_object();
//   std::move(w).take().dump()   // {"a":2,"b":1}
class JsonValueWriter {
 public:
  JsonValueWriter& begin_object();
  JsonValueWriter& end_object();
  JsonValueWriter& begin_array();
  JsonValueWriter& end_array();
  JsonValueWriter& key(std::string_view name);

  JsonValueWriter& string(std::string_view text);
  JsonValueWriter& boolean(bool value);
  JsonValueWriter& number(std::uint64_t value);
  JsonValueWriter& number(std::int64_t value);
  JsonValueWriter& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
  JsonValueWriter& number(double value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValueWriter& number(T value) {
    if constexpr (std::is_signed_v<T>)
      return number(static_cast<std::int64_t>(value));
    else
      return number(static_cast<std::uint64_t>(value));
  }
  JsonValueWriter& null();
  template <typename T>
  JsonValueWriter& string(const std::optional<T>& text) {
    return text ? string(std::string_view(*text)) : null();
  }
  template <typename T>
  JsonValueWriter& boolean(const std::optional<T>& value) {
    return value ? boolean(static_cast<bool>(*value)) : null();
  }
  template <typename T>
  JsonValueWriter& number(const std::optional<T>& value) {
    return value ? number(*value) : null();
  }
  JsonValueWriter& value(nlohmann::json value);
  JsonValueWriter& strings(const std::vector<std::string>& texts);

  // The value built (null when nothing was written).
  nlohmann::json take() &&;

 private:
  nlohmann::json* put(nlohmann::json v);

  nlohmann::json root_;
  // The open containers, outermost first; only the innermost one grows, so the addresses of
  // those around it stay put.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// `text` checked as UTF-8: the failure names the first byte that is not ("invalid UTF-8 byte
// at index 3: 0xFF").
std::expected<void, JsonFailure> check_json_text(std::string_view text);

}  // namespace corvane
