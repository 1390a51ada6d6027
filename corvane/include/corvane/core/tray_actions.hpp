#pragma once
// What the application does with its tray item (tray/tray_menu.hpp), on the windows' thread: the
// marks, the status line, tooltip and picture after a host status or event (page_events.hpp),
// the menu's texts in the language in force, the menu's events and the theme every window
// follows.
//
//   on_tray_menu_event(app, "theme-b");   // the settings, then broadcast_theme
//   refresh_tray(app);                    // after a host status or event
#include <string_view>

#include "corvane/core/application.hpp"
#include "corvane/tray/tray_menu.hpp"

namespace corvane::tray {

// The marks: the theme of the settings, the access mode of the host role (none while unknown).
void refresh_tray_checks(Application& app);
// Status line, tooltip and picture when (kind, tooltip) changed since the last applied pair;
// then the queued notices, whether or not anything changed.
void refresh_tray(Application& app);
// The menu's texts in the language in force, then refresh_tray.
void relabel_tray_menu(Application& app);
// Every window but the panel takes the theme's background and native theme, the marks follow,
// then "theme-changed" goes to every window.
void broadcast_theme(Application& app, Theme theme);
void on_tray_menu_event(Application& app, std::string_view id);

}  // namespace corvane::tray
