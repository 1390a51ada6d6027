/*
 * Builds what the tray icon shows and turns its menu choices into actions. The picture is made in
 * two steps: the application's mark is fetched at one of two sizes, then a status dot is painted
 * into its pixels. Menu labels are looked up for a language, and a chosen id comes back as text
 * that is parsed into a typed action. The functions keep no state between calls.
 */
#include "corvane/tray/tray_menu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/utf16_units.hpp"
#include "corvane/panel/app_icon.hpp"
#include "corvane/settings/store.hpp"

namespace corvane::tray {

namespace {

// Counted in UTF-16 units, not in bytes or characters, so it has to be applied by the cutting
// function and not by a plain substr.
constexpr std::size_t kTooltipUnits = 128;

// substr stops at the end of s, so an s shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string tray_tooltip(std::string_view status_line) {
  return cut_to_utf16_units("Corvane \xC2\xB7 " + std::string(status_line), kTooltipUnits);
}

TrayPicture tray_base_picture(bool large) {
  // The application's mark, the same as the windows' icon.
  const std::uint32_t n = large ? 32 : 16;
  return TrayPicture{panel::app_mark_rgba(static_cast<int>(n)), n, n};
}

// Paints in place over RGBA pixels, four bytes each. A buffer whose size does not fit w and h is
// left as it was, since the pixel index below relies on that size.
void badge_tray_icon(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                     std::uint8_t kind) {
  if (kind == 0) return;
  if (rgba.size() != std::size_t{w} * h * 4) return;
  // For 16 by 16 this gives r = 4, t = 1, inner = 3 and a centre of 11.5 on both axes: the dot
  // covers pixels 8 to 15 and touches the bottom right corner.
  const std::uint32_t s = std::min(w, h);
  const std::uint32_t r = s / 4;
  const std::uint32_t t = std::max<std::uint32_t>(s / 16, 1);
  const float outer = static_cast<float>(r);
  const float inner = static_cast<float>(r) - static_cast<float>(t);
  const float cx = static_cast<float>(w) - static_cast<float>(r) - 0.5f;
  const float cy = static_cast<float>(h) - static_cast<float>(r) - 0.5f;
  const std::array<std::uint8_t, 3> dot = kind == 2 ? std::array<std::uint8_t, 3>{255, 176, 32}
                                                    : std::array<std::uint8_t, 3>{46, 194, 126};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float ddx = static_cast<float>(x) - cx;
      const float ddy = static_cast<float>(y) - cy;
      const float d = std::sqrt(ddx * ddx + ddy * ddy);
      std::uint8_t* px = &rgba[(std::size_t{y} * w + x) * 4];
      if (d <= inner) {
        px[0] = dot[0];
        px[1] = dot[1];
        px[2] = dot[2];
      } else if (d <= outer) {
        px[0] = px[1] = px[2] = 20;
      } else {
        continue;
      }
      // Reached for the dot and its dark rim alike, making both opaque even where the mark is
      // transparent; pixels outside were skipped above.
      px[3] = 255;
    }
  }
}

std::string_view access_word(HostRole role) noexcept {
  return host_role::role_word(role);
}

TrayMenuTexts tray_menu_texts(i18n::Lang lang) {
  TrayMenuTexts t;
  t.show = i18n::i18n_text(lang, "tray.menu.show");
  t.access = i18n::i18n_text(lang, "tray.menu.access");
  t.theme = i18n::i18n_text(lang, "tray.menu.theme");
  t.quit = i18n::i18n_text(lang, "tray.menu.quit");
  for (std::size_t i = 0; i < kAccessRoles.size(); ++i)
    t.access_items[i] =
        i18n::i18n_text(lang, "tray.access." + std::string(access_word(kAccessRoles[i])));
  return t;
}

// The text after the prefix is passed on unchecked: "theme-" alone yields a theme with an empty
// name, so the receiver has to judge it.
TrayMenuAction parse_tray_menu_id(std::string_view id) {
  if (id == "show") return MenuShow{};
  if (id == "quit") return MenuQuit{};
  if (starts_with(id, "theme-")) return MenuTheme{std::string(id.substr(6))};
  if (starts_with(id, "access-")) return MenuAccess{std::string(id.substr(7))};
  return MenuIgnored{};
}

// Without a view the count is 0 whatever is tracked; otherwise the larger number wins, so 1 in the
// view and 3 tracked give 3.
std::uint64_t quit_client_count(std::optional<std::uint64_t> view_clients, std::uint32_t tracked) {
  if (!view_clients) return 0;
  return std::max<std::uint64_t>(*view_clients, tracked);
}

TrayPicture tray_icon_image(const TrayPort& port, std::uint8_t kind) {
  TrayPicture p = tray_base_picture(port.large_picture());
  badge_tray_icon(p.rgba, p.width, p.height, kind);
  return p;
}

std::uint32_t theme_base_colour(Theme theme) noexcept {
  switch (theme) {
    case Theme::a:
      return 0x16191E;
    case Theme::b:
      return 0xFFFFFF;
    case Theme::c:
      return 0x171A20;
  }
  return 0x16191E;
}

}  // namespace corvane::tray
