#include <gtest/gtest.h>

#include <chrono>

#include "zv/platform/x11_display.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using zv::testing::pattern_pixel;

// Pumps events until `want` reports true or two seconds pass.
template <typename Want>
bool pump_until(Connection& c, Want want) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (want(c.pump())) return true;
    c.wait_for_events(50ms);
  }
  return false;
}

std::uint32_t bgr_at(const std::uint8_t* row, std::uint32_t x) {
  const std::uint8_t* p = row + x * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

TEST(X11Connection, NoServerIsAValue) {
  auto c = Connection::open(":987");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, X11Error::Kind::NoServer);
  EXPECT_EQ(c.error().message(),
            "XOpenDisplay: X-сервер недоступен: не удалось подключиться к X-дисплею \":987\"");
}

TEST(X11Connection, ScreenMonitorsAndEvents) {
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  auto c = Connection::open(x.display());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->display_name(), x.display());
  EXPECT_GE(c->fd(), 0);
  EXPECT_TRUE(c->has_shm() && c->has_damage() && c->has_fixes() && c->has_randr() &&
              c->has_xinput2());

  auto info = c->screen_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 3840u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_TRUE(info->is_bgrx32());

  auto one = c->monitors();
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].rect, (Rect{0, 0, 3840, 1080}));

  ASSERT_TRUE(c->watch_screen().has_value());
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  auto two = c->monitors();
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "L");
  EXPECT_EQ((*two)[0].rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ((*two)[1].name, "R");
  EXPECT_EQ((*two)[1].rect, (Rect{1920, 0, 1920, 1080}));

  // A smaller screen is reported as an event and in the screen's size.
  ASSERT_EQ(
      x.run({"xrandr", "--newmode", "half", "0", "1920", "0", "0", "0", "1080", "0", "0", "0"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--addmode", "screen", "half"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--output", "screen", "--mode", "half", "--fb", "1920x1080"}), 0);
  EXPECT_TRUE(pump_until(*c, [](EventFlags f) { return f.screen; }));
  EXPECT_EQ(c->screen_info()->width, 1920u);
}

