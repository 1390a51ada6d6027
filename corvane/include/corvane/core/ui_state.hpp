#pragma once
// A window's initial state: what `get_state` answers and what the init script hands a page
// before its first script runs (window.__CORVANE_INIT__, frozen).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/bundle.hpp"
#include "corvane/i18n/lang.hpp"
#include "corvane/settings/window_state.hpp"

namespace corvane {

// The window state and the settings' words are the settings store's (corvane/settings).
using settings::AppRole;
using settings::ConnectMode;
using settings::LanguageChoice;
using settings::RecentHost;
using settings::Theme;
using settings::UiState;
using UiRole = settings::AppRole;
using settings::language_choice_text;
using settings::theme_letter;

// The program's build identifier: the commit at configure time, "00000000" without one.
std::string_view build_id() noexcept;

// The state of a fresh installation: theme a, language auto resolving to `detected`, no role,
// advanced settings hidden, no recent hosts.
UiState fresh_ui_state(i18n::Lang detected);

// The `recent` array in the members' order mode, address, server, id, fingerprint,
// local_cursor (the empty texts and a false local_cursor left out).
std::string serialize_recent(const std::vector<RecentHost>& recent);

// `get_state`'s answer: theme, language, lang, role, show_advanced, recent, platform, build.
std::string serialize_ui_state(const UiState& state);

// "window.__CORVANE_INIT__ = Object.freeze(" + the state and `i18n` as compact JSON with every
// object's members in ascending byte order + ");". A state that cannot be written as JSON leaves
// the object with `i18n` alone.
std::string init_script(const UiState& state, const i18n::I18nBundle& bundle);

}  // namespace corvane
