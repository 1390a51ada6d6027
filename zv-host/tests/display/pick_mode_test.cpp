// The choice of a display mode for a viewer's wanted size and refresh.
#include "display_mode/pick_mode.hpp"

#include "display_fakes.hpp"

namespace zv::host::display {
namespace {

using testing::lm;
using testing::ms;

struct PickCase {
  std::string name;
  std::vector<ListedMode> listed;
  ModeSpec current;
  std::uint32_t w, h, hz;
  bool strict;
  std::optional<ModeChoice> want;
};

class PickModeTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickModeTest, Chooses) {
  const PickCase& c = GetParam();
  EXPECT_EQ(pick_display_mode(c.listed, c.current, c.w, c.h, c.hz, c.strict, FitLimits{}), c.want);
}

const std::vector<ListedMode> kQhd = {lm(2560, 1440, 60), lm(2560, 1440, 144), lm(1920, 1080, 60)};

INSTANTIATE_TEST_SUITE_P(
    Cases, PickModeTest,
    ::testing::Values(
        // The display runs at 144 Hz: without a strict wish its refresh stays.
        PickCase{"exact_keeps_current_refresh", kQhd, ms(2560, 1440, 144), 2560, 1440, 60, false,
                 ModeChoice{ms(2560, 1440, 144), true}},
        PickCase{"strict_listed_refresh", kQhd, ms(2560, 1440, 144), 2560, 1440, 60, true,
                 ModeChoice{ms(2560, 1440, 60), true}},
        PickCase{"strict_unlisted_refresh_is_nearest", kQhd, ms(2560, 1440, 144), 2560, 1440, 75,
                 true, ModeChoice{ms(2560, 1440, 144), false}},
        // The current refresh is not listed at that size: the lowest at or above the wish, else
        // the highest.
        PickCase{"lowest_rate_above_wish",
                 {lm(1920, 1080, 50), lm(1920, 1080, 75), lm(1920, 1080, 120)},
                 ms(2560, 1440, 144),
                 1920,
                 1080,
                 60,
                 false,
                 ModeChoice{ms(1920, 1080, 75), true}},
        PickCase{"highest_rate_when_none_above",
                 {lm(1920, 1080, 50), lm(1920, 1080, 60)},
                 ms(2560, 1440, 144),
                 1920,
                 1080,
                 100,
                 false,
                 ModeChoice{ms(1920, 1080, 60), true}},
        // 1366x768 is not listed; 1360x768 fits inside with less than 1 % aspect deviation.
        PickCase{"same_aspect_inside",
                 {lm(1280, 720, 60), lm(1360, 768, 60), lm(1920, 1080, 60)},
                 ms(1920, 1080, 60),
                 1366,
                 768,
                 60,
                 false,
                 ModeChoice{ms(1360, 768, 60), false}},
        // Nothing of that aspect fits: the closest aspect inside wins over the larger one.
        PickCase{"closest_aspect_inside",
                 {lm(1280, 1024, 60), lm(1280, 800, 60), lm(2560, 1600, 60)},
                 ms(2560, 1600, 60),
                 1400,
                 900,
                 60,
                 false,
                 ModeChoice{ms(1280, 800, 60), false}},
        // Smaller than every candidate: the smallest by area.
        PickCase{"smaller_than_all",
                 {lm(1920, 1080, 60), lm(1280, 720, 60), lm(1600, 900, 60)},
                 ms(1920, 1080, 60),
                 800,
                 450,
                 60,
                 false,
                 ModeChoice{ms(1280, 720, 60), false}},
        // Interlaced, 16-bit and out-of-limit modes are never candidates.
        PickCase{"no_candidate",
                 {lm(1920, 1080, 60, 32, true), lm(1920, 1080, 60, 16), lm(600, 400, 60),
                  lm(5120, 2880, 60), lm(4096, 2160, 60)},
                 ms(1920, 1080, 60),
                 1920,
                 1080,
                 60,
                 false,
                 std::nullopt},
        PickCase{"nothing_listed", {}, ms(1920, 1080, 60), 1920, 1080, 60, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::host::display
