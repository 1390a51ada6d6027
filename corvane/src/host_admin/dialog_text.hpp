#pragma once
// A helper's failure texts are rendered where they arise, in the dialog language.
#include <initializer_list>
#include <string>
#include <string_view>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::host_admin {

inline std::string dialog_text(std::string_view key,
                               std::initializer_list<i18n::I18nArg> args = {}) {
  return i18n::i18n_text(i18n::process_language(), key, args);
}

}  // namespace corvane::host_admin
