#pragma once
// The elevated helper's own windows in GTK: the PIN window, the settings confirmation and the
// error box. The toolkit starts with the first one shown, on the invoking session's display
// (DISPLAY, XAUTHORITY), every window with the application's icon. Without a display the helper
// asks nothing (`unavailable` says why) and an error goes to the standard error stream only, as
// the one line that the application shows in its own window.
#include "corvane/host_admin/service_actions.hpp"

namespace corvane::shell {

class GtkAdminDialogs final : public host_admin::AdminDialogs {
 public:
  std::optional<zv::control::WipedString> ask_pin(std::string_view title) override;
  bool confirm_settings(std::string_view title,
                        const std::vector<host_admin::SettingChange>& changes,
                        std::string_view warnings) override;
  void show_error(std::string_view text) override;
  std::optional<std::string> unavailable() override;

 private:
  bool toolkit();
  int started_ = -1;  // -1 not tried, 0 no display, 1 running
};

}  // namespace corvane::shell
