#pragma once
// Where the session panel goes and how it moves, as arithmetic on explicit inputs: the geometry
// against the viewer's latest window report, the page's extra height, the slide's easing and
// frame positions, the visibility decision and the drag's saturating sums. No window, no clock.
//
//   auto g = panel_geometry(report, displays, extent, /*compact_bar=*/theme == Theme::c);
//   if (g) window.move(g->x, shown ? g->y_shown : hidden_y(*g));
#include <cstdint>
#include <optional>
#include <span>

#include "zv/client_shell/protocol.hpp"

namespace corvane::panel {

using ViewerWindow = zv::client_shell::WindowEvent;

// In physical pixels of the desktop.
struct PanelGeometry {
  std::int32_t x = 0;
  std::int32_t y_shown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t top = 0;  // the top edge of the region the panel sits against
  friend bool operator==(const PanelGeometry&, const PanelGeometry&) = default;
};

// One display: its top-left corner in physical pixels and its scale factor.
struct DisplayScale {
  std::int32_t x = 0, y = 0;
  double scale = 1.0;
};

inline constexpr double kMaxPanelWidth = 1400;
inline constexpr double kPanelGap = 16;
inline constexpr double kBarHeight = 64;
inline constexpr double kCompactBarHeight = 40;  // theme c
inline constexpr double kMaxExtent = 320;

// Rounded to the nearest whole number, halves away from zero, saturated; not-a-number gives 0.
std::int32_t round_i32(double v) noexcept;
std::uint32_t round_u32(double v) noexcept;
std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept;
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) noexcept;

// None without a report or a monitor. The region is the window's rect in windowed mode, else
// the monitor; the scale is the first display whose corner is the monitor's, else 1.0.
std::optional<PanelGeometry> panel_geometry(const std::optional<ViewerWindow>& report,
                                            std::span<const DisplayScale> displays, double extent,
                                            bool compact_bar);
// Just above the region: top − height, the height limited to the signed range first.
std::int32_t hidden_y(const PanelGeometry& g) noexcept;

// The page's extra height: 0 when not finite, else limited to 0..320 and rounded up.
double panel_extent_value(double height) noexcept;

// A window report the panel may show over: one is there and it is not minimized.
bool panel_eligible(const std::optional<ViewerWindow>& report) noexcept;
bool panel_wanted(bool enabled, bool ready, bool want_visible, bool eligible) noexcept;

inline constexpr double kSlideSeconds = 0.15;
// The eased progress of a slide at t in 0..1: in 1−(1−t)³ (fast start, soft landing), out t³.
double slide_ease(bool in, double t) noexcept;
// The slide's vertical position after `elapsed_s` seconds; `done` once the duration passed.
struct SlideFrame {
  std::int32_t y = 0;
  bool done = false;
};
SlideFrame slide_frame(std::int32_t start, std::int32_t end, bool in, double elapsed_s) noexcept;

// The panel's position during a drag: window start + (pointer − pointer start), each sum and
// difference saturated; the pointer in physical pixels, rounded.
struct Point {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point drag_position(Point window_start, Point pointer_start, double pointer_x,
                    double pointer_y) noexcept;

}  // namespace corvane::panel
