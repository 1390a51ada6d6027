#pragma once
// ASCII forms of the keys, words and numbers that configuration files, command lines and
// environment values carry: case folds, white-space trimming, decimal numbers and dotted keys.
// Nothing outside ASCII is changed or recognised (a byte above 0x7F is kept as it is).
//
//   zv::text::ascii_lower("Video.FPS") == "video.fps"
//   zv::text::parse_decimal<std::uint32_t>("1000") == 1000u
//   zv::text::split_dotted("video.fps") == DottedKey{"video", "fps"}
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace zv::text {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// `s` without " ", "\t", "\n", "\r", "\v" and "\f" at either end.
std::string_view trim_ascii_space(std::string_view s) noexcept;

// The value of `s` when it is ASCII digits only (no sign, no white space) and fits `T`; none
// otherwise (an empty text included).
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view s) noexcept {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A key cut at its first dot: "video.fps" is the section "video" and the name "fps" (which
// may hold further dots); none for a key without a dot.
struct DottedKey {
  std::string_view section;
  std::string_view name;
  bool operator==(const DottedKey&) const = default;
};
std::optional<DottedKey> split_dotted(std::string_view key) noexcept;

}  // namespace zv::text
