#pragma once
// A window's initial state as the settings give it: what `get_state` answers and what the init
// script hands a page before its first script runs (the core writes both forms).
#include <string>
#include <vector>

#include "corvane/i18n/lang.hpp"
#include "corvane/settings/app_settings.hpp"

namespace corvane::settings {

struct UiState {
  Theme theme = Theme::a;
  LanguageChoice language = LanguageChoice::automatic;
  i18n::Lang lang = i18n::Lang::ru;  // the language in force
  AppRole role = AppRole::none;
  bool show_advanced = false;
  std::vector<RecentHost> recent;
  std::string platform = "windows";  // the pages treat this build as that platform's
  std::string build;                 // 8 hexadecimal digits
  // The rendezvous server the program has built in ("" when the build names none).
  std::string rendezvous_default;
};

}  // namespace corvane::settings
