#pragma once
// The application's own settings file `app.toml`: the record held in memory, the lenient reader
// and the minimal writer.
//
//   auto doc = zv::toml::parse(text);                      // the TOML reader first
//   std::expected<Settings, std::string> s = parse_app_settings(*doc);
//   std::string again = app_settings_to_toml(*s);          // the whole file, fixed order
//
// Reading: unknown keys are skipped, missing ones take their defaults, word values are trimmed
// and case-folded and fall back to a default; a value of the wrong type or out of range rejects
// the whole file. Writing regenerates everything and leaves out most values equal to their
// defaults, so a file read and written again keeps its meaning but not its text.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/toml/toml.hpp"

namespace corvane::settings {

enum class Theme : std::uint8_t { a = 0, b = 1, c = 2 };
enum class LanguageChoice : std::uint8_t { automatic = 0, ru = 1, en = 2, de = 3 };
// The role of this computer as the pages chose it; `none` until they did.
enum class AppRole : std::uint8_t { client = 0, host = 1, none = 2 };
// How the local host runs: the system service, or a child of the application.
enum class HostMode : std::uint8_t { service = 0, app = 1 };
// Connect by host ID through a rendezvous server, or directly to an address.
enum class ConnectMode : std::uint8_t { address = 0, id = 1 };

struct AppSection {
  Theme theme = Theme::a;
  LanguageChoice language = LanguageChoice::automatic;
  AppRole role = AppRole::none;
  bool show_advanced = false;
  bool overlay_panel = true;
  bool overlay_autohide = true;
  std::uint32_t overlay_hide_delay_ms = 3000;
  HostMode host_mode = HostMode::service;
  friend bool operator==(const AppSection&, const AppSection&) = default;
};

// A connect target without its PIN; the first of the list is the most recent.
struct RecentHost {
  ConnectMode mode = ConnectMode::address;
  std::string address;
  std::string server;
  std::string id;
  std::string fingerprint;
  bool local_cursor = false;
  friend bool operator==(const RecentHost&, const RecentHost&) = default;
};

// A starred host: its target, the user's name for it and, when a PIN is saved, the PIN in its
// protected form ("dpapi:" and hexadecimal digits) bound to `fingerprint`.
struct Favorite {
  ConnectMode mode = ConnectMode::address;
  std::string address;
  std::string server;
  std::string id;
  std::string fingerprint;
  std::string name;
  std::string pin_store;
  friend bool operator==(const Favorite&, const Favorite&) = default;
};

struct UpdateSection {
  bool check = true;
  std::vector<std::string> endpoints;  // replace the built-in ones when not empty
  std::uint64_t salt = 0;              // 0: not drawn yet
  std::string notified;                // the last version announced
  friend bool operator==(const UpdateSection&, const UpdateSection&) = default;
};

struct Settings {
  AppSection app;
  std::vector<RecentHost> recent;
  std::vector<Favorite> favorites;
  // Host key → the fingerprint the host presented when its key no longer matched.
  std::map<std::string, std::string> fingerprint_changed;
  UpdateSection update;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record of a parsed `app.toml`, or the reason it is refused (a wrong type or range).
std::expected<Settings, std::string> parse_app_settings(const zv::toml::Document& doc);
// The whole file for `settings`: [app], [[recent]]…, [[favorites]]…, [fingerprint_changed],
// [update], one empty line between tables, ending with a line break.
std::string app_settings_to_toml(const Settings& settings);
// parse and parse_app_settings of a text (the TOML reader's message on a syntax error).
std::expected<Settings, std::string> read_app_settings_text(std::string_view text);

// ---- the word values ----
// Each is trimmed of Unicode white space and compared with ASCII case ignored.
// Theme: exactly one of a, b, c.
std::optional<Theme> parse_theme_word(std::string_view word);
// "auto" → automatic; ru, en, de.
std::optional<LanguageChoice> parse_language_word(std::string_view word);
// host, client; anything else (the empty text too) → none.
AppRole parse_role_word(std::string_view word);
// app → app; anything else → service.
HostMode parse_host_mode_word(std::string_view word);
// id → id; anything else → address.
ConnectMode parse_connect_mode_word(std::string_view word);

std::string_view theme_letter(Theme theme) noexcept;
std::string_view language_choice_text(LanguageChoice choice) noexcept;
// "client", "host"; empty for none.
std::string_view role_text(AppRole role) noexcept;
std::string_view host_mode_text(HostMode mode) noexcept;
std::string_view connect_mode_text(ConnectMode mode) noexcept;

}  // namespace corvane::settings
