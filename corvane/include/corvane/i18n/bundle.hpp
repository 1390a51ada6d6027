#pragma once
// The language bundle a page translates itself with: the language setting, the resolved
// language, the catalogue of that language (`strings`) and the keys it lacks from the others
// (`fallback`: en's, then ru's; for en only ru's, for ru only en's). The panel's bundle keeps
// only the keys that begin "panel.", "session.", "files.", "common." or "encoder.short.".
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/i18n/i18n.hpp"

namespace corvane::i18n {

struct I18nBundle {
  std::string language;                                // the setting: "auto", "ru", "en" or "de"
  Lang lang = Lang::ru;                                // the language in force
  nlohmann::json strings = nlohmann::json::object();   // key → text or plural forms
  nlohmann::json fallback = nlohmann::json::object();  // keys `strings` lacks
};

bool is_panel_key(std::string_view key) noexcept;

I18nBundle build_i18n_bundle(const CatalogSet& set, std::string_view setting, Lang lang,
                             bool panel_only);
I18nBundle build_i18n_bundle(std::string_view setting, Lang lang, bool panel_only);

// The bundle's JSON text with its members in the order language, lang, strings, fallback (the
// two maps by key).
std::string serialize_i18n_bundle(const I18nBundle& bundle);
// The bundle as a value whose members are all in ascending byte order (fallback, lang, language,
// strings), for texts written from sorted maps such as the window init script.
nlohmann::json i18n_bundle_to_value(const I18nBundle& bundle);

// Why a file is unsafe for the elevated helper, rendered without arguments in the process
// language.
enum class UnsafeReason { missing, reparse, owner, dacl };
std::string fmt_localized_error(UnsafeReason reason);

}  // namespace corvane::i18n
