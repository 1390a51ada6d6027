#include <algorithm>
#include <cmath>
#include <limits>

#include "zv/input/geometry.hpp"

namespace zv::input {

VirtualScreen virtual_screen_from_metrics(std::int32_t left, std::int32_t top, std::int32_t width,
                                          std::int32_t height) noexcept {
  return {left, top, width < 2 ? 1 : width, height < 2 ? 1 : height};
}

namespace {

// Nearest integer (halves away from zero), clamped to 0 … extent − 1; not a number gives 0.
std::int32_t place(double v, std::uint32_t extent) {
  if (std::isnan(v)) return 0;
  const double last = extent == 0 ? 0.0 : static_cast<double>(extent - 1);
  const double r = std::clamp(std::round(v), 0.0, last);
  return static_cast<std::int32_t>(
      std::min(r, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t scale(std::int64_t offset, std::int32_t size) {
  const std::int64_t span = std::max<std::int64_t>(std::int64_t{size} - 1, 1);
  const std::int64_t c = std::clamp<std::int64_t>(offset, 0, span);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * 65535u /
                                    static_cast<std::uint64_t>(span));
}

}  // namespace

NormalisedPoint normalise_absolute(std::int32_t x_norm, std::int32_t y_norm,
                                   const InjectionGeometry& g, const VirtualScreen& s) noexcept {
  const double fx = static_cast<double>(x_norm) / 65536.0;
  const double fy = static_cast<double>(y_norm) / 65536.0;
  const double w = g.width;
  const double h = g.height;
  std::int32_t x = 0;
  std::int32_t y = 0;
  switch (g.rotation) {
    case 90:
      x = place(h - fy * h, g.height);
      y = place(fx * w, g.width);
      break;
    case 180:
      x = place(w - fx * w, g.width);
      y = place(h - fy * h, g.height);
      break;
    case 270:
      x = place(fy * h, g.height);
      y = place(w - fx * w, g.width);
      break;
    default:
      x = place(fx * w, g.width);
      y = place(fy * h, g.height);
      break;
  }
  const std::int64_t dx = std::int64_t{g.origin_x} + x;
  const std::int64_t dy = std::int64_t{g.origin_y} + y;
  return {scale(dx - s.left, s.width), scale(dy - s.top, s.height)};
}

std::uint64_t pack_display_mode(const DisplayMode& m) noexcept {
  constexpr std::uint32_t k30 = (1u << 30) - 1;
  const std::uint64_t w = std::clamp<std::uint32_t>(m.width, 1, k30);
  const std::uint64_t h = std::clamp<std::uint32_t>(m.height, 1, k30);
  std::uint64_t code = 0;
  if (m.rotation == 90) code = 1;
  if (m.rotation == 180) code = 2;
  if (m.rotation == 270) code = 3;
  return kDisplayModeValid | (w << 32) | (h << 2) | code;
}

DisplayMode unpack_display_mode(std::uint64_t word) noexcept {
  constexpr std::uint64_t k30 = (std::uint64_t{1} << 30) - 1;
  return {static_cast<std::uint32_t>((word >> 32) & k30),
          static_cast<std::uint32_t>((word >> 2) & k30),
          static_cast<std::uint16_t>((word & 3) * 90)};
}

}  // namespace zv::input
