#include "corvane/panel/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::panel {

namespace {

using Icon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// Coverage of a band of half-width `w` around distance `d` from a shape's edge line, smoothed
// over one pixel.
double band(double d, double w) {
  return std::clamp(w + 0.5 - std::abs(d), 0.0, 1.0);
}

Icon draw() {
  Icon px{};
  constexpr double c = kIconSize / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double fx = x + 0.5 - c, fy = y + 0.5 - c;
      const double r = std::hypot(fx, fy);
      // The ring, and the curve: a sine through the middle, inside the ring only.
      const double ring = band(r - 26.0, 3.5);
      const double curve_y = -8.0 * std::sin(fx / 9.0);
      const double curve = r < 22.0 ? band(fy - curve_y, 3.0) : 0.0;
      const double a = std::max(ring, curve);
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      p[0] = 0xFF;
      p[1] = 0x5C;
      p[2] = 0x39;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255.0));
    }
  }
  return px;
}

}  // namespace

const Icon& app_icon_rgba() {
  static const Icon icon = draw();
  return icon;
}

}  // namespace corvane::panel
