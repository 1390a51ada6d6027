#pragma once
// UTF-8 of outside text (files, environment values, wire strings): validity, decoding one
// character at a time, and Unicode White_Space trimming.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::text {

// Decodes one UTF-8 character at `s[i]`: returns the code point and advances `i`, or
// returns -1 and advances by one byte for an invalid sequence (overlong forms, surrogates
// and values above U+10FFFF are invalid).
long decode_utf8(std::string_view s, std::size_t& i) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The first ill-formed place of a text: the valid bytes before it, and the length of the
// maximal subpart of a sequence that stands there (1 to 3 bytes), or none when the text ends
// inside a sequence that could still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  bool operator==(const Utf8Error&) const = default;
};
// None for valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view s) noexcept;

// The White_Space property of Unicode.
bool is_unicode_space(long code_point) noexcept;

// `s` without White_Space characters at either end; invalid bytes are never trimmed.
std::string_view trim_unicode_space(std::string_view s) noexcept;
// The same as a string of its own.
std::string trimmed(std::string_view s);

// `s` with every ill-formed part replaced by U+FFFD: one replacement for each maximal part
// that begins a well-formed sequence but does not complete it, and one for each other byte
// (the rule of the Unicode standard, which browsers follow), so "\xC3(" gives "\uFFFD(" and
// "\xE2\x82" a single U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` when it has at most `max_bytes` bytes; otherwise its front cut where a character starts,
// at or below `max_bytes` - 3, followed by "…" (U+2026, three bytes), so the result never
// exceeds `max_bytes`. Texts that travel with a byte limit (agent notices, error details)
// are cut this way.
std::string truncate_at_char_boundary(std::string_view s, std::size_t max_bytes = 200);

}  // namespace zv::text
