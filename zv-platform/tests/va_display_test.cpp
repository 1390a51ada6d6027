#include "zv/platform/va_display.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

// A node that is missing, or a file that is no DRM device, opens no display; the error names
// the step.
TEST(VaDisplay, NodesThatAreNoRenderNodesGiveTheFailedStep) {
  auto missing = VaDisplay::open("/nonexistent/renderD128");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open /nonexistent/renderD128: ")) << missing.error();
  testing::TempDir dir;
  testing::write_file(dir / "renderD128", "not a device");
  auto plain = VaDisplay::open((dir / "renderD128").string());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find((dir / "renderD128").string()), std::string::npos) << plain.error();
}

}  // namespace
}  // namespace zv::platform
