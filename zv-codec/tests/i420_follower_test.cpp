#include "zv/codec/i420_follower.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zv::codec {
namespace {

using capture::DirtyRect;

// A screen that changes by painted rectangles, stored into a real pool the way the capture
// thread stores frames (the whole frame lands in the slot's texture), with the follower
// converting after each store, and an encoder that takes pictures as the stage would.
struct Rig {
  std::uint32_t w, h;  // the screen; the pictures are its even top-left part
  std::shared_ptr<capture::FrameDevice> device = capture::FrameDevice::create();
  capture::TexturePool pool;
  std::shared_ptr<I420Follower> follower;
  std::vector<std::uint8_t> screen;
  std::uint32_t sequence = 0;
  std::mt19937 rng{7};
  // The encoder's side: the picture it holds and which frame that is.
  I420Buffer held;
  FollowTag held_tag;

  Rig(std::uint32_t width, std::uint32_t height)
      : w(width),
        h(height),
        follower(std::make_shared<I420Follower>(width & ~1u, height & ~1u, CscPath::Portable)),
        screen(std::size_t{width} * height * 4, 0) {
    pool.set_follower(follower);
    pool.set_following(true);
    held = I420Buffer::black(width & ~1u, height & ~1u);
    for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<std::uint8_t>(rng());
  }

  // Paints a rectangle anywhere (odd edges, partly outside) and returns it as damage.
  DirtyRect paint() {
    const std::int32_t x = static_cast<std::int32_t>(rng() % (w + 6)) - 3;
    const std::int32_t y = static_cast<std::int32_t>(rng() % (h + 6)) - 3;
    const std::uint32_t rw = 1 + rng() % 13, rh = 1 + rng() % 9;
    const std::uint8_t b = static_cast<std::uint8_t>(rng()), g = static_cast<std::uint8_t>(rng()),
                       r = static_cast<std::uint8_t>(rng());
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + rw, w);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + rh, h);
    for (std::int64_t yy = std::max(y, 0); yy < y1; ++yy)
      for (std::int64_t xx = std::max(x, 0); xx < x1; ++xx) {
        std::uint8_t* p = &screen[(static_cast<std::size_t>(yy) * w + xx) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
      }
    return {x, y, rw, rh};
  }

  // Stores the screen as the next frame with `damage` and lets the follower run; the token.
  std::uint64_t store(const std::vector<DirtyRect>& damage, bool full) {
    auto token = pool.store(
        {w, h, PixelFormat::Bgra8},
        [&](std::uint32_t, const capture::TextureDesc& d) {
          return device->create_texture(d.width, d.height, d.format);
        },
        [&](std::uint32_t, capture::FrameTexture& t,
            bool) -> std::expected<void, capture::CaptureError> {
          for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(t.data() + std::size_t{y} * t.row_pitch(), &screen[std::size_t{y} * w * 4],
                        std::size_t{w} * 4);
          return {};
        });
    EXPECT_TRUE(token.has_value());
    ++sequence;
    pool.follow(*token, sequence, damage, {}, full);
    return *token;
  }

  // The screen converted whole, as the encoder would have converted it itself.
  I420Buffer whole() const {
    I420Buffer b = I420Buffer::black(w & ~1u, h & ~1u);
    bgra_to_i420(BgraImage{screen.data(), std::size_t{w} * 4, b.width, b.height}, b.planes(),
                 CscPath::Portable);
    return b;
  }
};

