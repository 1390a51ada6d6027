#pragma once
// What both sides of the PIN protection agree on: the entropy's phrase, the text's prefix and
// the shape of a PIN.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::settings::detail {

// The same in every installation: a text protected under another phrase does not open.
inline constexpr std::string_view kPinPhrase = "Corvane saved PIN key 1";
static_assert(kPinPhrase.size() == 23);
inline constexpr std::string_view kPinPrefix = "dpapi:";

inline bool six_digits(std::string_view pin) {
  return pin.size() == 6 && std::ranges::all_of(pin, [](char c) { return c >= '0' && c <= '9'; });
}

inline std::span<const std::uint8_t> pin_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::settings::detail
