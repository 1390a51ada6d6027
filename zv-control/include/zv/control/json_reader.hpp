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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace zv::control
