// The plain picture window on a real X server: its names and pid as other clients read them,
// the events of mapping, moving, iconifying and the pointer and keys over it, and a picture
// drawn into it as the screen then holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "zv/platform/x11_display.hpp"
#include "zv/platform/x11_window.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Kind = WindowEvent::Kind;

// Pumps until an event matches or two seconds pass; the matching event.
std::optional<WindowEvent> wait_event(PictureWindow& w,
                                      const std::function<bool(const WindowEvent&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto events = w.pump();
    if (!events) return std::nullopt;
    for (const auto& e : *events)
      if (want(e)) return e;
    w.wait(50ms);
  }
  return std::nullopt;
}

// The first line an X tool prints on the display.
std::string tool_line(const zv::testing::Xvfb& x, const std::vector<std::string>& argv) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + x.display()};
  opt.pipes = true;
  auto c = zv::testing::ChildProcess::spawn(argv, opt);
  if (!c) return "(not started)";
  return c->read_line(10s).value_or("(nothing)");
}

std::optional<WindowEvent> wait_kind(PictureWindow& w, Kind k) {
  return wait_event(w, [k](const WindowEvent& e) { return e.kind == k; });
}

TEST(X11PictureWindow, NamesPidEventsAndAPicture) {
  ZV_REQUIRE_XVFB(x, {.width = 800, .height = 600});
  auto w = PictureWindow::create(
      x.display(), {.title = "zv-test-window", .rect = {40, 30, 200, 100}, .pid = 4242});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(w->managed());  // a bare Xvfb has no window manager
  ASSERT_TRUE(w->map());
  ASSERT_TRUE(wait_kind(*w, Kind::Mapped));

  // Another client finds the window by its name and reads the pid it announced.
  const std::string id = std::to_string(w->id());
  EXPECT_EQ(tool_line(x, {"xdotool", "getwindowpid", id}), "4242");
  EXPECT_EQ(tool_line(x, {"xdotool", "getwindowname", id}), "zv-test-window");
  EXPECT_EQ(tool_line(x, {"xdotool", "search", "--name", "^zv-test-window$"}), id);

  // Moved: the event and the server agree on the root rectangle.
  ASSERT_TRUE(w->move_resize({100, 120, 160, 90}));
  auto moved = wait_event(*w, [](const WindowEvent& e) {
    return e.kind == Kind::Configured && e.rect == Rect{100, 120, 160, 90};
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(w->root_rect().value_or(Rect{}), (Rect{100, 120, 160, 90}));

  // A picture of two colours drawn at the window's origin is what the screen shows there.
  std::vector<std::uint8_t> pixels(160 * 90 * 4);
  for (std::uint32_t y = 0; y < 90; ++y)
    for (std::uint32_t px = 0; px < 160; ++px) {
      std::uint8_t* p = &pixels[(y * 160 + px) * 4];
      p[0] = px < 80 ? 0xff : 0x00;  // blue on the left
      p[2] = px < 80 ? 0x00 : 0xff;  // red on the right
    }
  ASSERT_TRUE(w->put_bgrx(pixels.data(), 160, 90, 160 * 4));
  auto screen = Connection::open(x.display());
  ASSERT_TRUE(screen);
  std::vector<std::uint8_t> back(160 * 90 * 4);
  ASSERT_TRUE(screen->read_image({100, 120, 160, 90}, back.data(), 160 * 4));
  EXPECT_EQ(back[(45 * 160 + 10) * 4 + 0], 0xff);
  EXPECT_EQ(back[(45 * 160 + 10) * 4 + 2], 0x00);
  EXPECT_EQ(back[(45 * 160 + 150) * 4 + 2], 0xff);

  // The pointer moved over it and a key pressed there come as events; the pointer is where
  // it was moved to.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "110", "125"}), 0);
  auto motion = wait_kind(*w, Kind::PointerMoved);
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->x, 10);
  EXPECT_EQ(motion->y, 5);
  EXPECT_EQ(w->pointer().value_or(PointerButtons{}).x, 110);
  ASSERT_EQ(x.run({"xdotool", "key", "--window", id, "F1"}), 0);
  auto key = wait_kind(*w, Kind::KeyDown);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "F1");

  // Without a window manager iconifying unmaps it.
  ASSERT_TRUE(w->iconify());
  EXPECT_TRUE(wait_kind(*w, Kind::Unmapped));
}

}  // namespace
}  // namespace zv::platform::x11
