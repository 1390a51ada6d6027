#include "shell/gtk_tray.hpp"

#include <glib/gstdio.h>

#include <cstring>

#include "corvane/core/tray_actions.hpp"
#include "corvane/shell/dialogs.hpp"
#include "zv/app/log.hpp"

namespace corvane::shell {

namespace {

namespace log = zv::app::log;

constexpr const char* kIdKey = "corvane-menu-id";

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  static_cast<GtkTray*>(data)->activated(GTK_WIDGET(item));
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<GtkTray*>(data)->area_appeared();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<GtkTray*>(data)->area_vanished();
}

}  // namespace

std::shared_ptr<GtkTray> GtkTray::create(Application& app, i18n::Lang lang, Theme theme,
                                         AreaListener on_area) {
  std::shared_ptr<GtkTray> tray(new GtkTray(app));
  tray->on_area_ = std::move(on_area);
  const tray::TrayMenuTexts texts = tray::tray_menu_texts(lang);
  tray->menu_ = gtk_menu_new();
  if (!tray->menu_) return nullptr;
  g_object_ref_sink(tray->menu_);
  // `show` first: a panel that opens the menu on a left click offers the window on top. Then,
  // before any host has reported, the idle line.
  tray->show_ = tray->add_item(tray->menu_, texts.show, "show", false);
  tray->status_ =
      tray->add_item(tray->menu_, tray::tray_status_line(lang, {}), "host-status", false);
  gtk_widget_set_sensitive(tray->status_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());

  tray->access_ = gtk_menu_item_new_with_label(texts.access.c_str());
  GtkWidget* access_menu = gtk_menu_new();
  for (std::size_t i = 0; i < tray::kAccessRoles.size(); ++i) {
    const std::string id = "access-" + std::string(tray::access_word(tray::kAccessRoles[i]));
    GtkWidget* item = tray->add_item(access_menu, texts.access_items[i], id.c_str(), true);
    tray->access_items_[i] = {
        item, g_signal_handler_find(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, tray.get())};
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(tray->access_), access_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), tray->access_);

  tray->theme_ = gtk_menu_item_new_with_label(texts.theme.c_str());
  GtkWidget* theme_menu = gtk_menu_new();
  for (std::size_t i = 0; i < tray::kThemes.size(); ++i) {
    const std::string id = "theme-" + std::string(theme_letter(tray::kThemes[i]));
    GtkWidget* item =
        tray->add_item(theme_menu, std::string(tray::kThemeLabels[i]), id.c_str(), true);
    tray->theme_items_[i] = {
        item, g_signal_handler_find(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, tray.get())};
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(tray->theme_), theme_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), tray->theme_);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());
  tray->quit_ = tray->add_item(tray->menu_, texts.quit, "quit", false);
  tray->set_theme_marks(theme);
  tray->set_access_marks(std::nullopt);
  gtk_widget_show_all(tray->menu_);

  tray->picture_dir_ = std::string(g_get_user_runtime_dir()) + "/corvane";
  g_mkdir_with_parents(tray->picture_dir_.c_str(), 0700);
  // The notification area of a Linux desktop lives on the session bus: without one there is
  // none to show the item in. The indicator library's own stand-in for a missing area fails,
  // so the item waits for the area instead.
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (!bus) {
    ZV_WARN("corvane_lib", "значок трея не показан: нет сеансовой шины D-Bus",
            log::text("error", bus_error && bus_error->message ? bus_error->message : ""));
    if (bus_error) g_error_free(bus_error);
    if (tray->on_area_) tray->on_area_(false);
    return tray;
  }
  // A bus that goes away takes the area with it (the watch says so), not the application.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  tray->watch_ =
      g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, tray.get(), nullptr);
  g_object_unref(bus);
  return tray;
}

void GtkTray::area_appeared() {
  if (on_area_) on_area_(true);
  if (indicator_) return;  // made before: it follows the area itself
  make_indicator();
}

void GtkTray::area_vanished() {
  if (on_area_) on_area_(false);
}

void GtkTray::make_indicator() {
  indicator_ = app_indicator_new("main", "corvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) {
    ZV_WARN("corvane_lib", "значок трея не создан");
    return;
  }
  app_indicator_set_icon_theme_path(indicator_, picture_dir_.c_str());
  if (!icon_name_.empty()) app_indicator_set_icon_full(indicator_, icon_name_.c_str(), "Corvane");
  if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, show_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  ZV_INFO("corvane_lib", "значок трея показан");
}

GtkTray::~GtkTray() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

GtkWidget* GtkTray::add_item(GtkWidget* menu, const std::string& label, const char* id,
                             bool check) {
  GtkWidget* item = check ? gtk_check_menu_item_new_with_label(label.c_str())
                          : gtk_menu_item_new_with_label(label.c_str());
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void GtkTray::activated(GtkWidget* item) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (!id) return;
  tray::on_tray_menu_event(app_, id);
}

void GtkTray::set_check(const Check& c, bool on) {
  // A check item toggles itself and reports it as a click: not while the marks are set.
  g_signal_handler_block(c.item, c.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(c.item), on ? TRUE : FALSE);
  g_signal_handler_unblock(c.item, c.handler);
}

void GtkTray::set_status_text(const std::string& line) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_), line.c_str());
}

void GtkTray::set_tooltip(const std::string& tooltip) {
  title_ = tooltip;
  if (indicator_) app_indicator_set_title(indicator_, tooltip.c_str());
}

void GtkTray::set_picture(const tray::TrayPicture& picture) {
  // One file per size and badge: the item reloads a picture only under a new name.
  const std::string name =
      "corvane-tray-" + std::to_string(picture.width) + "-" +
      std::to_string(std::hash<std::string_view>{}(std::string_view(
                         reinterpret_cast<const char*>(picture.rgba.data()), picture.rgba.size())) %
                     1000000007u);
  const std::string path = picture_dir_ + "/" + name + ".png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
      static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    ZV_WARN("corvane_lib", "значок трея не записан",
            log::text("error", error && error->message ? error->message : ""));
    if (error) g_error_free(error);
    return;
  }
  icon_name_ = name;
  if (indicator_) app_indicator_set_icon_full(indicator_, name.c_str(), "Corvane");
}

void GtkTray::set_texts(const tray::TrayMenuTexts& texts) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(show_), texts.show.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(access_), texts.access.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(theme_), texts.theme.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(quit_), texts.quit.c_str());
  for (std::size_t i = 0; i < access_items_.size(); ++i)
    gtk_menu_item_set_label(GTK_MENU_ITEM(access_items_[i].item), texts.access_items[i].c_str());
}

void GtkTray::set_theme_marks(Theme theme) {
  for (std::size_t i = 0; i < theme_items_.size(); ++i)
    set_check(theme_items_[i], tray::kThemes[i] == theme);
}

void GtkTray::set_access_marks(std::optional<HostRole> role) {
  for (std::size_t i = 0; i < access_items_.size(); ++i)
    set_check(access_items_[i], role && tray::kAccessRoles[i] == *role);
}

bool GtkTray::large_picture() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  return monitor && gdk_monitor_get_scale_factor(monitor) > 1;
}

bool GtkTray::confirm_quit(const std::string& text) {
  return ask_yes_no(text, "Corvane");
}

}  // namespace corvane::shell
