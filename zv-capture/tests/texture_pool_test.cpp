/*
 * Tests a pool of three texture slots that are filled in turn and addressed by tokens. A token is
 * the number of the copy times three plus the slot, so it identifies one stored frame and not just
 * a place. Resolving a token whose slot has been refilled or emptied gives null and counts as a
 * stale lookup. The tests follow this through reuse, size changes and failed copies.
 */
#include <gtest/gtest.h>

#include "zv/capture/texture_pool.hpp"

namespace zv::capture {
namespace {

// Supplies the two callbacks that store() needs: one creates a real texture and counts it, the
// other stamps the first byte with a running number, so a test can tell which store wrote the
// pixels.
struct PoolFixture {
  std::shared_ptr<FrameDevice> device = FrameDevice::create();
  TexturePool pool;
  int created = 0;
  std::uint8_t fill = 0;

  std::expected<std::uint64_t, CaptureError> store(std::uint32_t w, std::uint32_t h) {
    return pool.store(
        {w, h, PixelFormat::Bgra8},
        [&](std::uint32_t, const TextureDesc& d) {
          ++created;
          return device->create_texture(d.width, d.height, d.format);
        },
        [&](std::uint32_t, FrameTexture& t, bool) -> std::expected<void, CaptureError> {
          t.data()[0] = ++fill;
          return {};
        });
  }
};

TEST(TexturePool, TokensSlotsAndLazyTextures) {
  PoolFixture f;
  std::vector<std::uint64_t> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(f.store(64, 32).value());
  // The fourth copy returns to slot 0: 4 * 3 + 0 = 12; the fifth gives 5 * 3 + 1 = 16.
  EXPECT_EQ(tokens, (std::vector<std::uint64_t>{3, 7, 11, 12, 16}));
  for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i] % 3, i % 3);
  EXPECT_EQ(f.created, 3);  // one texture per slot, reused afterwards

  // Tokens 3 and 7 were overwritten by 12 and 16; 11 is still in its slot.
  EXPECT_EQ(f.pool.resolve(3), nullptr);
  EXPECT_EQ(f.pool.resolve(7), nullptr);
  TextureRef t11 = f.pool.resolve(11);
  ASSERT_NE(t11, nullptr);
  EXPECT_EQ(t11->data()[0], 3);
  EXPECT_EQ(f.pool.resolve(16)->data()[0], 5);
  EXPECT_EQ(f.pool.stale_lookups(), 2u);
}

TEST(TexturePool, ASizeChangeEmptiesThePool) {
  PoolFixture f;
  const std::uint64_t a = f.store(1920, 1080).value();
  const std::uint64_t b = f.store(1920, 1080).value();
  TextureRef held = f.pool.resolve(b);
  const std::uint64_t c = f.store(2560, 1440).value();
  EXPECT_EQ(c % 3, 0u);  // back to slot 0
  EXPECT_EQ(f.pool.resolve(a), nullptr);
  EXPECT_EQ(f.pool.resolve(b), nullptr);
  EXPECT_EQ(f.pool.stale_lookups(), 2u);
  EXPECT_EQ(f.pool.resolve(c)->width(), 2560u);
  EXPECT_EQ(held->width(), 1920u);  // an encoder's reference outlives the slot
  // Two textures of the old size and one of the new: slots get a texture only when they are used.
  EXPECT_EQ(f.created, 3);

  // Emptying keeps the copy counter: no token comes back.
  f.pool.empty();
  EXPECT_EQ(f.pool.resolve(c), nullptr);
  EXPECT_EQ(f.store(8, 8).value(), 0u + 4 * 3);
}

TEST(TexturePool, AFailedCopyLeavesTheSlotWithoutAFrame) {
  PoolFixture f;
  const std::uint64_t first = f.store(8, 8).value();
  f.store(8, 8).value();
  f.store(8, 8).value();
  auto failed = f.pool.store(
      {8, 8, PixelFormat::Bgra8},
      [&](std::uint32_t, const TextureDesc&) -> std::expected<TextureRef, CaptureError> {
        // Slot 0 already has a texture of this size, so this null is not what fails the store; the
        // copy's error is.
        return nullptr;
      },
      [](std::uint32_t, FrameTexture&, bool) -> std::expected<void, CaptureError> {
        return std::unexpected(CaptureError::access_lost("AcquireNextFrame", 0, "x"));
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CaptureError::Kind::AccessLost);
  EXPECT_EQ(f.pool.resolve(first), nullptr);  // its pixels may be half overwritten
  // The failed copy does not advance the counter, so the next token is 4 * 3 + 0 = 12.
  EXPECT_EQ(f.pool.copies(), 3u);
  // The same slot is used by the next frame.
  EXPECT_EQ(f.store(8, 8).value(), 0u + 4 * 3);

  TexturePool empty;
  // A new pool has to create its texture, and a creation that succeeds with null is turned into an
  // error before the copy could use it.
  auto none = empty.store(
      {8, 8, PixelFormat::Bgra8},
      [](std::uint32_t, const TextureDesc&) -> std::expected<TextureRef, CaptureError> {
        return nullptr;
      },
      [](std::uint32_t, FrameTexture&, bool) -> std::expected<void, CaptureError> { return {}; });
  EXPECT_EQ(none.error().message(),
            "ошибка Windows в CreateTexture2D (HRESULT 0x00000000): CreateTexture2D вернул успех "
            "без текстуры");
}

}  // namespace
}  // namespace zv::capture
