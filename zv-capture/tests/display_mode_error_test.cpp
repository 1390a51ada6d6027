/*
 * Checks both variants of the display mode error: message() puts a Russian prefix before the
 * detail, while debug() shows the variant's name with the detail quoted and its backslashes
 * escaped.
 */
#include <gtest/gtest.h>

#include "zv/capture/display_mode_error.hpp"

namespace zv::capture {
namespace {

TEST(DisplayModeOsErrorTexts, BothVariants) {
  struct Case {
    DisplayModeOsError error;
    const char* text;
    const char* diag;
  } cases[] = {
      {DisplayModeOsError::no_device("\\\\.\\DISPLAY2"), "нет устройства: \\\\.\\DISPLAY2",
       "NoDevice(\"\\\\\\\\.\\\\DISPLAY2\")"},
      {DisplayModeOsError::os("DISP_CHANGE_BADMODE"), "ОС отказала: DISP_CHANGE_BADMODE",
       "Os(\"DISP_CHANGE_BADMODE\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.diag);
  }
}

}  // namespace
}  // namespace zv::capture
