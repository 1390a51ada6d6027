#pragma once
// What the viewer should see of every display capture can duplicate: the capture's outputs
// (which displays exist, in which order, with their ordinals) joined with the RandR outputs
// of the X server (the connector's monitor, refresh, modes and preferred mode).
//
// A display's identity (`key`) is its connector's name followed by the monitor's EDID
// identity ("DP-1#DEL40A3:0001B2C3") when the connector has a monitor with an EDID, else the
// output's name, so that its number in the display table follows the monitor on that
// connector. A connected output without an EDID is a software display (a dummy or virtual
// output, a virtual X server).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_mode/mode_types.hpp"

namespace zv::host::display {

struct HostDisplay {
  std::string key;
  std::string gdi;                // the output's name as capture knows it
  std::string name;               // the monitor's name; may be empty
  std::vector<ListedMode> modes;  // full enumeration only
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
  std::optional<ModeSpec> registry_mode;  // full enumeration only: the mode the monitor prefers
  std::uint32_t refresh_mhz = 0;
  std::uint32_t rotation = 0;  // degrees
  float scale = 1.0f;
  std::optional<std::uint8_t> dxgi;  // the capture's output ordinal
  bool hdr = false;
  bool virtual_display = false;
  bool operator==(const HostDisplay&) const = default;
};

// One display per capture output, in the capture's order; the error text of the output
// enumeration when that fails. A light enumeration leaves out the modes and the preferred
// mode. RandR outputs that cannot be read leave every display without a match (key = its
// name, no monitor name, refresh 0, not virtual).
std::expected<std::vector<HostDisplay>, std::string> enumerate_displays(std::string_view x_display,
                                                                        bool full);

// Whether two names are equal, ASCII letters compared without case.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace zv::host::display
