#include "corvane/tray/tray_menu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/core/utf16_units.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/json_text.hpp"
#include "corvane/panel/app_icon.hpp"
#include "corvane/settings/store.hpp"

namespace corvane::tray {

namespace {

constexpr std::size_t kTooltipUnits = 128;

i18n::Lang lang_of(const Application& app) {
  return app.language_in_force ? app.language_in_force() : i18n::Lang::ru;
}

std::shared_ptr<TrayPort> port_of(const Application& app) {
  const auto menu = app.states.find<TrayMenu>();
  return menu ? menu->port : nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void show_main(Application& app) {
  if (app.shell) app.shell->show_main_window();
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

void badge_tray_icon(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                     std::uint8_t kind) {
  if (kind == 0) return;
  if (rgba.size() != std::size_t{w} * h * 4) return;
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

TrayMenuAction parse_tray_menu_id(std::string_view id) {
  if (id == "show") return MenuShow{};
  if (id == "quit") return MenuQuit{};
  if (starts_with(id, "theme-")) return MenuTheme{std::string(id.substr(6))};
  if (starts_with(id, "access-")) return MenuAccess{std::string(id.substr(7))};
  return MenuIgnored{};
}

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

void refresh_tray_checks(Application& app) {
  const auto port = port_of(app);
  if (!port) return;
  if (app.ui_state) port->set_theme_marks(app.ui_state().theme);
  port->set_access_marks(app.close_probes.host_role ? app.close_probes.host_role() : std::nullopt);
}

void refresh_tray(Application& app) {
  const auto hub = app.states.find<TrayHub>();
  if (!hub) return;
  if (const auto port = port_of(app)) {
    const TrayStatus summary = tray_status_summary(*hub);
    const std::string line = tray_status_line(lang_of(app), summary);
    const std::string tooltip = tray_tooltip(line);
    if (hub->take_changed_status(summary.kind, tooltip)) {
      port->set_status_text(line);
      port->set_tooltip(tooltip);
      port->set_picture(tray_icon_image(*port, summary.kind));
    }
  }
  show_queued_notices(*hub);
}

void relabel_tray_menu(Application& app) {
  const auto port = port_of(app);
  if (!port) return;
  port->set_texts(tray_menu_texts(lang_of(app)));
  refresh_tray(app);  // the line and tooltip in the new language differ from the applied ones
}

void broadcast_theme(Application& app, Theme theme) {
  if (app.shell) app.shell->apply_theme(theme);
  refresh_tray_checks(app);
  if (app.shell) app.shell->emit("theme-changed", json_quote(theme_letter(theme)));
}

void on_tray_menu_event(Application& app, std::string_view id) {
  const TrayMenuAction action = parse_tray_menu_id(id);
  if (std::holds_alternative<MenuShow>(action)) {
    show_main(app);
  } else if (std::holds_alternative<MenuQuit>(action)) {
    std::uint32_t tracked = 0;
    if (const auto hub = app.states.find<TrayHub>())
      tracked =
          hub->with_trackers([](const TrayTrackers& t) { return t.of(HostSource::app).count; });
    const std::uint64_t clients = quit_client_count(
        app.close_probes.app_host_clients ? app.close_probes.app_host_clients() : std::nullopt,
        tracked);
    if (clients > 0) {
      const auto port = port_of(app);
      const std::string text = i18n::render_message(
          i18n::UiMessage::key("host.role.quit_confirm", {{"clients", clients}}), lang_of(app));
      if (!port || !port->confirm_quit(text)) return;
    }
    if (app.shell) app.shell->exit_app(0);
  } else if (const auto* theme = std::get_if<MenuTheme>(&action)) {
    const auto state = app.states.find<settings::AppState>();
    const auto set = state ? settings::settings_set_theme(*state, theme->word)
                           : std::expected<Theme, i18n::UiMessage>(
                                 std::unexpected(i18n::UiMessage::key("err.unknown_theme")));
    if (set) {
      broadcast_theme(app, *set);
    } else {
      refresh_tray_checks(app);  // undoes the mark the click toggled
    }
  } else if (const auto* access = std::get_if<MenuAccess>(&action)) {
    refresh_tray_checks(app);  // the click toggled the item; the real mode decides
    show_main(app);
    if (app.shell) app.shell->emit("host-access-request", json_quote(access->word));
  }
}

}  // namespace corvane::tray
