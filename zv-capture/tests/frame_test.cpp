#include <gtest/gtest.h>

#include <thread>

#include "zv/capture/frame.hpp"

namespace zv::capture {
namespace {

TEST(FrameDevice, TexturesAreZeroedPackedImagesOfTheirDevice) {
  auto device = FrameDevice::create();
  auto tex = device->create_texture(3, 2, PixelFormat::Bgra8);
  ASSERT_TRUE(tex.has_value());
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
  for (const Case& c : {Case{0, 10, PixelFormat::Bgra8}, Case{10, 0, PixelFormat::Bgra8},
                        Case{16385, 10, PixelFormat::Bgra8}, Case{8, 8, PixelFormat::Nv12}}) {
    auto tex = device->create_texture(c.w, c.h, c.f);
    ASSERT_FALSE(tex.has_value());
    EXPECT_EQ(tex.error().kind, CaptureError::Kind::Os);
    EXPECT_EQ(tex.error().op, "CreateTexture2D");
  }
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
