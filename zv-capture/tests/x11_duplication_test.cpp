// Duplication of a real X server (Xvfb) that a painter child draws on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zv/capture/duplication.hpp"
#include "zv/capture/outputs.hpp"
#include "zv/cursor/pointer_shape.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::capture {
namespace {

using namespace std::chrono_literals;
using Ev = CaptureEvent;
using zv::testing::pattern_pixel;

// What the screen should show: 0xRRGGBB per pixel, kept by the test as it draws.
struct ScreenModel {
  std::uint32_t width, height;
  std::vector<std::uint32_t> px;
  ScreenModel(std::uint32_t w, std::uint32_t h) : width(w), height(h), px(std::size_t{w} * h, 0) {}
  void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    for (std::uint32_t j = 0; j < h; ++j)
      for (std::uint32_t i = 0; i < w; ++i) px[(y + j) * width + x + i] = rgb;
  }
  void pattern(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint32_t seed) {
    for (std::uint32_t j = 0; j < h; ++j)
      for (std::uint32_t i = 0; i < w; ++i) px[(y + j) * width + x + i] = pattern_pixel(seed, i, j);
  }
};

// The first pixel (in the output's coordinates, offset by `left`) where the texture differs
// from the model, as text; empty when every blue, green and red byte matches.
std::string first_difference(const FrameTexture& t, const ScreenModel& m, std::uint32_t left = 0) {
  const MappedTexture map = map_for_read(t);
  for (std::uint32_t y = 0; y < map.height; ++y)
    for (std::uint32_t x = 0; x < map.width; ++x) {
      const std::uint8_t* p = map.data + std::size_t{y} * map.row_pitch + std::size_t{x} * 4;
      const std::uint32_t got = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
      const std::uint32_t want = m.px[std::size_t{y} * m.width + left + x];
      if (got != want) return fmt::format("({}, {}): {:06x} instead of {:06x}", x, y, got, want);
    }
  return {};
}

struct Captured {
  std::vector<Ev> events;
  std::optional<CaptureError> error;
  template <typename T>
  const T* last() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->is<T>()) return &it->as<T>();
    return nullptr;
  }
  std::string names() const {
    std::string s;
    for (const Ev& e : events) s += std::string(s.empty() ? "" : " ") + std::string(e.name());
    return s;
  }
};

// Takes events until one of type T arrived (and the events queued with it), an error, or
// two seconds.
template <typename T>
Captured until(DesktopDuplication& d) {
  Captured c;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  bool seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = d.next(seen ? 0ms : 50ms);
    if (!e) {
      c.error = e.error();
      return c;
    }
    if (e->is<Ev::Idle>()) {
      if (seen) return c;
      continue;
    }
    seen = seen || e->is<T>();
    c.events.push_back(std::move(*e));
  }
  return c;
}

TextureRef texture_of(DesktopDuplication& d, const Ev::Frame& f) {
  return d.pool()->resolve(std::get<TextureBacking::Opaque>(f.backing.v).value);
}

class X11Capture : public ::testing::Test {
 protected:
  void start(std::uint32_t w, std::uint32_t h, std::vector<std::string> server_args = {}) {
    if (!zv::testing::Xvfb::available())
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): X tests skipped";
    x_ = zv::testing::Xvfb::start(
        {.width = w, .height = h, .restartable = true, .extra_args = std::move(server_args)});
    ASSERT_TRUE(x_.has_value()) << "Xvfb did not start";
    paint_.emplace(x_->display());
    ASSERT_TRUE(paint_->ready());
    ASSERT_EQ(paint_->command(fmt::format("fill 0 0 {} {} 000000", w, h)), "ok");
    model_.emplace(w, h);
  }
  CaptureOpts opts(std::uint8_t display = 0) {
    CaptureOpts o;
    o.x_display = x_->display();
    o.display = display;
    return o;
  }
  std::unique_ptr<DesktopDuplication> open(std::uint8_t display = 0) {
    auto d = open_duplication(opts(display));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? std::move(*d) : nullptr;
  }
  void draw_pattern(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                    std::uint32_t seed) {
    ASSERT_EQ(paint_->command(fmt::format("pattern {} {} {} {} {}", x, y, w, h, seed)), "ok");
    model_->pattern(x, y, w, h, seed);
  }

  std::optional<zv::testing::Xvfb> x_;
  std::optional<zv::testing::XPaint> paint_;
  std::optional<ScreenModel> model_;
};

