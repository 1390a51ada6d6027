#include "corvane/core/tray_actions.hpp"

#include <string>
#include <variant>

#include "corvane/i18n/i18n.hpp"
#include "corvane/settings/store.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "zv/text/json.hpp"

namespace corvane::tray {

namespace {

i18n::Lang lang_of(const Application& app) {
  return app.language_in_force ? app.language_in_force() : i18n::Lang::ru;
}

std::shared_ptr<TrayPort> port_of(const Application& app) {
  const auto menu = app.states.find<TrayMenu>();
  return menu ? menu->port : nullptr;
}

void show_main(Application& app) {
  if (app.shell) app.shell->show_main_window();
}

}  // namespace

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
  if (app.shell) app.shell->emit("theme-changed", zv::text::json_quote(theme_letter(theme)));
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
    if (app.shell) app.shell->emit("host-access-request", zv::text::json_quote(access->word));
  }
}

}  // namespace corvane::tray
