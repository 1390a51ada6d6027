#pragma once
// The elevated helper's own windows in GTK: the PIN window, the settings confirmation and the
// error box. The toolkit starts with the first one shown, on the invoking session's display
// (DISPLAY, XAUTHORITY); without a display the PIN is none, the confirmation a refusal and the
// error goes to the standard error stream only.
#include "corvane/host_admin/service_actions.hpp"

namespace corvane::shell {

class GtkAdminDialogs final : public host_admin::AdminDialogs {
 public:
  std::optional<zv::control::WipedString> ask_pin(std::string_view title) override;
  bool confirm_settings(std::string_view title,
                        const std::vector<host_admin::SettingChange>& changes,
                        std::string_view warnings) override;
  void show_error(std::string_view text) override;

 private:
  bool toolkit();
  int started_ = -1;  // -1 not tried, 0 no display, 1 running
};

}  // namespace corvane::shell
