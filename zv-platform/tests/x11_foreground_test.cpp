// The active window's owner and bringing a window forward, on a real X server without a window
// manager (the root's _NET_ACTIVE_WINDOW set as one would set it).
#include <gtest/gtest.h>

#include <chrono>

#include "zv/platform/x11_foreground.hpp"
#include "zv/platform/x11_window.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Runs an X tool on the display to its end; its first line.
std::string tool(const zv::testing::Xvfb& x, const std::vector<std::string>& argv) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + x.display()};
  opt.pipes = true;
  auto c = zv::testing::ChildProcess::spawn(argv, opt);
  if (!c) return "(not started)";
  auto line = c->read_line(10s).value_or("");
  (void)c->wait(10s);
  return line;
}

TEST(X11Foreground, TheActiveWindowsOwnerAndAWindowBroughtForward) {
  ZV_REQUIRE_XVFB(x, {.width = 640, .height = 480});
  auto ours = PictureWindow::create(x.display(), {.title = "ours", .pid = 4242});
  auto viewer = PictureWindow::create(x.display(), {.title = "viewer", .pid = 5151});
  ASSERT_TRUE(ours && viewer);
  ASSERT_TRUE(ours->map() && viewer->map());

  auto none = active_window_pid(x.display());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none) << "no window is marked active";

  tool(x, {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW",
           std::to_string(ours->id())});
  auto owner = active_window_pid(x.display());
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 4242u);

  // Without a window manager the window gets the input focus itself.
  ASSERT_TRUE(activate_window(x.display(), viewer->id()));
  EXPECT_EQ(std::stoull(tool(x, {"xdotool", "getwindowfocus"})), viewer->id());

  // An active window that has gone names no owner; activating a window that is not one fails.
  tool(x, {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW",
           "0x7fffff"});
  auto gone = active_window_pid(x.display());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(activate_window(x.display(), 0x7fffff));
}

}  // namespace
}  // namespace zv::platform::x11
