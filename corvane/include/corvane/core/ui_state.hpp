#pragma once
// A window's initial state: what `get_state` answers and what the init script hands a page
// before its first script runs (window.__CORVANE_INIT__, frozen).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/bundle.hpp"
#include "corvane/i18n/lang.hpp"

namespace corvane {

enum class Theme : std::uint8_t { a = 0, b = 1, c = 2 };
enum class LanguageChoice : std::uint8_t { automatic = 0, ru = 1, en = 2, de = 3 };
enum class UiRole : std::uint8_t { client = 0, host = 1, none = 2 };

// One recent connection target of the settings.
struct RecentHost {
  std::string mode;  // "id" or "address"
  std::string address;
  std::string server;
  std::string id;
  std::string fingerprint;
  bool local_cursor = false;
};

struct UiState {
  Theme theme = Theme::a;
  LanguageChoice language = LanguageChoice::automatic;
  i18n::Lang lang = i18n::Lang::ru;  // the language in force
  UiRole role = UiRole::none;
  bool show_advanced = false;
  std::vector<RecentHost> recent;
  std::string platform = "windows";  // the pages treat this build as that platform's
  std::string build;                 // 8 hexadecimal digits
};

// The program's build identifier: the commit at configure time, "00000000" without one.
std::string_view build_id() noexcept;

// The state of a fresh installation: theme a, language auto resolving to `detected`, no role,
// advanced settings hidden, no recent hosts.
UiState fresh_ui_state(i18n::Lang detected);

std::string_view theme_letter(Theme theme) noexcept;
std::string_view language_choice_text(LanguageChoice choice) noexcept;

// The `recent` array in the members' order mode, address, server, id, fingerprint,
// local_cursor (the empty texts and a false local_cursor left out).
std::string serialize_recent(const std::vector<RecentHost>& recent);
// The same as values whose members are sorted (for texts written from sorted maps).
nlohmann::json recent_to_value(const std::vector<RecentHost>& recent);

// `get_state`'s answer: theme, language, lang, role, show_advanced, recent, platform, build.
std::string serialize_ui_state(const UiState& state);

// "window.__CORVANE_INIT__ = Object.freeze(" + the state and `i18n` as compact JSON with every
// object's members in ascending byte order + ");". A state that cannot be written as JSON leaves
// the object with `i18n` alone.
std::string init_script(const UiState& state, const i18n::I18nBundle& bundle);

}  // namespace corvane
