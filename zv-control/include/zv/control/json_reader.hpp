#pragma once
// The JSON reader of control frames and lines. It reads straight into `Json`, so no copy of
// the text (a PIN among it) lands in memory that is freed without being zeroed.
//
// Limits: exactly one value, JSON white space (space, tab, line feed, carriage return)
// before and after it; arrays and objects nested at most 127 deep (the outermost container
// is the first level); a member name repeated within one object keeps its last value.
// Numbers: an integer without sign is `number_unsigned` (up to 2^64 - 1), one with a minus
// sign `number_integer` ("-0" included); a fraction, an exponent or a larger integer makes
// a `number_float`; a number beyond the range of a double is refused.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/control/wipe.hpp"

namespace zv::control {

inline constexpr int kMaxJsonDepth = 127;

std::optional<Json> parse_json_text(std::span<const std::uint8_t> text);
std::optional<Json> parse_json_text(std::string_view text);

// The same value in nlohmann's standard form (for values that hold no secret).
nlohmann::json to_plain_json(const Json& value);

// The members of `text` whose name repeats within its object, each once per object, as JSON
// pointers in text order: {"request":{"pin":"1","pin":"2"}} gives "/request/pin". Empty when
// there are none or `text` is not JSON. `Json` keeps only the last value of a repeated name,
// so a reader that refuses repeats learns of them here, from the text as it arrived.
std::vector<std::string> repeated_members(std::string_view text);

// How a reader's refusal names the value it got: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
// "invalid type: <got>, expected <what>".
std::string invalid_type(const Json& got, std::string_view expected);
// The same naming only the kind of value it got ("integer", "string", ...), for a member that
// may hold a secret: "invalid type: integer, expected a string".
std::string invalid_type_unquoted(const Json& got, std::string_view expected);
// A member that must be a string: its text (valid while `v` lives), or the refusal, which for a
// member that may hold a secret names only the kind of value it got.
std::expected<std::string_view, std::string> string_member(const Json& v, bool secret);

// The member names that `text` repeats directly inside its outermost object.
std::vector<std::string> repeated_top_members(std::string_view text);

// A record from its JSON text: `read(value, repeated)` with the parsed value and the names the
// text repeats in its outermost object; `not_json` when the text is no JSON. The parsed value
// is wiped afterwards, whatever the read made of it.
template <typename Read>
auto read_record_text(std::string_view text, std::string_view not_json, Read&& read)
    -> decltype(read(std::declval<const Json&>(), std::span<const std::string>())) {
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(std::string(not_json));
  const std::vector<std::string> repeated = repeated_top_members(text);
  auto record = read(*value, std::span<const std::string>(repeated));
  wipe_json_value(*value);
  return record;
}

// Reads a record given as an object (members by name, others ignored, each at most once:
// `repeated` names those the text gave twice) or as an array of its members in the order of
// `names` (at most that many). `take(index, value)` takes one member and returns
// std::expected<void, std::string>; the first refusal ends the read with its text.
template <std::size_t N, typename Take>
std::expected<void, std::string> read_record(const Json& value,
                                             const std::array<std::string_view, N>& names,
                                             std::span<const std::string> repeated,
                                             std::string_view record, Take&& take) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (std::find(repeated.begin(), repeated.end(), names[i]) != repeated.end())
        return std::unexpected("duplicate field `" + std::string(names[i]) + "`");
      const auto it = value.find(names[i]);
      if (it == value.end()) continue;
      if (auto taken = take(i, *it); !taken) return std::unexpected(std::move(taken.error()));
    }
    return {};
  }
  if (value.is_array()) {
    const auto& elements = value.template get_ref<const Json::array_t&>();
    if (elements.size() > N) {
      return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                             std::string(record) + " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (auto taken = take(i, elements[i]); !taken)
        return std::unexpected(std::move(taken.error()));
    }
    return {};
  }
  return std::unexpected(invalid_type(value, record));
}

}  // namespace zv::control
