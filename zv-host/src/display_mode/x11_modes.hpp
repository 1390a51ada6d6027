#pragma once
// The display-mode operations on the session's X server: displays are RandR outputs named as
// the server names them, modes are the outputs' modes (refresh in whole hertz from the mode's
// pixel clock, rounded down; bits per pixel those of the screen), and a change is tested (the
// mode is one of the output's and the screen can hold it) before it is applied. The change
// lasts until the server ends or the next change.
//
// The operations keep one X connection, opened on first use by the display-mode thread and
// opened again after it was lost.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "display_mode/display_mode_api.hpp"

namespace zv::platform::x11 {
class Connection;
}

namespace zv::host::display {

class X11DisplayModeApi final : public DisplayModeApi {
 public:
  // `x_display`: the session's X display ("" = $DISPLAY); `default_output`: the output index
  // used while capture follows no particular one.
  X11DisplayModeApi(std::string x_display, std::uint8_t default_output);
  ~X11DisplayModeApi() override;

  std::expected<std::string, DisplayModeError> target_device() override;
  std::expected<CurrentMode, DisplayModeError> current_mode(std::string_view device) override;
  std::expected<std::vector<ListedMode>, DisplayModeError> list_modes(
      std::string_view device) override;
  std::expected<void, DisplayModeError> set_mode(std::string_view device,
                                                 const ModeSpec& mode) override;
  std::optional<std::uint64_t> boot_unix_ms() override;
  std::optional<std::string> boot_id() override;

 private:
  struct Conn;
  std::expected<platform::x11::Connection*, DisplayModeError> connection();
  std::string x_display_;
  std::uint8_t default_output_;
  std::unique_ptr<Conn> conn_;
};

// Binds the display-mode thread to the input desktop; a failure is logged and the caller goes
// on with the thread's current desktop.
void display_mode_bind_input_desktop();

}  // namespace zv::host::display
