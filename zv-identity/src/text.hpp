#pragma once
// Small text helpers of the identity code.

#include <string>
#include <string_view>

namespace zv::identity::detail {

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// The text in double quotes, with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", otherwise "\u{hex}"); invalid UTF-8 shows as
// "\u{fffd}".
std::string quoted(std::string_view s);

// Decodes one UTF-8 character at `s[i]`; returns the code point and advances `i`, or
// returns -1 (and advances by one byte) for an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& i) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace zv::identity::detail