// Through shared memory, and through the server's image replies when it has none (a remote
// display).
class X11CaptureBothPaths : public X11Capture, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(SharedMemory, X11CaptureBothPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shm" : "ImageReplies"; });

TEST_P(X11CaptureBothPaths, FramesCarryTheDrawnPixelsAndTheirDamage) {
  start(
      640, 480,
      GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
  draw_pattern(0, 0, 640, 480, 1);
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->geometry(), (CaptureGeometry{640, 480, 0, Rotation::None, PixelFormat::Bgra8}));

  // The first frame comes at once, fully damaged, after the pointer's shape and position.
  Captured first = until<Ev::Frame>(*d);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.names(), "PointerShape PointerPosition Frame");
  const Ev::Frame* f = first.last<Ev::Frame>();
  EXPECT_TRUE(f->full_damage);
  EXPECT_EQ(f->dirty, (std::vector<DirtyRect>{{0, 0, 640, 480}}));
  EXPECT_EQ(f->sequence, 1u);
  EXPECT_EQ(std::get<TextureBacking::Opaque>(f->backing.v).value, 3u);
  EXPECT_GE(f->present_ns, f->capture_ns);
  ASSERT_EQ(first_difference(*texture_of(*d, *f), *model_), "");

  // Nothing changes: Idle at the deadline.
  auto idle = d->next(30ms);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->is<Ev::Idle>());

  // Small changes in several places: each frame reports its damage and, across all three
  // textures, shows the whole screen as drawn (the rest carried forward).
  struct Draw {
    std::uint32_t x, y, w, h, seed;
  } draws[] = {{100, 50, 200, 40, 2}, {0, 400, 640, 20, 3},  {600, 0, 40, 480, 4},
               {10, 10, 5, 5, 5},     {300, 200, 60, 60, 6}, {100, 50, 200, 40, 7},
               {0, 0, 30, 30, 8}};
  std::uint32_t seq = 1;
  for (const Draw& dr : draws) {
    draw_pattern(dr.x, dr.y, dr.w, dr.h, dr.seed);
    Captured c = until<Ev::Frame>(*d);
    ASSERT_FALSE(c.error) << c.error->message();
    const Ev::Frame* fr = c.last<Ev::Frame>();
    ASSERT_NE(fr, nullptr) << c.names();
    EXPECT_EQ(fr->sequence, ++seq);
    EXPECT_FALSE(fr->full_damage);
    std::uint64_t covered = 0;
    for (const DirtyRect& r : fr->dirty) {
      const std::int64_t x0 = std::max<std::int64_t>(r.x, dr.x),
                         y0 = std::max<std::int64_t>(r.y, dr.y);
      const std::int64_t x1 = std::min<std::int64_t>(r.x + std::int64_t{r.width}, dr.x + dr.w);
      const std::int64_t y1 = std::min<std::int64_t>(r.y + std::int64_t{r.height}, dr.y + dr.h);
      if (x0 < x1 && y0 < y1) covered += std::uint64_t(x1 - x0) * std::uint64_t(y1 - y0);
    }
    EXPECT_EQ(covered, std::uint64_t{dr.w} * dr.h) << "draw at " << dr.x << "," << dr.y;
    ASSERT_EQ(first_difference(*texture_of(*d, *fr), *model_), "") << "frame " << seq;
  }
}

TEST_F(X11Capture, AFrameDrawnInSeveralOperationsIsTakenOnce) {
  // The scrolling scene draws each of its frames as a burst: the copy that moves the screen,
  // then the new band's blocks, each its own damage. Each burst is one frame, not one for the
  // first operation and another for the rest.
  start(640, 480);
  auto d = open();
  ASSERT_TRUE(d);
  ASSERT_FALSE(until<Ev::Frame>(*d).error);
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + x_->display()};
  opt.pipes = true;
  constexpr int kFrames = 20;
  auto scene = zv::testing::ChildProcess::spawn(
      {ZV_TEST_XSCENE, "--scene", "scroll", "--fps", "20", "--frames", std::to_string(kFrames)},
      opt);
  ASSERT_TRUE(scene);
  ASSERT_EQ(scene->read_line(10s), std::optional<std::string>("ready"));
  int frames = 0;
  const auto until_time = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until_time) {
    auto e = d->next(50ms);
    ASSERT_TRUE(e) << e.error().message();
    frames += e->is<Ev::Frame>();
  }
  EXPECT_GE(frames, kFrames / 2) << "the scene's frames are taken";
  // A burst that the X server draws across a descheduling on a busy machine may split, as the
  // settle's rules intend (they are checked on explicit times in damage_test.cpp), so a few
  // more frames than bursts are allowed here.
  EXPECT_LE(frames, kFrames * 3 / 2) << "one frame per burst";
}

