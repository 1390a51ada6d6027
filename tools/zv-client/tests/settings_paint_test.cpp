// The viewer's settings file read with the configuration's reader, and the picture laid into
// the window by its scale mode.
#include <gtest/gtest.h>

#include "zv/standin/paint.hpp"
#include "zv/standin/settings.hpp"

namespace zv::standin {
namespace {

TEST(StandinSettings, TheFileOrTheDefaults) {
  const auto none = settings_from_text("");
  EXPECT_EQ(none.settings, ViewerSettings{});
  EXPECT_FALSE(none.problem);
  const auto set = settings_from_text(
      "[client]\nscale = \"one_to_one\"\npresent = \"borderless\"\noverlay_key = \"F12\"\n"
      "local_cursor = true\nclipboard_sync = false\n[audio]\nvolume = 40\n");
  ASSERT_FALSE(set.problem) << *set.problem;
  EXPECT_EQ(set.settings.scale, "one_to_one");
  EXPECT_EQ(set.settings.present, Present::Borderless);
  EXPECT_EQ(set.settings.overlay_key, "F12");
  EXPECT_TRUE(set.settings.local_cursor);
  EXPECT_FALSE(set.settings.clipboard_sync);
  EXPECT_EQ(set.settings.volume, 40);
  // A file the reader refuses keeps the defaults and says why.
  const auto bad = settings_from_text("[client]\nscale = \"zoom\"\n");
  EXPECT_TRUE(bad.problem);
  EXPECT_EQ(bad.settings, ViewerSettings{});
}

TEST(StandinPaint, ScaleModesPlaceThePicture) {
  struct Case {
    const char* scale;
    std::uint32_t pw, ph, w, h;
    PlacedPicture want;
  };
  const Case cases[] = {
      {"fit", 640, 480, 800, 480, {80, 0, 640, 480}},
      {"fit", 640, 480, 640, 960, {0, 240, 640, 480}},
      {"fit", 1920, 1080, 800, 600, {0, 75, 800, 450}},
      {"stretch", 640, 480, 800, 600, {0, 0, 800, 600}},
      {"one_to_one", 640, 480, 320, 240, {-160, -120, 640, 480}},
      {"fit", 0, 480, 800, 600, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_picture(c.pw, c.ph, c.scale, c.w, c.h), c.want) << c.scale << " " << c.w;
  // Drawn: the picture's pixel lands as blue, green, red; outside it stays black.
  const std::vector<std::uint8_t> rgb{10, 20, 30, 40, 50, 60};  // 2 x 1
  std::vector<std::uint8_t> out;
  draw_rgb(rgb, 2, 1, "fit", 4, 4, out);
  ASSERT_EQ(out.size(), 4u * 4 * 4);
  EXPECT_EQ(out[0], 0);                // the bar above
  const std::size_t row1 = 1 * 4 * 4;  // the picture takes rows 1 and 2
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + row1, out.begin() + row1 + 3),
            (std::vector<std::uint8_t>{30, 20, 10}));
  EXPECT_EQ(out[row1 + 3 * 4], 60);
}

}  // namespace
}  // namespace zv::standin
