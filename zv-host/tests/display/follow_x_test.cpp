// Capture following the display a viewer picks, on a real X server with two monitors: the
// display-mode thread moves the real capture thread through its switch slot, and what is
// drawn on the picked monitor arrives in that monitor's own coordinates.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "display_mode/current_output.hpp"
#include "display_switch/follower.hpp"
#include "display_switch/thread.hpp"
#include "display_table/table.hpp"
#include "zv/capture/capture_thread.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host::display {
namespace {

using namespace std::chrono_literals;

std::optional<SwitchOutcome> wait_switch(zv::Channel<DisplayEvent>& events, std::uint32_t id) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = events.recv(deadline);
    if (r.status != runtime::RecvStatus::value) return std::nullopt;
    if (const auto* s = std::get_if<SwitchOutcome>(&*r); s && s->request_id == id) return *s;
  }
}

// Waits for a captured frame whose damage holds `rect`.
bool frame_with(capture::CaptureChannel& ch, const capture::DirtyRect& rect,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto r = ch.recv(deadline)) {
    if (!r->is<capture::CaptureEvent::Frame>()) continue;
    const auto& f = r->as<capture::CaptureEvent::Frame>();
    if (std::ranges::find(f.dirty, rect) != f.dirty.end()) return true;
  }
  return false;
}

// Fills `x, y, w, h` of the screen until a frame names exactly `rect` as changed. The first frame
// after a switch is the whole monitor; a fill drawn before it is taken lands in that frame, so a
// fill is drawn again (in the other colour, so that it changes the screen) when none showed.
bool fill_seen(zv::testing::XPaint& paint, capture::CaptureChannel& ch, int x, int y, int w, int h,
               const capture::DirtyRect& rect) {
  for (const char* colour : {"ff0000", "00ff00", "ff0000"}) {
    const std::string fill = "fill " + std::to_string(x) + " " + std::to_string(y) + " " +
                             std::to_string(w) + " " + std::to_string(h) + " " + colour;
    if (paint.command(fill) != "ok") return false;
    if (frame_with(ch, rect, 5s)) return true;
  }
  return false;
}

TEST(DisplayFollowOnX, ViewerPicksTheOtherMonitorAndCaptureMovesThere) {
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  zv::testing::XPaint paint(x.display());
  ASSERT_TRUE(paint.ready());

  auto slot = std::make_shared<capture::SwitchRequestSlot>(2s);
  capture::CaptureOpts opts;
  opts.x_display = x.display();
  opts.switch_slot = slot;
  auto frames = capture::make_capture_channel();
  auto cap =
      capture::CaptureThread::start(opts, std::make_shared<capture::CaptureShared>(), frames);
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  set_current_output(0);

  auto handle = std::make_shared<DisplayModeHandle>();
  handle->slot = slot;
  const std::string display = x.display();
  DisplayTable table([display](bool full) { return enumerate_displays(display, full); });
  DisplayModeSettings s;
  s.service = std::make_shared<HandleDisplayService>(handle, table);
  auto events = std::make_shared<zv::Channel<DisplayEvent>>(64);
  auto snapshot = std::make_shared<DisplaySnapshot>();
  auto thread = spawn_display_mode_thread(std::move(s), std::make_shared<ChannelEventSink>(events),
                                          std::make_shared<CaptureProgress>(0), snapshot);
  ASSERT_TRUE(thread);

  // The monitors are numbered 1 (at the origin) and 2; the viewer picks 2.
  ASSERT_TRUE(thread->post_switch({5, 2}));
  auto out = wait_switch(*events, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (SwitchOutcome{"", 5, 2, 0}));
  EXPECT_EQ(current_output(), std::optional<std::uint8_t>(1));
  const auto content = snapshot->read();
  EXPECT_EQ(content.captured, std::optional<std::uint8_t>(2));
  ASSERT_EQ(content.displays.size(), 2u);
  EXPECT_EQ(content.displays[1].origin_x, 1920);

  // Drawn on the right monitor: captured in its own coordinates.
  EXPECT_TRUE(fill_seen(paint, *frames, 1930, 500, 40, 30, {10, 500, 40, 30}));

  // A number no display has changes nothing; 0 goes back to the start display.
  ASSERT_TRUE(thread->post_switch({6, 9}));
  out = wait_switch(*events, 6);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result, static_cast<std::uint32_t>(SwitchResultCode::NotFound));
  EXPECT_EQ(current_output(), std::optional<std::uint8_t>(1));
  ASSERT_TRUE(thread->post_switch({7, 0}));
  out = wait_switch(*events, 7);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (SwitchOutcome{"", 7, 1, 0}));
  EXPECT_EQ(current_output(), std::optional<std::uint8_t>(0));
  EXPECT_TRUE(fill_seen(paint, *frames, 30, 40, 20, 10, {30, 40, 20, 10}));

  thread->close_resolution();
  thread->join();
  set_current_output(std::nullopt);
}

}  // namespace
}  // namespace zv::host::display