bool same(const I420Buffer& a, const I420Buffer& b) {
  return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

TEST(I420Follower, ThePictureTakenIsTheWholeConversionWhicheverFramesTheEncoderTook) {
  // Frames of a few painted rectangles each; the encoder takes every n-th (the pictures it
  // gives back in exchange are older frames, which the slots bring up to date from there).
  struct Case {
    const char* what;
    std::uint32_t w, h;
    int take_every;
    int frames;
    int full_every;  // 0: never full damage
  };
  const Case cases[] = {
      {"every frame, even size", 64, 48, 1, 60, 0},
      {"every frame, odd screen cropped", 65, 49, 1, 60, 0},
      {"every third frame", 64, 48, 3, 60, 0},
      {"every 20th frame: older than the history", 64, 48, 20, 80, 0},
      {"a full frame now and then", 64, 48, 2, 60, 7},
  };
  for (const auto& c : cases) {
    Rig rig(c.w, c.h);
    for (int f = 1; f <= c.frames; ++f) {
      std::vector<DirtyRect> damage;
      const int n = 1 + static_cast<int>(rig.rng() % 4);
      for (int i = 0; i < n; ++i) damage.push_back(rig.paint());
      const std::uint64_t token = rig.store(damage, c.full_every != 0 && f % c.full_every == 0);
      if (f % c.take_every != 0) continue;
      ASSERT_TRUE(rig.follower->take(token, rig.held, rig.held_tag)) << c.what << ", frame " << f;
      ASSERT_TRUE(same(rig.held, rig.whole())) << c.what << ", frame " << f;
      EXPECT_EQ(rig.held_tag.sequence, rig.sequence) << c.what;
    }
    const auto n = rig.follower->counters();
    EXPECT_GT(n.partial, 0u) << c.what << ": small changes are converted in place";
    if (c.take_every == 20) {
      EXPECT_GT(n.whole, 3u) << c.what;
    }
  }
}

TEST(I420Follower, AFrameIsTakenOnlyWhileItIsTheSlotsAndOnlyOnce) {
  Rig rig(32, 16);
  const std::uint64_t first = rig.store({rig.paint()}, false);
  const std::uint64_t second = rig.store({rig.paint()}, false);
  EXPECT_FALSE(rig.follower->take(first + 3, rig.held, rig.held_tag)) << "a token not stored";
  ASSERT_TRUE(rig.follower->take(second, rig.held, rig.held_tag));
  EXPECT_FALSE(rig.follower->take(second, rig.held, rig.held_tag)) << "taken already";
  rig.store({rig.paint()}, false);
  rig.store({rig.paint()}, false);  // the first one's slot again
  EXPECT_FALSE(rig.follower->take(first, rig.held, rig.held_tag)) << "its slot was reused";
}

TEST(I420Follower, NothingFollowsWhileFollowingIsOffAndAGapOrAnEmptiedPoolStartsWhole) {
  Rig rig(64, 48);
  for (int i = 0; i < 3; ++i) rig.store({rig.paint()}, false);  // each slot holds a picture
  rig.pool.set_following(false);
  const std::uint64_t unseen = rig.store({rig.paint()}, false);
  EXPECT_FALSE(rig.follower->take(unseen, rig.held, rig.held_tag));
  rig.pool.set_following(true);
  // After the gap the next slot's picture cannot be brought up to date by the damage seen:
  // converted whole, and right.
  const auto before = rig.follower->counters().whole;
  const std::uint64_t after_gap = rig.store({rig.paint()}, false);
  EXPECT_EQ(rig.follower->counters().whole, before + 1);
  ASSERT_TRUE(rig.follower->take(after_gap, rig.held, rig.held_tag));
  EXPECT_TRUE(same(rig.held, rig.whole()));
  // An emptied pool (a recovery, a new display): what the slots held no longer counts.
  rig.pool.empty();
  const auto emptied = rig.follower->counters().whole;
  for (int i = 0; i < 4; ++i) rig.store({rig.paint()}, false);
  EXPECT_EQ(rig.follower->counters().whole, emptied + 3) << "each slot once, then in place";
}

TEST(I420Follower, AFrameSmallerThanThePicturesIsNotConverted) {
  auto device = capture::FrameDevice::create();
  I420Follower follower(64, 48);
  auto small = device->create_texture(32, 48, PixelFormat::Bgra8).value();
  follower.stored({0, 3, small.get(), 1, {}, {}, true});
  I420Buffer held = I420Buffer::black(64, 48);
  FollowTag tag;
  EXPECT_FALSE(follower.take(3, held, tag));
  EXPECT_EQ(follower.counters().skipped, 1u);
}

}  // namespace
}  // namespace zv::codec
