#pragma once
// The system's interface language and the process language.
//
// Detection reads LANGUAGE (a colon-separated list of preferences), else the first of LC_ALL,
// LC_MESSAGES and LANG that is set: each entry cut before its first "-", ".", "@" or "_",
// trimmed, ASCII-lower-cased; the first that is "ru", "en" or "de" decides; "c" and "posix" name
// nothing; an entry that is not UTF-8 ends the list (the ones before it still count); no answer
// gives en.
//
// The process language is set at most once (a later set changes nothing); until then readers
// get ru. The elevated helper sets it from --lang or detection; the application only on its way
// to refusing to run as root. It is the language of the native dialogs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/i18n/lang.hpp"

namespace corvane::i18n {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

Lang detect_ui_language();
Lang detect_ui_language(const EnvLookup& env);
// The language of a list of tags, in order ("fr_FR", "de_CH" → de); nothing when none names one.
std::optional<Lang> language_of_tags(std::string_view colon_separated);

void set_process_language(Lang lang) noexcept;
Lang process_language() noexcept;
bool process_language_set() noexcept;

}  // namespace corvane::i18n
