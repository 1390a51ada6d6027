#pragma once
// The tray item from values: the menu's texts and ids, the one-line status of the host with its
// tooltip and the badge of the picture, the theme colours and the port the shell draws it through
// (`TrayPort`, an AppIndicator item there), registered as `TrayMenu` once the item exists.
// What the application does with it (its refresh, the menu's events, the theme every window
// follows) is core/tray_actions.hpp; everything here runs on the windows' thread.
//
//   parse_tray_menu_id("theme-b");               // MenuTheme{"b"}
//   tray_status_line(lang, tray_status_summary(hub));
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host_role/host_role.hpp"
#include "corvane/i18n/lang.hpp"
#include "corvane/i18n/message.hpp"
#include "corvane/settings/window_state.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "corvane/tray/tray_status.hpp"

namespace corvane::tray {

using host_role::HostRole;
using settings::Theme;

// ---- the host's status ----

// "Corvane · " and the line, kept to the 128 UTF-16 units a tray tooltip holds.
std::string tray_tooltip(std::string_view status_line);

// ---- the picture ----

struct TrayPicture {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The application's mark (panel/app_icon.hpp), 32×32 when `large`, else 16×16.
TrayPicture tray_base_picture(bool large);

// The status dot in the bottom-right corner: radius s/4 (s the shorter side) with a dark ring
// of max(s/16, 1) around a green (kind 1) or amber (kind 2) dot; kind 0, or a buffer whose
// length is not width·height·4, stays as it is.
void badge_tray_icon(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                     std::uint8_t kind);

// ---- the menu ----

inline constexpr std::array<std::string_view, 3> kThemeLabels = {"A - Dark Arena", "B - Studio",
                                                                 "C - Console"};
inline constexpr std::array<Theme, 3> kThemes = {Theme::a, Theme::b, Theme::c};
inline constexpr std::array<HostRole, 3> kAccessRoles = {HostRole::off, HostRole::app,
                                                         HostRole::unattended};
// "off", "app", "unattended": the access items' ids follow "access-".
std::string_view access_word(HostRole role) noexcept;

// The menu's translated texts in one language (the theme labels are not translated).
struct TrayMenuTexts {
  std::string show;
  std::string access;
  std::string theme;
  std::string quit;
  std::array<std::string, 3> access_items;  // by kAccessRoles
  bool operator==(const TrayMenuTexts&) const = default;
};
TrayMenuTexts tray_menu_texts(i18n::Lang lang);

// A menu id as the menu's events carry it.
struct MenuShow {};
struct MenuQuit {};
struct MenuTheme {
  std::string word;  // what follows "theme-", possibly empty
};
struct MenuAccess {
  std::string word;  // what follows "access-", possibly empty
};
struct MenuIgnored {};
using TrayMenuAction = std::variant<MenuShow, MenuQuit, MenuTheme, MenuAccess, MenuIgnored>;
TrayMenuAction parse_tray_menu_id(std::string_view id);

// The clients a quit disconnects: those of the app-mode host only, the larger of its tracker's
// count and its latest view's while it is starting, running or restarting (`view_clients`
// none otherwise).
std::uint64_t quit_client_count(std::optional<std::uint64_t> view_clients, std::uint32_t tracked);

// ---- the shell's side ----

// The tray item of the shell. Calls come on the windows' thread.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual void set_status_text(const std::string& line) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  virtual void set_picture(const TrayPicture& picture) = 0;
  virtual void set_texts(const TrayMenuTexts& texts) = 0;
  // Exactly the item of `theme` checked; none of the access items without a role.
  virtual void set_theme_marks(Theme theme) = 0;
  virtual void set_access_marks(std::optional<HostRole> role) = 0;
  // Whether the primary monitor's scale factor is above 1.
  virtual bool large_picture() const = 0;
  // The quit question (Yes/No, No the default); true only for Yes.
  virtual bool confirm_quit(const std::string& text) = 0;
};

// The registered state of the tray's menu.
struct TrayMenu {
  std::shared_ptr<TrayPort> port;
};

// The picture of the tray: the base picture of the port's scale, badged for `kind`.
TrayPicture tray_icon_image(const TrayPort& port, std::uint8_t kind);

// The theme's base colour 0xRRGGBB: a #16191E, b #FFFFFF, c #171A20.
std::uint32_t theme_base_colour(Theme theme) noexcept;
inline bool theme_is_light(Theme theme) noexcept {
  return theme == Theme::b;
}

}  // namespace corvane::tray
