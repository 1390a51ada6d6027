/*
 * Exercises textures whose pixels the tests read and write directly through data(), and the device
 * that creates them. Creation is checked for layout, refused sizes and refused uses. Copies and
 * staging reads take a DeviceLock as an argument, so a test locks the device first and keeps that
 * lock for the whole sequence. The last tests cover the exclusion between two lock holders and the
 * debug texts of the texture backings.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zv/capture/frame.hpp"

namespace zv::capture {
namespace {

TEST(FrameDevice, TexturesAreZeroedPackedImagesOfTheirDevice) {
  auto device = FrameDevice::create();
  auto tex = device->create_texture(3, 2, PixelFormat::Bgra8);
  ASSERT_TRUE(tex.has_value());
  // Rows are packed without padding: 3 pixels of 4 bytes make 12, and two rows make 24.
  EXPECT_EQ((*tex)->row_pitch(), 12u);
  EXPECT_EQ((*tex)->size_bytes(), 24u);
  EXPECT_EQ((*tex)->device(), device.get());
  for (std::size_t i = 0; i < (*tex)->size_bytes(); ++i) EXPECT_EQ((*tex)->data()[i], 0);
  const MappedTexture m = map_for_read(**tex);
  EXPECT_EQ(m.data, (*tex)->data());
  EXPECT_EQ(m.width, 3u);
  EXPECT_EQ(m.height, 2u);
}

TEST(FrameDevice, RefusesSizesAndFormatsItCannotHold) {
  auto device = FrameDevice::create();
  struct Case {
    std::uint32_t w, h;
    PixelFormat f;
  };
  // Zero sides and a side of 16385 are refused, and so is an odd width or height for Nv12, whose
  // chroma samples each cover 2 x 2 pixels.
  for (const Case& c : {Case{0, 10, PixelFormat::Bgra8}, Case{10, 0, PixelFormat::Bgra8},
                        Case{16385, 10, PixelFormat::Bgra8}, Case{8, 7, PixelFormat::Nv12},
                        Case{7, 8, PixelFormat::Nv12}}) {
    auto tex = device->create_texture(c.w, c.h, c.f);
    ASSERT_FALSE(tex.has_value());
    EXPECT_EQ(tex.error().kind, CaptureError::Kind::Os);
    EXPECT_EQ(tex.error().op, "CreateTexture2D");
  }
}

TEST(FrameDevice, Nv12TexturesHoldTheirTwoPlanes) {
  auto device = FrameDevice::create();
  auto tex = device->create_texture(6, 4, PixelFormat::Nv12, kBindRenderTarget);
  ASSERT_TRUE(tex.has_value());
  EXPECT_EQ((*tex)->row_pitch(), 6u);
  // The Y plane takes 6 x 4 = 24 bytes and the interleaved UV plane, at half height, 6 x 2 = 12
  // more, so UV starts at offset 24.
  EXPECT_EQ((*tex)->size_bytes(), 36u);
  EXPECT_EQ((*tex)->uv_plane(), (*tex)->data() + 24);
  EXPECT_EQ((*tex)->binds(), kBindRenderTarget);
  auto bgra = device->create_texture(6, 4, PixelFormat::Bgra8);
  ASSERT_TRUE(bgra.has_value());
  EXPECT_EQ((*bgra)->uv_plane(), nullptr);
}

TEST(FrameDevice, RefusedUseFailsOnlyTexturesWithThatUse) {
  auto device = FrameDevice::create();
  device->refuse_bind_for_test(kBindUnorderedAccess);
  EXPECT_TRUE(device->create_texture(4, 4, PixelFormat::Bgra8, kBindShaderResource));
  // One refused bit in the combination is enough to fail the creation, even though the other use
  // is allowed.
  auto refused =
      device->create_texture(4, 4, PixelFormat::Nv12, kBindRenderTarget | kBindUnorderedAccess);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().op, "CreateTexture2D");
}

TEST(FrameDevice, RegionAndWholeCopiesAndStagingReads) {
  auto device = FrameDevice::create();
  auto src = device->create_texture(4, 4, PixelFormat::Nv12).value();
  // Each byte holds its own offset, so a copied value tells where it came from.
  for (std::size_t i = 0; i < src->size_bytes(); ++i) src->data()[i] = static_cast<std::uint8_t>(i);
  auto dst = device->create_texture(4, 4, PixelFormat::Nv12).value();
  DeviceLock lock = lock_device(*device);
  // The lower right 2 x 2 block of Y (and its one UV pair) to the upper left.
  ASSERT_TRUE(copy_region(lock, *dst, 0, 0, *src, {2, 2, 2, 2}));
  const std::vector<std::uint8_t> region = read_staging(lock, *dst);
  // Y at (2, 2) is at 2 * 4 + 2 = 10, and the row below starts at 14. The UV pair is in the second
  // chroma row, at 16 + 4 + 2 = 22. It lands at offset 16, the start of the target's UV plane.
  const std::vector<std::uint8_t> want = {10, 11, 0, 0, 14, 15, 0, 0, 0, 0, 0, 0,
                                          0,  0,  0, 0, 22, 23, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(region, want);
  ASSERT_TRUE(copy_texture(lock, *dst, *src));
  EXPECT_EQ(read_staging(lock, *dst), read_staging(lock, *src));

  struct Bad {
    std::uint32_t dx, dy;
    TextureBox box;
  };
  // In order: a box past the source's right edge, a target outside the texture, an odd x that
  // would split a chroma pair, and a width near the 32-bit limit.
  for (const Bad& b : {Bad{0, 0, {3, 0, 2, 2}}, Bad{4, 0, {0, 0, 2, 2}}, Bad{0, 0, {1, 0, 2, 2}},
                       Bad{0, 0, {0, 0, 0xFFFFFFFEu, 2}}}) {
    EXPECT_FALSE(copy_region(lock, *dst, b.dx, b.dy, *src, b.box)) << b.box.x << "," << b.dx;
  }
  auto other = device->create_texture(4, 2, PixelFormat::Nv12).value();
  // A whole copy needs equal sizes; 4 x 2 cannot take 4 x 4.
  EXPECT_FALSE(copy_texture(lock, *other, *src));
}

TEST(DeviceLock, SerialisesTheTwoSides) {
  auto device = FrameDevice::create();
  DeviceLock first = lock_device(*device);
  ASSERT_TRUE(first.held() || device_lock_disabled());
  if (device_lock_disabled()) GTEST_SKIP() << "ZV_D3D_NO_SECTION=1 switches the lock off";
  std::atomic<bool> got{false};
  std::jthread other([&] {
    DeviceLock second = lock_device(*device);
    got = true;
  });
  EXPECT_FALSE(got.load());
  // Assigning an empty lock releases the section. This must come before the join, or the other
  // thread would wait for it forever.
  first = DeviceLock{};
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(TextureBacking, DebugTextNamesTheVariant) {
  EXPECT_EQ(TextureBacking::opaque(7).diag().render(), "Opaque");
  EXPECT_EQ(TextureBacking::system(SharedBytes({1, 2})).diag().render(), "System");
  EXPECT_EQ(TextureBacking::texture(nullptr, 2).diag().render(),
            "D3d11 { texture: 0x0, subresource: 2 }");
  EXPECT_EQ(name_of(PixelFormat::R10G10B10A2), "R10G10B10A2");
}

}  // namespace
}  // namespace zv::capture
