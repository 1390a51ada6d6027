#pragma once
// The outputs (monitors) of the desktop that capture can duplicate, and the binding of a
// thread to the input desktop.
//
// Outputs are the RandR monitors of the session's X display, in the server's order; each gets
// the next ordinal from 0 (255 for the 256th and every later one). A screen whose server lists
// no monitors is one output covering the whole root window.
//
// The input desktop is the X display of the session; there is no separate secure desktop on
// this platform, so binding always yields the desktop "Default".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/capture/capture_error.hpp"
#include "zv/capture/events.hpp"

namespace zv::capture {

struct OutputInfo {
  std::string device_name;   // the monitor's name
  std::string adapter_name;  // the X server that drives it: display name and vendor
  std::int32_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
  Rotation rotation = Rotation::None;
  std::uint8_t index = 0;
  std::uint32_t refresh_mhz = 0;  // of the mode that shows it (0 when unknown)
};

struct OutputList {
  std::vector<OutputInfo> outputs;
  std::optional<OutputInfo> selected;
};

// Lists the outputs of the X display `x_display` ("" = $DISPLAY); with `select`, also picks
// the one with ordinal `display`.
std::expected<OutputList, CaptureError> enumerate_outputs(std::string_view x_display, bool select,
                                                          std::uint8_t display);
std::expected<std::vector<OutputInfo>, CaptureError> build_output_mapping(
    std::string_view x_display = {});
// The output with this ordinal; DisplayNotFound (with the number of outputs) when none has it.
std::expected<OutputInfo, CaptureError> select_output(std::string_view x_display,
                                                      std::uint8_t display);

struct DesktopBinding {
  std::string name;
  bool switched = false;  // the name differs from the one the thread was bound to before
};

// Binds the calling thread to the input desktop. Binding for input again on an unchanged
// desktop keeps the binding; any other binding rebinds.
std::expected<DesktopBinding, CaptureError> bind_thread_to_input_desktop(bool for_input);

// "winlogon" in any letter case.
bool is_winlogon_desktop(std::string_view name);

}  // namespace zv::capture
