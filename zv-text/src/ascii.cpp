/*
 * Folds case, trims and cuts keys byte by byte; the trimmed and split results are views into the
 * caller's text, which must outlive them.
 */
#include "zv/text/ascii.hpp"

#include <algorithm>

namespace zv::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ascii_space(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Without this return, a text of white space alone would pass npos to substr, which throws and
  // so ends the program under noexcept.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<DottedKey> split_dotted(std::string_view key) noexcept {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return DottedKey{key.substr(0, dot), key.substr(dot + 1)};
}

}  // namespace zv::text