TEST_F(X11Capture, WhileFramesAreHeldChangesWaitForTheFirstFrameAfter) {
  start(640, 480);
  auto d = open();
  ASSERT_TRUE(d);
  ASSERT_FALSE(until<Ev::Frame>(*d).error);
  d->hold_frames(true);
  draw_pattern(10, 10, 50, 40, 21);
  draw_pattern(300, 200, 80, 30, 22);
  for (int i = 0; i < 3; ++i) {
    auto e = d->next(30ms);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_FALSE(e->is<Ev::Frame>()) << "held";
  }
  d->hold_frames(false);
  Captured c = until<Ev::Frame>(*d);
  ASSERT_FALSE(c.error) << c.error->message();
  const Ev::Frame* f = c.last<Ev::Frame>();
  ASSERT_NE(f, nullptr) << c.names();
  EXPECT_EQ(f->sequence, 2u) << "one frame for both changes";
  ASSERT_EQ(first_difference(*texture_of(*d, *f), *model_), "");
}

TEST_F(X11Capture, TwoMonitorsAndDisplaySwitch) {
  start(3840, 1080);
  ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  auto outputs = build_output_mapping(x_->display());
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].device_name, "L");
  EXPECT_EQ((*outputs)[0].index, 0u);
  EXPECT_EQ((*outputs)[1].device_name, "R");
  EXPECT_EQ((*outputs)[1].index, 1u);
  EXPECT_EQ((*outputs)[1].left, 1920);
  EXPECT_EQ((*outputs)[1].width, 1920u);
  auto missing = select_output(x_->display(), 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "дисплей 2 не найден: доступно выводов — 2");

  draw_pattern(1900, 100, 100, 50, 11);  // across both monitors
  auto d = open(1);
  ASSERT_TRUE(d);
  Captured first = until<Ev::Frame>(*d);
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first_difference(*texture_of(*d, *first.last<Ev::Frame>()), *model_, 1920), "");

  // A change on the left monitor is not this output's; one on the right is, in its pixels.
  draw_pattern(10, 10, 20, 20, 12);
  draw_pattern(1930, 500, 40, 30, 13);
  Captured c = until<Ev::Frame>(*d);
  ASSERT_FALSE(c.error);
  const Ev::Frame* f = c.last<Ev::Frame>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dirty, (std::vector<DirtyRect>{{10, 500, 40, 30}}));
  ASSERT_EQ(first_difference(*texture_of(*d, *f), *model_, 1920), "");

  // A switch to an output that does not exist changes nothing.
  auto bad = d->switch_display(7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, CaptureError::Kind::DisplayNotFound);
  EXPECT_EQ(d->display(), 1u);
  const std::uint64_t old_token = std::get<TextureBacking::Opaque>(f->backing.v).value;

  ASSERT_TRUE(d->switch_display(0).has_value());
  EXPECT_EQ(d->display(), 0u);
  EXPECT_EQ(d->output_name(), "L");
  Captured left = until<Ev::Frame>(*d);
  ASSERT_FALSE(left.error);
  const Ev::Frame* lf = left.last<Ev::Frame>();
  EXPECT_TRUE(lf->full_damage);
  ASSERT_EQ(first_difference(*texture_of(*d, *lf), *model_, 0), "");
  const std::uint64_t stale_before = d->pool()->stale_lookups();
  EXPECT_EQ(d->pool()->resolve(old_token), nullptr);
  EXPECT_EQ(d->pool()->stale_lookups(), stale_before + 1);
}

