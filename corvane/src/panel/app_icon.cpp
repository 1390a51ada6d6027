#include "corvane/panel/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::panel {

namespace {

using Icon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct MarkPoint {
  double x;
  double y;
};

// The drawing's shapes in its 24-unit square (corvane.svg): the rounded square, the wave (a
// cubic curve stroked with round ends) and its two nodes.
constexpr double kUnits = 24.0;
constexpr double kSquareCentre = 12.0, kSquareHalf = 11.0, kCorner = 5.0;
constexpr MarkPoint kWave[4] = {{5.91, 15.77}, {8.66, 8.51}, {14.62, 18.82}, {18.09, 8.23}};
constexpr double kWaveHalfWidth = 1.2, kNodeRadius = 2.3;
constexpr std::uint8_t kGround[3] = {0xFF, 0x5C, 0x39};
constexpr int kWaveSegments = 64;

MarkPoint on_wave(double t) {
  const double u = 1.0 - t;
  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * kWave[0].x + b * kWave[1].x + c * kWave[2].x + d * kWave[3].x,
          a * kWave[0].y + b * kWave[1].y + c * kWave[2].y + d * kWave[3].y};
}

double segment_distance(MarkPoint p, MarkPoint a, MarkPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = dx * dx + dy * dy;
  const double t = len > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len, 0.0, 1.0) : 0;
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance to the rounded square's edge (negative inside).
double square_distance(MarkPoint p) {
  const double qx = std::abs(p.x - kSquareCentre) - (kSquareHalf - kCorner);
  const double qy = std::abs(p.y - kSquareCentre) - (kSquareHalf - kCorner);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
         kCorner;
}

// A shape's share of a pixel from its signed distance in pixels, smoothed over one pixel.
double coverage(double distance_px) {
  return std::clamp(0.5 - distance_px, 0.0, 1.0);
}

}  // namespace

std::vector<std::uint8_t> app_mark_rgba(int size) {
  if (size < 1) return {};
  std::array<MarkPoint, kWaveSegments + 1> wave{};
  for (int i = 0; i <= kWaveSegments; ++i)
    wave[i] = on_wave(static_cast<double>(i) / kWaveSegments);
  const double px_per_unit = size / kUnits;
  const auto n = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> rgba(n * n * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const MarkPoint p{(x + 0.5) / px_per_unit, (y + 0.5) / px_per_unit};
      const double ground = coverage(square_distance(p) * px_per_unit);
      if (ground <= 0.0) continue;
      double to_white = std::min(std::hypot(p.x - kWave[0].x, p.y - kWave[0].y),
                                 std::hypot(p.x - kWave[3].x, p.y - kWave[3].y)) -
                        kNodeRadius;
      for (int i = 0; i < kWaveSegments; ++i)
        to_white = std::min(to_white, segment_distance(p, wave[i], wave[i + 1]) - kWaveHalfWidth);
      const double white = coverage(to_white * px_per_unit);
      std::uint8_t* out =
          &rgba[(static_cast<std::size_t>(y) * n + static_cast<std::size_t>(x)) * 4];
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<std::uint8_t>(std::lround(kGround[c] + (255.0 - kGround[c]) * white));
      out[3] = static_cast<std::uint8_t>(std::lround(ground * 255.0));
    }
  }
  return rgba;
}

const Icon& app_icon_rgba() {
  static const Icon icon = [] {
    Icon px{};
    const auto drawn = app_mark_rgba(kIconSize);
    std::copy(drawn.begin(), drawn.end(), px.begin());
    return px;
  }();
  return icon;
}

}  // namespace corvane::panel
