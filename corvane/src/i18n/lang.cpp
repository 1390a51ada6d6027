#include "corvane/i18n/lang.hpp"

namespace corvane::i18n {

std::string_view lang_code(Lang lang) noexcept {
  switch (lang) {
    case Lang::ru:
      return "ru";
    case Lang::en:
      return "en";
    case Lang::de:
      return "de";
  }
  return "ru";
}

std::optional<Lang> parse_lang_code(std::string_view text) noexcept {
  if (text == "ru") return Lang::ru;
  if (text == "en") return Lang::en;
  if (text == "de") return Lang::de;
  return std::nullopt;
}

}  // namespace corvane::i18n
