/*
 * Draws the application mark at five sizes and gives the pixbufs to GTK, as the icons of one
 * window or as the default for windows without their own.
 */
#include "shell/app_icons.hpp"

#include <array>

#include "corvane/panel/app_icon.hpp"

namespace corvane::shell {

namespace {

// A new list of new pixbufs: the caller frees it with g_list_free_full(list, g_object_unref).
GList* icon_list() {
  constexpr std::array<int, 5> kSizes = {16, 24, 32, 48, 64};
  GList* list = nullptr;
  for (const int size : kSizes) {
    const auto rgba = panel::app_mark_rgba(size);
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // Four bytes a pixel and no padding, so a row at size 16 takes 64 bytes. The pixbuf holds its
    // own reference to the bytes, and ours can go.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    if (pixbuf) list = g_list_append(list, pixbuf);
  }
  return list;
}

}  // namespace

void apply_app_icons(GtkWindow* window) {
  GList* list = icon_list();
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

void set_default_app_icons() {
  GList* list = icon_list();
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace corvane::shell
