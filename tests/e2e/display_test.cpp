// A viewer's display requests through the real host: switching the captured display on an X
// server with two monitors, and the stream at the viewer's own size on an X server whose
// output takes modes (Xorg with the dummy driver); the answers reach the viewer, and the
// session's end gives the desktop back as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"
#include "xorg_dummy.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using zv::e2e::Host;
using zv::e2e::printed;
using zv::e2e::story;
using zv::host::display::testing::screen_becomes;
using zv::host::display::testing::screen_size;
using zv::testing::ProbeExit;

TEST(E2eDisplay, TheViewerMovesCaptureToTheSecondMonitorAndItGoesBackAtTheEnd) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  Host host(x.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "4", "--switch-display", "2"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  EXPECT_TRUE(printed(run, "дисплей: request_id=1 display_id=2 result=0 "))
      << story(run, host.child);
  // Capture itself moved to the right-hand monitor.
  EXPECT_TRUE(host.child.read_output_holding(30s, "from=\"L\" to=\"R\"")) << story(run, host.child);
  EXPECT_TRUE(host.child.read_output_holding(
      30s, "display: сессия закончилась — захват возвращается на стартовый дисплей"))
      << story(run, host.child);
  // The agent took the way back and answered it after the session.
  EXPECT_TRUE(host.child.read_output_holding(30s, "display: итог агента вне сессии"))
      << story(run, host.child);
  EXPECT_TRUE(host.child.holds("from=\"R\" to=\"L\"")) << story(run, host.child);
}

TEST(E2eDisplay, AViewersDisplayNotInTheTableIsAnsweredNotFound) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_XVFB(x, {.width = 640, .height = 480});
  Host host(x.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "2", "--switch-display", "7"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  EXPECT_TRUE(printed(run, "дисплей: request_id=1 display_id=1 result=5 detail=\"not found\""))
      << story(run, host.child);
  // Nothing went to the agent, so there is nothing to take back.
  EXPECT_TRUE(host.child.read_output_holding(30s, "итог сведения цепочки меток"))
      << story(run, host.child);
  EXPECT_FALSE(host.child.holds("захват возвращается на стартовый дисплей"))
      << story(run, host.child);
}

TEST(E2eDisplay, TheStreamTakesTheViewersSizeAndTheDisplayItsOwnModeAtTheEnd) {
  ZV_REQUIRE_VIEWER();
  ZV_REQUIRE_XORG_DUMMY(x);
  ASSERT_EQ(screen_size(x.display()), "1920 x 1080");
  Host host(x.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "5", "--resolution", "1280x720"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  // The display takes the viewer's size while the session runs.
  EXPECT_TRUE(screen_becomes(x.display(), "1280 x 720", 30s)) << host.child.output();
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  EXPECT_TRUE(printed(run, "разрешение: request_id=2 mode=1 width=1280 height=720 "))
      << story(run, host.child);
  EXPECT_TRUE(printed(run, "result=0 ")) << story(run, host.child);
  EXPECT_TRUE(host.child.read_output_holding(
      30s, "resolution: сессия закончилась — возвращаю исходный режим вывода"))
      << story(run, host.child);
  EXPECT_TRUE(screen_becomes(x.display(), "1920 x 1080", 30s)) << story(run, host.child);
}

}  // namespace
