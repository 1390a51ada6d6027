#pragma once
// Unicode normalisation and case mappings of UTF-8 text (the character database of ICU
// behind them; nothing else in the program sees ICU). Invalid UTF-8 sequences are read as
// U+FFFD, so every function here takes any bytes and returns valid UTF-8.
#include <string>
#include <string_view>

namespace zv::text {

// Normalization Form C (canonical decomposition, then canonical composition).
std::string to_nfc(std::string_view utf8);
// Whether `utf8` is valid UTF-8 already in Normalization Form C.
bool is_nfc(std::string_view utf8);

// The full case mappings of one character (SpecialCasing included, no language rules):
// the mapped text, which may hold several characters ("ß" upper-cases to "SS").
std::u32string full_lower(char32_t c);
std::u32string full_upper(char32_t c);
// The full upper-case mapping of a whole text.
std::string to_upper_full(std::string_view utf8);

// Decoding and encoding between UTF-8 and code points.
std::u32string to_utf32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

}  // namespace zv::text
