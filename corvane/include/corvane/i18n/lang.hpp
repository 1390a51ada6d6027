#pragma once
// The resolved interface language of the program's own texts and of the pages.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::i18n {

enum class Lang : std::uint8_t { ru = 0, en = 1, de = 2 };

// "ru", "en" or "de".
std::string_view lang_code(Lang lang) noexcept;
// The language whose code `text` is exactly (byte for byte, case-sensitive).
std::optional<Lang> parse_lang_code(std::string_view text) noexcept;

}  // namespace corvane::i18n
