#pragma once
// The tray item on a Linux desktop: an AyatanaAppIndicator (a StatusNotifierItem with its menu
// over dbusmenu). Such an item answers no activation of its own: the menu's `show` item is the
// item's secondary activation, and, for the panels that open the menu on a left click, the
// menu's first item. The picture goes as a PNG file in $XDG_RUNTIME_DIR/corvane, set by its
// name; the tooltip is the item's title. The item is made once the desktop's notification area
// (org.kde.StatusNotifierWatcher) is on the session bus, also when it comes after the
// application (a panel that starts later at sign-in); the menu exists from the start. Whether
// there is an area at all, and when it comes or goes, is told to the area listener (a desktop
// without one has no way back to a hidden window).
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "corvane/core/application.hpp"
#include "corvane/tray/tray_menu.hpp"

namespace corvane::shell {

class GtkTray final : public tray::TrayPort {
 public:
  // Told on the windows' thread whether the desktop has a notification area: once it is
  // known, and at each change.
  using AreaListener = std::function<void(bool available)>;
  // The menu in the language in force, the theme item of `theme` checked, no access item.
  // None when an item, the menu or the indicator cannot be made.
  static std::shared_ptr<GtkTray> create(Application& app, i18n::Lang lang, Theme theme,
                                         AreaListener on_area);
  ~GtkTray() override;

  void set_status_text(const std::string& line) override;
  void set_tooltip(const std::string& tooltip) override;
  void set_picture(const tray::TrayPicture& picture) override;
  void set_texts(const tray::TrayMenuTexts& texts) override;
  void set_theme_marks(Theme theme) override;
  void set_access_marks(std::optional<HostRole> role) override;
  bool large_picture() const override;
  bool confirm_quit(const std::string& text) override;

  // Internal, for the item's signal and the bus watch.
  void activated(GtkWidget* item);
  void area_appeared();
  void area_vanished();

 private:
  struct Check {
    GtkWidget* item = nullptr;
    gulong handler = 0;
  };
  explicit GtkTray(Application& app) : app_(app) {}
  GtkWidget* add_item(GtkWidget* menu, const std::string& label, const char* id, bool check);
  static void set_check(const Check& c, bool on);
  void make_indicator();

  Application& app_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* access_ = nullptr;
  GtkWidget* theme_ = nullptr;
  GtkWidget* quit_ = nullptr;
  std::array<Check, 3> access_items_{};
  std::array<Check, 3> theme_items_{};
  std::string picture_dir_;
  guint watch_ = 0;
  AreaListener on_area_;
  // What the item shows, kept for an item made once a notification area appears.
  std::string title_;
  std::string icon_name_;
};

}  // namespace corvane::shell
