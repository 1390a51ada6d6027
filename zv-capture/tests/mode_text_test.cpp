/*
 * Checks the width, height and rate text, including zeros and the largest 32-bit width.
 */
#include <gtest/gtest.h>

#include "zv/capture/mode_text.hpp"

namespace zv::capture {
namespace {

TEST(ModeText, WidthHeightAndRate) {
  EXPECT_EQ(mode_text(1920, 1080, 60), "1920x1080@60");
  EXPECT_EQ(mode_text(3840, 2160, 144), "3840x2160@144");
  EXPECT_EQ(mode_text(4294967295u, 0, 0), "4294967295x0@0");
}

}  // namespace
}  // namespace zv::capture
