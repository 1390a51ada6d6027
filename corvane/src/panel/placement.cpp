#include "corvane/panel/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::panel {

namespace {

using I32 = std::numeric_limits<std::int32_t>;
using U32 = std::numeric_limits<std::uint32_t>;

}  // namespace

std::int32_t round_i32(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(I32::min())) return I32::min();
  if (r >= static_cast<double>(I32::max())) return I32::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_u32(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(U32::max())) return U32::max();
  return static_cast<std::uint32_t>(r);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, I32::min(), I32::max()));
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = std::int64_t{a} - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, I32::min(), I32::max()));
}

std::optional<PanelGeometry> panel_geometry(const std::optional<ViewerWindow>& report,
                                            std::span<const DisplayScale> displays, double extent,
                                            bool compact_bar) {
  if (!report || !report->monitor) return std::nullopt;
  const auto& monitor = *report->monitor;
  const bool windowed =
      report->rect && report->mode == zv::client_shell::ViewerWindowMode::Windowed;
  const auto& region = windowed ? *report->rect : monitor;
  double scale = 1.0;
  for (const auto& d : displays) {
    if (d.x == monitor.x && d.y == monitor.y) {
      scale = d.scale;
      break;
    }
  }
  const double bar = compact_bar ? kCompactBarHeight : kBarHeight;
  const double logical_width = std::min(static_cast<double>(region.width) / scale, kMaxPanelWidth);
  const double physical_width = logical_width * scale;
  PanelGeometry g;
  // The region's corner is added in plain 32-bit arithmetic (wrapping, as the report's own
  // numbers do).
  g.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(region.x) +
                                  static_cast<std::uint32_t>(round_i32(
                                      (static_cast<double>(region.width) - physical_width) * 0.5)));
  g.y_shown = static_cast<std::int32_t>(static_cast<std::uint32_t>(region.y) +
                                        static_cast<std::uint32_t>(round_i32(kPanelGap * scale)));
  g.width = round_u32(physical_width);
  g.height = round_u32((extent + bar) * scale);
  g.top = region.y;
  return g;
}

std::int32_t hidden_y(const PanelGeometry& g) noexcept {
  const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(g.height, I32::max()));
  return saturating_sub(g.top, h);
}

double panel_extent_value(double height) noexcept {
  if (!std::isfinite(height)) return 0;
  return std::ceil(std::clamp(height, 0.0, kMaxExtent));
}

bool panel_eligible(const std::optional<ViewerWindow>& report) noexcept {
  return report && report->state != zv::client_shell::ViewerWindowState::Minimized;
}

bool panel_wanted(bool enabled, bool ready, bool want_visible, bool eligible) noexcept {
  return enabled && ready && want_visible && eligible;
}

double slide_ease(bool in, double t) noexcept {
  t = std::clamp(t, 0.0, 1.0);
  if (in) {
    const double u = 1.0 - t;
    return 1.0 - u * u * u;
  }
  return t * t * t;
}

SlideFrame slide_frame(std::int32_t start, std::int32_t end, bool in, double elapsed_s) noexcept {
  const double p = elapsed_s / kSlideSeconds;
  const double t = std::min(p, 1.0);
  const double eased = slide_ease(in, t);
  const double y = static_cast<double>(start) + eased * (static_cast<double>(end) - start);
  return {round_i32(y), p >= 1.0};
}

Point drag_position(Point window_start, Point pointer_start, double pointer_x,
                    double pointer_y) noexcept {
  const Point pointer{round_i32(pointer_x), round_i32(pointer_y)};
  return {saturating_add(window_start.x, saturating_sub(pointer.x, pointer_start.x)),
          saturating_add(window_start.y, saturating_sub(pointer.y, pointer_start.y))};
}

}  // namespace corvane::panel