TEST_F(X11Capture, PointerShapeAndPosition) {
  start(3840, 1080);
  ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  ASSERT_EQ(paint_->command("motion 1925 7"), "ok");
  auto d = open(1);
  ASSERT_TRUE(d);
  Captured first = until<Ev::Frame>(*d);
  ASSERT_FALSE(first.error);
  const auto* pos = first.last<Ev::PointerPosition>();
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->x, 5);
  EXPECT_EQ(pos->y, 7);
  EXPECT_TRUE(pos->visible);

  ASSERT_EQ(paint_->command("cursor-bitmap"), "ok");
  Captured s = until<Ev::PointerShape>(*d);
  ASSERT_FALSE(s.error);
  const auto* shape = s.last<Ev::PointerShape>();
  ASSERT_NE(shape, nullptr) << s.names();
  EXPECT_EQ(shape->hot_x, zv::testing::kBitmapCursorHotX);
  EXPECT_EQ(shape->hot_y, zv::testing::kBitmapCursorHotY);
  auto img = cursor::convert_pointer_shape(*shape);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  ASSERT_EQ(img->width, zv::testing::kBitmapCursorSize);
  for (std::uint32_t y = 0; y < img->height; ++y)
    for (std::uint32_t x = 0; x < img->width; ++x) {
      const std::uint32_t argb = zv::testing::bitmap_cursor_argb(x, y);
      const std::uint8_t* p = img->pixels.data() + (std::size_t{y} * img->width + x) * 4;
      ASSERT_EQ(p[0], argb & 0xFF) << x << "," << y;
      ASSERT_EQ(p[2], (argb >> 16) & 0xFF) << x << "," << y;
      ASSERT_EQ(p[3], argb >> 24) << x << "," << y;
    }

  // Moving on the output; then onto the other monitor: hidden, at the last point.
  ASSERT_EQ(paint_->command("motion 2000 300"), "ok");
  Captured m = until<Ev::PointerPosition>(*d);
  ASSERT_NE(m.last<Ev::PointerPosition>(), nullptr);
  EXPECT_EQ(m.last<Ev::PointerPosition>()->x, 80);
  EXPECT_EQ(m.last<Ev::PointerPosition>()->y, 300);
  ASSERT_EQ(paint_->command("motion 100 100"), "ok");
  Captured away = until<Ev::PointerPosition>(*d);
  const auto* hidden = away.last<Ev::PointerPosition>();
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(hidden->visible);
  EXPECT_EQ(hidden->x, 80);
  EXPECT_EQ(hidden->y, 300);
  // A program's warp (no device motion) is seen as well.
  ASSERT_EQ(paint_->command("warp 1930 40"), "ok");
  Captured warped = until<Ev::PointerPosition>(*d);
  ASSERT_NE(warped.last<Ev::PointerPosition>(), nullptr);
  EXPECT_EQ(warped.last<Ev::PointerPosition>()->x, 10);
  EXPECT_TRUE(warped.last<Ev::PointerPosition>()->visible);
}

TEST_F(X11Capture, ScreenResizeAndServerLossAreRecovered) {
  start(1280, 720);
  auto d = open();
  ASSERT_TRUE(d);
  Captured first = until<Ev::Frame>(*d);
  ASSERT_FALSE(first.error);
  const std::uint64_t token =
      std::get<TextureBacking::Opaque>(first.last<Ev::Frame>()->backing.v).value;

  // A smaller screen loses the capture (as an access loss) until it is re-created.
  ASSERT_EQ(
      x_->run({"xrandr", "--newmode", "small", "0", "640", "0", "0", "0", "480", "0", "0", "0"}),
      0);
  ASSERT_EQ(x_->run({"xrandr", "--addmode", "screen", "small"}), 0);
  ASSERT_EQ(x_->run({"xrandr", "--output", "screen", "--mode", "small", "--fb", "640x480"}), 0);
  Captured lost = until<Ev::Frame>(*d);
  ASSERT_TRUE(lost.error.has_value()) << lost.names();
  EXPECT_EQ(lost.error->kind, CaptureError::Kind::AccessLost);
  EXPECT_EQ(lost.error->hr, hresult::kAccessLost);
  EXPECT_NE(lost.error->detail.find("1280x720 → 640x480"), std::string::npos) << lost.error->detail;
  auto closed = d->next(0ms);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "захват потерял доступ к выводу (код 0x00000000) в next: дубликация закрыта, нужен "
            "recover()");
  EXPECT_EQ(d->pool()->resolve(token), nullptr);

  ASSERT_TRUE(d->recover().has_value());
  EXPECT_EQ(d->geometry().width, 640u);
  Captured after = until<Ev::Frame>(*d);
  ASSERT_FALSE(after.error);
  EXPECT_TRUE(after.last<Ev::Frame>()->full_damage);
  EXPECT_EQ(after.last<Ev::Frame>()->sequence, 2u);  // the frame counter carries on

  // The server dies: lost; while it is away recovery finds the display gone; once it is back
  // on the same display, recovery succeeds.
  const int number = x_->number();
  x_->kill();
  paint_.reset();
  Captured dead = until<Ev::Frame>(*d);
  ASSERT_TRUE(dead.error.has_value());
  EXPECT_EQ(dead.error->kind, CaptureError::Kind::AccessLost);
  auto away = d->recover();
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind, CaptureError::Kind::DisplayGone);
  x_ = zv::testing::Xvfb::start({.width = 800, .height = 600, .display_number = number});
  ASSERT_TRUE(x_.has_value());
  ASSERT_TRUE(d->recover().has_value());
  EXPECT_EQ(d->geometry().width, 800u);
  Captured back = until<Ev::Frame>(*d);
  ASSERT_FALSE(back.error) << back.error->message();
  EXPECT_TRUE(back.last<Ev::Frame>()->full_damage);
}

}  // namespace
}  // namespace zv::capture