TEST(X11Connection, ReadsDamageCursorAndPointer) {
  ZV_REQUIRE_XVFB(x, {.width = 640, .height = 480});
  auto c = Connection::open(x.display());
  ASSERT_TRUE(c.has_value());
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());
  ASSERT_TRUE(c->watch_damage().has_value());
  ASSERT_TRUE(c->watch_cursor().has_value());
  ASSERT_TRUE(c->take_damage().has_value());  // whatever the server had collected so far

  ASSERT_EQ(paint.command("pattern 100 50 200 40 7"), "ok");
  ASSERT_TRUE(pump_until(*c, [](EventFlags f) { return f.damage; }));
  auto rects = c->take_damage();
  ASSERT_TRUE(rects.has_value());
  ASSERT_FALSE(rects->empty());
  // The changed area covers the drawn rectangle.
  std::uint64_t covered = 0;
  for (const Rect& r : *rects) {
    const std::int32_t x0 = std::max(r.x, 100), y0 = std::max(r.y, 50);
    const std::int32_t x1 = std::min<std::int32_t>(r.x + r.width, 300);
    const std::int32_t y1 = std::min<std::int32_t>(r.y + r.height, 90);
    if (x0 < x1 && y0 < y1) covered += std::uint64_t(x1 - x0) * (y1 - y0);
  }
  EXPECT_EQ(covered, 200u * 40u);
  // Nothing new was drawn: the next collection is empty.
  EXPECT_TRUE(c->take_damage()->empty());

  // Shared memory: packed rows of the rectangle at the offset.
  auto shm = ShmImage::create(*c, 64 + 150 * 4 * 30);
  ASSERT_TRUE(shm.has_value()) << shm.error().message();
  ASSERT_TRUE(shm->read({120, 55, 150, 30}, 64).has_value());
  // Through the image reply: rows at the caller's pitch.
  std::vector<std::uint8_t> copy(816 * 40, 0);
  ASSERT_TRUE(c->read_image({100, 50, 200, 40}, copy.data(), 200 * 4 + 16).has_value());
  for (std::uint32_t yy = 0; yy < 30; ++yy)
    for (std::uint32_t xx = 0; xx < 150; ++xx)
      ASSERT_EQ(bgr_at(shm->data() + 64 + yy * 600, xx), pattern_pixel(7, xx + 20, yy + 5))
          << xx << "," << yy;
  for (std::uint32_t yy = 0; yy < 40; ++yy)
    for (std::uint32_t xx = 0; xx < 200; ++xx)
      ASSERT_EQ(bgr_at(copy.data() + yy * 816, xx), pattern_pixel(7, xx, yy));
  // A rectangle that does not fit the segment is refused before any request.
  EXPECT_EQ(shm->read({0, 0, 640, 480}, 0).error().kind, X11Error::Kind::InvalidArgument);

  ASSERT_EQ(paint.command("cursor-bitmap"), "ok");
  ASSERT_TRUE(pump_until(*c, [](EventFlags f) { return f.cursor; }));
  auto cur = c->cursor_image();
  ASSERT_TRUE(cur.has_value());
  ASSERT_EQ(cur->width, zv::testing::kBitmapCursorSize);
  ASSERT_EQ(cur->height, zv::testing::kBitmapCursorSize);
  EXPECT_EQ(cur->xhot, zv::testing::kBitmapCursorHotX);
  EXPECT_EQ(cur->yhot, zv::testing::kBitmapCursorHotY);
  for (std::uint32_t yy = 0; yy < cur->height; ++yy)
    for (std::uint32_t xx = 0; xx < cur->width; ++xx)
      ASSERT_EQ(cur->argb[yy * cur->width + xx], zv::testing::bitmap_cursor_argb(xx, yy));

  // Device motion is an event; the position comes from the query.
  ASSERT_TRUE(c->watch_pointer().has_value());
  c->pump();
  ASSERT_EQ(paint.command("motion 20 30"), "ok");
  EXPECT_TRUE(pump_until(*c, [](EventFlags f) { return f.pointer; }));
  ASSERT_EQ(paint.command("warp 321 123"), "ok");
  auto p = c->query_pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->x, 321);
  EXPECT_EQ(p->y, 123);
  EXPECT_TRUE(p->same_screen);
}

TEST(X11Connection, ProtocolErrorsAndALostServerAreValues) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  auto c = Connection::open(x.display());
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> buf(400 * 4 * 10);
  // Outside the root window: the server refuses with BadMatch, the connection goes on.
  auto bad = c->read_image({300, 0, 40, 10}, buf.data(), 400 * 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, X11Error::Kind::Protocol);
  EXPECT_EQ(bad.error().code, 8u);  // BadMatch
  EXPECT_TRUE(bad.error().message().starts_with("XGetImage: X-ошибка BadMatch"))
      << bad.error().message();
  auto shm = ShmImage::create(*c, 400 * 4 * 10);
  ASSERT_TRUE(shm.has_value());
  EXPECT_EQ(shm->read({300, 0, 40, 10}, 0).error().code, 8u);
  EXPECT_TRUE(c->query_pointer().has_value());
  EXPECT_FALSE(c->lost());

  // The server dies: every call answers ConnectionLost and the process lives on.
  const auto memory = shm->memory();
  x.kill();
  auto after = c->query_pointer();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, X11Error::Kind::ConnectionLost);
  EXPECT_TRUE(c->lost());
  EXPECT_EQ(c->fd(), -1);
  EXPECT_EQ(c->take_damage().error().kind, X11Error::Kind::ConnectionLost);
  EXPECT_EQ(shm->read({0, 0, 10, 10}, 0).error().kind, X11Error::Kind::ConnectionLost);
  c->pump();
  EXPECT_TRUE(c->wait_for_events(0ms));
  // The mapping outlives the segment's attachment and the connection.
  EXPECT_EQ(ShmImage::create(*c, 16).error().kind, X11Error::Kind::ConnectionLost);
  { ShmImage gone = std::move(*shm); }
  { Connection gone = std::move(*c); }
  memory.get()[0] = 1;
}

}  // namespace
}  // namespace zv::platform::x11
