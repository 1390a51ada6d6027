/*
 * Checks the panel's arithmetic without any window: where it sits on a monitor or in a viewer's
 * window, how tall it is, when it may be shown, how a slide moves it and where a drag puts it. The
 * functions take plain values and return plain values, so the tests are mostly tables of inputs
 * and results. Values near the 32-bit limits and NaN appear throughout, because coordinates must
 * saturate instead of overflowing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvane/panel/placement.hpp"

namespace corvane::panel {
namespace {

using zv::client_shell::ViewerRect;
using zv::client_shell::ViewerWindowMode;
using zv::client_shell::ViewerWindowState;
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();

// Leaves the window state unset; the rect matters to the placement only together with the Windowed
// mode.
ViewerWindow report(ViewerRect monitor, std::optional<ViewerRect> rect = std::nullopt,
                    std::optional<ViewerWindowMode> mode = std::nullopt) {
  ViewerWindow w;
  w.monitor = monitor;
  w.rect = rect;
  w.mode = mode;
  return w;
}

TEST(PanelGeometry, TheRegionTheScaleAndTheBar) {
  const std::vector<DisplayScale> none;
  // The scale comes from the first display whose corner equals the monitor's. For a monitor at 0,0
  // that is 1.5: the entry at 1920 does not match and the later 3.0 is not reached.
  const std::vector<DisplayScale> hidpi = {{1920, 0, 2.0}, {0, 0, 1.5}, {0, 0, 3.0}};
  struct Case {
    const char* what;
    ViewerWindow window;
    std::vector<DisplayScale> displays;
    double extent;
    bool compact;
    // In order: x, the shown y, width, height and the top of the region. At scale 1.5 with extent
    // 20 the width is 1400 * 1.5 = 2100, x is (2560 - 2100) / 2 = 230, the top gap is 16 * 1.5 =
    // 24 and the height is (64 + 20) * 1.5 = 126.
    PanelGeometry expected;
  };
  const Case cases[] = {
      {"1920 at 1.0", report({0, 0, 1920, 1080}), none, 0, false, {260, 16, 1400, 64, 0}},
      {"2560 at 1.5 (the first display at the corner), extent 20",
       report({0, 0, 2560, 1440}),
       hidpi,
       20,
       false,
       {230, 24, 2100, 126, 0}},
      {"theme c: the 40 px bar", report({0, 0, 1920, 1080}), none, 0, true, {260, 16, 1400, 40, 0}},
      {"narrower than 1400: as wide as the region, at its x",
       report({100, 50, 900, 600}),
       none,
       0,
       false,
       {100, 66, 900, 64, 50}},
      {"windowed: against the window's rect",
       report({0, 0, 1920, 1080}, ViewerRect{300, 200, 800, 500}, ViewerWindowMode::Windowed),
       none,
       0,
       false,
       {300, 216, 800, 64, 200}},
      {"borderless with a rect: against the monitor",
       report({0, 0, 1920, 1080}, ViewerRect{300, 200, 800, 500}, ViewerWindowMode::Borderless),
       none,
       0,
       false,
       {260, 16, 1400, 64, 0}},
      {"a rect without a mode: against the monitor",
       report({0, 0, 1920, 1080}, ViewerRect{300, 200, 800, 500}),
       none,
       0,
       false,
       {260, 16, 1400, 64, 0}},
      {"an odd margin rounds half away from zero",
       report({0, 0, 1401, 100}),
       none,
       0,
       false,
       {1, 16, 1400, 64, 0}},
  };
  for (const auto& c : cases) {
    const auto g = panel_geometry(c.window, c.displays, c.extent, c.compact);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(*g, c.expected) << c.what;
  }
  // The hidden y is the region's top minus the panel's height, 0 - 64, so the panel sits just
  // above the region.
  EXPECT_EQ(hidden_y({260, 16, 1400, 64, 0}), -64);
  EXPECT_EQ(hidden_y({0, 0, 0, 4'000'000'000u, kI32Min + 5}), kI32Min) << "saturates";
}

TEST(PanelGeometry, NothingWithoutAReportOrAMonitor) {
  EXPECT_FALSE(panel_geometry(std::nullopt, {}, 0, false));
  ViewerWindow rect_only;
  rect_only.rect = ViewerRect{0, 0, 800, 600};
  rect_only.mode = ViewerWindowMode::Windowed;
  EXPECT_FALSE(panel_geometry(rect_only, {}, 0, false)) << "a rect alone places nothing";
}

TEST(PanelGeometry, RoundingSaturates) {
  EXPECT_EQ(round_i32(2.5), 3);
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(1e12), kI32Max);
  EXPECT_EQ(round_i32(-1e12), kI32Min);
  // NaN has no integer value and converting it directly is undefined in C++, so it is given a
  // fixed result of 0.
  EXPECT_EQ(round_i32(std::nan("")), 0);
  EXPECT_EQ(round_u32(-1), 0u);
  EXPECT_EQ(round_u32(1e12), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(round_u32(std::nan("")), 0u);
}

TEST(PanelExtent, NotFiniteClampedAndRoundedUp) {
  // The range is 0 to 320 and fractions round up, so 12.2 gives 13. Infinity counts as invalid and
  // gives 0, not the upper limit.
  const struct {
    double in, out;
  } cases[] = {{std::nan(""), 0}, {INFINITY, 0}, {-INFINITY, 0}, {-5, 0},
               {500, 320},        {12.2, 13},    {100, 100},     {319.01, 320}};
  for (const auto& c : cases) EXPECT_EQ(panel_extent_value(c.in), c.out) << c.in;
}

TEST(PanelVisibility, AllFourConditions) {
  ViewerWindow shown;
  shown.state = ViewerWindowState::Shown;
  ViewerWindow minimized;
  minimized.state = ViewerWindowState::Minimized;
  EXPECT_TRUE(panel_eligible(ViewerWindow{})) << "no state counts as not minimized";
  EXPECT_TRUE(panel_eligible(shown));
  EXPECT_FALSE(panel_eligible(minimized));
  EXPECT_FALSE(panel_eligible(std::nullopt));
  // Walks all 16 combinations of the four flags; only 15, with every bit set, may give true.
  for (int bits = 0; bits < 16; ++bits) {
    const bool e = bits & 1, r = bits & 2, w = bits & 4, el = bits & 8;
    EXPECT_EQ(panel_wanted(e, r, w, el), bits == 15) << bits;
  }
}

TEST(PanelSlide, EasingsAndFrames) {
  // Sliding in follows 1 - (1 - t)^3 and sliding out t^3, which gives 0.875 and 0.125 at t = 0.5.
  // Times outside 0 to 1 are clamped first.
  const struct {
    bool in;
    double t, eased;
  } easings[] = {{true, 0, 0},        {true, 0.5, 0.875}, {true, 1, 1}, {false, 0, 0},
                 {false, 0.5, 0.125}, {false, 1, 1},      {true, 2, 1}, {false, -1, 0}};
  for (const auto& c : easings) EXPECT_DOUBLE_EQ(slide_ease(c.in, c.t), c.eased) << c.in << c.t;
  // In from -64 to 16: half-way in time is 7/8 of the way.
  EXPECT_EQ(slide_frame(-64, 16, true, 0.075).y, 6);
  EXPECT_FALSE(slide_frame(-64, 16, true, 0.075).done);
  const auto last = slide_frame(-64, 16, true, 0.2);
  EXPECT_EQ(last.y, 16) << "the last frame lands exactly at the end";
  EXPECT_TRUE(last.done);
  // 16 - 80 / 8 = 6.
  EXPECT_EQ(slide_frame(16, -64, false, 0.075).y, 6) << "out: slow start, 1/8 of the way";
  EXPECT_EQ(slide_frame(16, -64, false, 0.0).y, 16);
}

TEST(PanelDrag, SaturatingSums) {
  const struct {
    Point window, pointer_start;
    double px, py;
    Point expected;
  } cases[] = {
      {{260, 16}, {500, 40}, 600.4, 140.5, {360, 117}},
      {{260, 16}, {500, 40}, 400, 0, {160, -24}},
      {{kI32Max - 10, 0}, {0, 0}, 100, 0, {kI32Max, 0}},
      {{0, kI32Min + 1}, {0, 100}, 0, -1e12, {0, kI32Min}},
      {{0, 0}, {kI32Min, 0}, 1e12, 0, {kI32Max, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drag_position(c.window, c.pointer_start, c.px, c.py), c.expected)
        << c.px << "," << c.py;
}

}  // namespace
}  // namespace corvane::panel
