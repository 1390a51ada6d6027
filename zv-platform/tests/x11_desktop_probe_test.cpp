#include <gtest/gtest.h>

#include "zv/platform/x11_desktop_probe.hpp"
#include "zv/testing/xkeys.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

TEST(X11DesktopProbe, FocusedWindowAndGrabs) {
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  auto probe = DesktopProbe::open(x.display());
  ASSERT_TRUE(probe.has_value()) << probe.error().message();

  // Nothing has the focus yet.
  auto s = probe->probe(true);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->screen, (Rect{0, 0, 3840, 1080}));
  EXPECT_FALSE(s->grabbed);
  EXPECT_FALSE(s->focus.has_value());

  zv::testing::XKeys win(x.display());
  ASSERT_TRUE(win.ready());
  s = probe->probe(true);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->focus.has_value());
  EXPECT_EQ(s->focus->window, win.window());
  EXPECT_EQ(s->focus->rect, (Rect{0, 0, 320, 200}));
  EXPECT_EQ(s->focus->monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(s->focus->work_area, s->focus->monitor) << "no work area published: the monitor";
  EXPECT_EQ(s->focus->process, "zv-test-xkeys");
  EXPECT_FALSE(s->focus->maximised);
  EXPECT_FALSE(s->grabbed);

  ASSERT_TRUE(win.command("maximise"));
  ASSERT_TRUE(win.command("grab"));
  s = probe->probe(true);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->grabbed);
  EXPECT_TRUE(s->focus->maximised);
  s = probe->probe(false);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->grabbed) << "not asked";

  ASSERT_TRUE(win.command("ungrab"));
  s = probe->probe(true);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->grabbed);
  // The probe's own try left nothing grabbed: the window can grab again.
  ASSERT_TRUE(win.command("grab"));

  auto p = probe->pointer();
  ASSERT_TRUE(p.has_value());
  x.kill();
  auto gone = probe->probe(true);
  for (int i = 0; i < 20 && gone.has_value(); ++i) gone = probe->probe(true);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, X11Error::Kind::ConnectionLost);
}

}  // namespace
}  // namespace zv::platform::x11
