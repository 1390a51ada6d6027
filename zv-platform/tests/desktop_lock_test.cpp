// The desktop's lock state from both of its sources, as far as the machine has them: the X
// screen saver of a real X server, and logind when it runs.
#include <gtest/gtest.h>

#include "zv/platform/desktop_lock.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform {
namespace {

TEST(DesktopLock, TheXScreenSaverCoveringTheDesktopReadsAsLocked) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  auto probe = DesktopLockProbe::open(x.display(), false);
  EXPECT_EQ(probe.source(), "x-screensaver");
  EXPECT_EQ(probe.read(), DesktopLock::Shown);
  ASSERT_EQ(x.run({"xset", "s", "activate"}), 0);
  EXPECT_EQ(probe.read(), DesktopLock::Locked);
  ASSERT_EQ(x.run({"xset", "s", "reset"}), 0);
  EXPECT_EQ(probe.read(), DesktopLock::Shown);
}

TEST(DesktopLock, AnXServerThatGoesAwayIsUnreadableWithoutEndingTheProcess) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  auto probe = DesktopLockProbe::open(x.display(), false);
  EXPECT_EQ(probe.read(), DesktopLock::Shown);
  x.kill();
  EXPECT_EQ(probe.read(), DesktopLock::Unreadable);
  EXPECT_EQ(probe.read(), DesktopLock::Unreadable);
  auto nowhere = DesktopLockProbe::open("unix:/nonexistent/zv-no-display", false);
  EXPECT_EQ(nowhere.read(), DesktopLock::Unreadable);
}

TEST(DesktopLock, WithoutALoginSessionOfThisProcessTheXScreenSaverAnswers) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  // Asked for logind as a host would be where logind runs.
  auto probe = DesktopLockProbe::open(x.display(), true);
  if (probe.source() == "logind")
    GTEST_SKIP() << "the test runs inside a login session of logind: its LockedHint is read";
  EXPECT_EQ(probe.source(), "x-screensaver");
  EXPECT_EQ(probe.read(), DesktopLock::Shown);
  ASSERT_EQ(x.run({"xset", "s", "activate"}), 0);
  EXPECT_EQ(probe.read(), DesktopLock::Locked);
}

}  // namespace
}  // namespace zv::platform
