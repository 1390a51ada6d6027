#pragma once
// The outputs of an X screen as RandR describes them (connectors, the CRTCs that drive them,
// their modes and the monitor's EDID), and the change of one output's mode: what the host's
// display-mode operations need of the X server.
//
//   auto outs = x11::list_outputs(conn, x11::OutputDetail::full);
//   auto it = std::ranges::find(*outs, "DP-1", &x11::OutputState::name);
//   x11::set_output_mode(conn, "DP-1", it->modes[2].id);  // checked first, then applied
//
// A mode change is dynamic: it lasts until the server ends or the next change. It is checked
// before anything is touched (the output drives a CRTC, the mode is one of the output's, and
// the screen that holds every CRTC afterwards stays within the server's maximum); then, under a
// server grab, the screen grows when the new mode needs more room, the CRTC takes the mode at
// its position and rotation, and the screen shrinks to the CRTCs when they need less.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

struct OutputMode {
  std::uint32_t id = 0;  // the server's mode id
  std::string name;
  std::uint32_t width = 0, height = 0;
  std::uint32_t refresh_mhz = 0;  // from the pixel clock and the frame's totals, rounded
  bool interlaced = false;
  bool doublescan = false;
  bool operator==(const OutputMode&) const = default;
};

struct OutputCrtc {
  Rect rect;  // on the screen (width and height swapped by a quarter turn)
  std::uint32_t mode_id = 0;
  std::uint16_t rotation_degrees = 0;
  bool operator==(const OutputCrtc&) const = default;
};

struct OutputState {
  std::string name;  // the connector's name ("DP-1", "HDMI-A-0", "DUMMY0")
  bool connected = false;
  bool primary = false;
  std::optional<OutputCrtc> crtc;     // none when the output is off
  std::optional<OutputMode> current;  // the mode the CRTC shows
  // Full detail only: the output's modes in the server's order, and the index of the first
  // mode the monitor prefers.
  std::vector<OutputMode> modes;
  std::optional<std::size_t> preferred;
  std::vector<std::uint8_t> edid;  // the monitor's EDID block; empty when it has none
  std::uint32_t width_mm = 0, height_mm = 0;
};

enum class OutputDetail : std::uint8_t { light, full };

// Every output of the screen in the server's order (connected or not). Needs RandR 1.2.
std::expected<std::vector<OutputState>, X11Error> list_outputs(Connection& conn,
                                                               OutputDetail detail);

struct ScreenSize {
  std::uint32_t width = 0, height = 0;
  std::uint32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};
std::expected<ScreenSize, X11Error> screen_size(Connection& conn);

// Sets the mode `mode_id` on the output, as described above. InvalidArgument, with nothing
// changed, when the output is unknown or off, the mode is not the output's, or the screen would
// exceed its maximum; Protocol when the server refuses the configuration.
std::expected<void, X11Error> set_output_mode(Connection& conn, std::string_view output,
                                              std::uint32_t mode_id);

// The "Xft.dpi" value of the server's resource database (what desktops set as their scale),
// read afresh from the root window; none when it is absent or not a positive number.
std::optional<double> resource_dpi(Connection& conn);

// The monitor's name from an EDID block (its display-name descriptor), and its identity:
// the three-letter maker code, the product code and the serial number as
// "<maker><product as 4 hex digits>:<serial as 8 hex digits>". Empty for a block that is not
// a valid EDID.
std::string edid_monitor_name(const std::vector<std::uint8_t>& edid);
std::string edid_identity(const std::vector<std::uint8_t>& edid);

}  // namespace zv::platform::x11
