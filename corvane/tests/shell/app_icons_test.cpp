// The application's mark as the program draws it (windows, helper dialogs, tray) against the
// same drawing rendered by librsvg (rsvg-convert, as the installed icon sizes are made), so the
// pictures of the application cannot drift apart.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane/panel/app_icon.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(AppIconsTest, TheDrawnMarkIsTheDrawingRenderedByLibrsvg) {
  if (!fs::exists(CORVANE_RSVG_CONVERT)) GTEST_SKIP() << "нет rsvg-convert (librsvg2-bin)";
  const zv::testing::TempDir dir;
  for (const int size : {16, 24, 32, 48, 64}) {
    const fs::path png = dir / ("mark-" + std::to_string(size) + ".png");
    const std::string command = std::string(CORVANE_RSVG_CONVERT) + " --width " +
                                std::to_string(size) + " --height " + std::to_string(size) +
                                " --output '" + png.string() + "' '" CORVANE_ICON_SVG "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    GError* error = nullptr;
    GdkPixbuf* rendered = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(rendered, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(rendered), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(rendered));
    const auto drawn = panel::app_mark_rgba(size);
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(size * size * 4));
    const int stride = gdk_pixbuf_get_rowstride(rendered);
    const guchar* pixels = gdk_pixbuf_read_pixels(rendered);
    // Premultiplied, so that a colour under no coverage does not count.
    double total = 0;
    double worst = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* r = pixels + y * stride + x * 4;
        const std::uint8_t* d = &drawn[(static_cast<std::size_t>(y) * size + x) * 4];
        for (int c = 0; c < 4; ++c) {
          const double a = c == 3 ? r[3] : r[c] * (r[3] / 255.0);
          const double b = c == 3 ? d[3] : d[c] * (d[3] / 255.0);
          total += std::abs(a - b);
          worst = std::max(worst, std::abs(a - b));
        }
      }
    }
    g_object_unref(rendered);
    const double mean = total / (size * size * 4);
    // Measured: a mean of 0.3 to 1.4 levels and at most 47 on an edge pixel.
    EXPECT_LT(mean, 2.5) << size << " px, worst " << worst;
    EXPECT_LT(worst, 64.0) << size << " px, mean " << mean;
  }
  // The tray's picture is the mark.
  EXPECT_EQ(tray::tray_base_picture(false).rgba, panel::app_mark_rgba(16));
  EXPECT_EQ(tray::tray_base_picture(true).rgba, panel::app_mark_rgba(32));
}

}  // namespace
}  // namespace corvane::shell
