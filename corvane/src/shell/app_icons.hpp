#pragma once
// The application's mark as the toolkit's window icons, in the sizes a window manager picks
// from (16 to 64 pixels), drawn by corvane::panel::app_mark_rgba.
#include <gtk/gtk.h>

namespace corvane::shell {

// Gives `window` the icons.
void apply_app_icons(GtkWindow* window);
// Makes them every window's icon in this process that sets none (the helper's dialogs).
void set_default_app_icons();

}  // namespace corvane::shell
