#pragma once
// The helper's texts as the tests expect them: rendered in the dialog language.
#include <initializer_list>
#include <string>
#include <string_view>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::host_admin::testing {

inline std::string dialog(std::string_view key, std::initializer_list<i18n::I18nArg> args = {}) {
  return i18n::i18n_text(i18n::process_language(), key, args);
}

}  // namespace corvane::host_admin::testing
