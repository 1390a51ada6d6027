#pragma once
// Where absolute pointer moves land: the display the viewer sees (its desktop origin, size
// and rotation), the virtual screen that spans every display, and the packed word in which
// the encode loop publishes a display-mode change.
#include <cstdint>

namespace zv::input {

// The display that absolute moves address.
struct InjectionGeometry {
  std::int32_t origin_x = 0;  // desktop coordinates of the display's top-left corner
  std::int32_t origin_y = 0;
  std::uint32_t width = 1;  // pixels
  std::uint32_t height = 1;
  std::uint16_t rotation = 0;  // degrees: 0, 90, 180 or 270
  bool operator==(const InjectionGeometry&) const = default;
};

// The rectangle that spans every display; the sender's absolute coordinates 0 to 65535 span
// it. Width and height are at least 1.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  bool operator==(const VirtualScreen&) const = default;
};

// A rectangle read from the system: a width or height below 2 becomes 1.
VirtualScreen virtual_screen_from_metrics(std::int32_t left, std::int32_t top, std::int32_t width,
                                          std::int32_t height) noexcept;

struct NormalisedPoint {
  std::uint32_t nx = 0;
  std::uint32_t ny = 0;
  bool operator==(const NormalisedPoint&) const = default;
};

// An absolute move (16.16 fractions of the display) as sender coordinates over the virtual
// screen: the pixel on the rotated display (nearest, clamped to the display), moved by the
// origin, then scaled so that the virtual screen's first pixel is 0 and its last 65535.
NormalisedPoint normalise_absolute(std::int32_t x_norm, std::int32_t y_norm,
                                   const InjectionGeometry& geometry,
                                   const VirtualScreen& screen) noexcept;

// Display-mode word: bit 63 set when valid; width in bits 32 to 61; height in bits 2 to 31;
// rotation code (rotation = code · 90°) in bits 0 and 1.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t rotation = 0;  // degrees
  bool operator==(const DisplayMode&) const = default;
};
inline constexpr std::uint64_t kDisplayModeValid = std::uint64_t{1} << 63;
// Width and height become at least 1 and are cut to 30 bits; rotations other than 90, 180
// and 270 count as 0.
std::uint64_t pack_display_mode(const DisplayMode& mode) noexcept;
DisplayMode unpack_display_mode(std::uint64_t word) noexcept;

// The origin cell: x in the upper 32 bits, y in the lower 32 bits.
inline std::uint64_t pack_origin(std::int32_t x, std::int32_t y) noexcept {
  return (std::uint64_t{static_cast<std::uint32_t>(x)} << 32) | static_cast<std::uint32_t>(y);
}
inline std::int32_t origin_x_of(std::uint64_t cell) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(cell >> 32));
}
inline std::int32_t origin_y_of(std::uint64_t cell) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(cell));
}

}  // namespace zv::input
