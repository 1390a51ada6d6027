// The frame device's colour converters and the textures made for them.
#include "zv/codec/gpu_csc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::codec {
namespace {

using capture::PixelFormat;
using namespace std::chrono_literals;

// The shell's exit status is the answer: zero when it can resolve the command. Output is discarded
// to keep the test log quiet.
bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// The value() call throws if the texture is refused, which ends the calling test at once instead
// of letting it go on without an input.
TextureRef desktop_bgra_texture(FrameDevice& device, std::uint32_t w, std::uint32_t h) {
  const auto px = testing::desktop_picture(w, h, 7);
  return create_bgra_texture(device, w, h, px).value();
}

// The converters against ffmpeg's own BT.709 limited-range conversion of the same picture to
// 4:4:4: AYUV and the NV12 luma per pixel, the NV12 chroma against the mean of each 2 x 2
// block of ffmpeg's chroma; each within one step.
TEST(GpuCsc, AgreesWithFfmpegsConversion) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed (package ffmpeg)";
  constexpr std::uint32_t kW = 320, kH = 180;
  testing::TempDir dir;
  auto device = FrameDevice::create();
  const TextureRef input = desktop_bgra_texture(*device, kW, kH);
  // The mapped bytes are written as they lie, padding included. ffmpeg expects packed rows, so
  // this relies on a row pitch of 320 * 4 = 1280 bytes.
  testing::write_file(
      dir / "in.bgra",
      std::string_view(reinterpret_cast<const char*>(input->data()), input->size_bytes()));
  // Raw video has no header, so the pixel format and size must be spelled out, and "320x180" must
  // follow kW and kH if they change. Planar yuv444p output keeps a chroma sample for every pixel,
  // which lets the test do its own averaging for NV12.
  auto ffmpeg = testing::ChildProcess::spawn({"ffmpeg",
                                              "-v",
                                              "error",
                                              "-f",
                                              "rawvideo",
                                              "-pix_fmt",
                                              "bgra",
                                              "-s",
                                              "320x180",
                                              "-i",
                                              (dir / "in.bgra").string(),
                                              "-sws_flags",
                                              "accurate_rnd+bitexact",
                                              "-vf",
                                              "scale=out_color_matrix=bt709:out_range=tv",
                                              "-pix_fmt",
                                              "yuv444p",
                                              "-f",
                                              "rawvideo",
                                              "-y",
                                              (dir / "ref.yuv").string()},
                                             {});
  ASSERT_TRUE(ffmpeg);
  ASSERT_EQ(ffmpeg->wait(60s), 0);
  const std::string ref = testing::read_file(dir / "ref.yuv");
  // Three full planes make 320 * 180 * 3 = 172800 bytes. The check must stay fatal, since at()
  // below indexes without a bounds test.
  ASSERT_EQ(ref.size(), std::size_t{kW} * kH * 3);
  // Planes 0, 1 and 2 are Y, U and V. For plane 1, x 2, y 1 the index is 57600 + 320 + 2 = 57922.
  // The cast through uint8_t matters where char is signed: a luma of 235 would otherwise read as
  // -21.
  auto at = [&](int plane, std::uint32_t x, std::uint32_t y) {
    return static_cast<int>(static_cast<std::uint8_t>(ref[plane * kW * kH + y * kW + x]));
  };

  auto nv12 = create_nv12_texture(*device, kW, kH).value();
  auto to_nv12 = GpuCsc::create(input, nv12, ChromaMode::Yuv420).value();
  auto ayuv = device
                  ->create_texture(kW, kH, PixelFormat::Ayuv,
                                   capture::kBindUnorderedAccess | capture::kBindRenderTarget)
                  .value();
  auto to_ayuv = GpuCsc::create(input, ayuv, ChromaMode::Yuv444).value();
  {
    // One lock covers both runs, and the enclosing braces release it before the pixels are read
    // back.
    capture::DeviceLock lock = capture::lock_device(*device);
    to_nv12.run();
    to_ayuv.run();
  }
  int worst = 0;
  // Keeps only the largest difference, so the four comparisons per pixel end in a single assertion
  // after the loops rather than a flood of failures.
  auto check = [&](int ours, int theirs) { worst = std::max(worst, std::abs(ours - theirs)); };
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // AYUV lies in memory as V, U, Y, A, so byte 2 is compared with plane 0 and byte 0 with
      // plane 2.
      const std::uint8_t* t = ayuv->data() + y * ayuv->row_pitch() + x * 4;
      check(t[2], at(0, x, y));
      check(t[1], at(1, x, y));
      check(t[0], at(2, x, y));
      EXPECT_EQ(t[3], 255);
      check(nv12->data()[y * nv12->row_pitch() + x], at(0, x, y));
    }
  }
  for (std::uint32_t cy = 0; cy < kH / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < kW / 2; ++cx) {
      for (int p = 1; p <= 2; ++p) {
        // The sum is kept undivided to avoid a rounding of its own. If the four samples add up to
        // 514 (mean 128.5), results from 127 to 130 pass, as 4 * 127 and 4 * 130 are both 6 away,
        // while 126 is 10 away and fails.
        const int sum = at(p, 2 * cx, 2 * cy) + at(p, 2 * cx + 1, 2 * cy) +
                        at(p, 2 * cx, 2 * cy + 1) + at(p, 2 * cx + 1, 2 * cy + 1);
        // NV12 interleaves chroma: U at byte 2 * cx and V right after it, so p - 1 selects the
        // component. The chroma rows use the same pitch as the luma rows.
        const int ours = nv12->uv_plane()[cy * nv12->row_pitch() + 2 * cx + (p - 1)];
        // ffmpeg's samples are rounded already: their mean is within half a step of the exact
        // one, so the bound is one and a half steps, checked on four times the values.
        EXPECT_LE(std::abs(4 * ours - sum), 6) << cx << "," << cy << " plane " << p;
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(GpuCsc, RefusalsAndRebinding) {
  auto device = FrameDevice::create();
  const TextureRef in = desktop_bgra_texture(*device, 64, 32);
  const TextureRef out = create_nv12_texture(*device, 64, 32).value();
  const TextureRef taller = create_nv12_texture(*device, 64, 34).value();

  auto mismatch = GpuCsc::create(in, taller, ChromaMode::Yuv420);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "размеры не совпали: вход 64x32, выход 64x34");
  // The sizes agree here, so the refusal can come only from the chroma mode.
  auto packed = GpuCsc::create(in, out, ChromaMode::Avc444Packed);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().kind, CscError::Kind::UnsupportedChroma);
  // An NV12 output for 4:4:4 would be written past its end: the view is refused.
  auto wrong = GpuCsc::create(in, out, ChromaMode::Yuv444);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CscError::Kind::UavCreate);

  auto csc = GpuCsc::create(in, out, ChromaMode::Yuv420);
  ASSERT_TRUE(csc) << csc.error().message();
  // A refused rebind must leave the converter usable: the same object accepts another input and
  // runs further down.
  const TextureRef other_size = desktop_bgra_texture(*device, 64, 30);
  auto refused = csc->rebind_input(other_size);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "размеры не совпали: вход 64x30, выход 64x32");
  // A white input of the stored size replaces the old one: the output becomes Y 235.
  const std::vector<std::uint8_t> white(64 * 32 * 4, 255);
  const TextureRef blank = create_bgra_texture(*device, 64, 32, white).value();
  ASSERT_TRUE(csc->rebind_input(blank));
  csc->run();
  // White maps to the top of limited range, 16 + 219 = 235, with neutral chroma 128. One luma and
  // one chroma sample are enough to show that the run read the new input.
  EXPECT_EQ(out->data()[0], 235);
  EXPECT_EQ(out->uv_plane()[0], 128);
}

TEST(Nv12PixelCsc, SizesBindingsAndTargets) {
  // The output size in the message is the request rounded down to even, so 1081 rows are reported
  // against 1080.
  auto odd = Nv12PixelCsc::create(1920, 1081);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "размеры не совпали: вход 1920x1081, выход 1920x1080");

  auto device = FrameDevice::create();
  auto target_tex = create_nv12_texture(*device, 64, 32).value();
  auto small = create_nv12_target_views(target_tex, 66, 32);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "размеры не совпали: вход 66x32, выход 64x32");
  auto target = create_nv12_target_views(target_tex, 64, 32).value();

  // A larger input is drawn from its top-left corner.
  auto csc = Nv12PixelCsc::create(64, 32).value();
  const TextureRef big = desktop_bgra_texture(*device, 80, 40);
  ASSERT_TRUE(csc.run(big, target));
  // The second run with the same texture reuses its binding, so the counter stays at 1.
  ASSERT_TRUE(csc.run(big, target));
  EXPECT_EQ(csc.input_bindings(), 1u);
  auto reference = create_nv12_texture(*device, 64, 32).value();
  // The CPU conversion supplies the expected bytes. Passing the 80-pixel row pitch with a size of
  // 64 x 32 makes it read the same top-left part.
  bgra_to_nv12(BgraImage{big->data(), big->row_pitch(), 64, 32},
               Nv12Planes{reference->data(), 64, reference->uv_plane(), 64});
  // 64 * 48 bytes span both planes: 2048 of luma and 1024 of chroma. The comparison is exact and
  // takes rows as packed, with chroma directly after luma.
  EXPECT_EQ(std::vector<std::uint8_t>(target_tex->data(), target_tex->data() + 64 * 48),
            std::vector<std::uint8_t>(reference->data(), reference->data() + 64 * 48));

  // Only the height falls short, by two rows. A larger input is cropped, but a smaller one cannot
  // fill the target.
  const TextureRef tiny = desktop_bgra_texture(*device, 64, 30);
  auto refused = csc.run(tiny, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "размеры не совпали: вход 64x30, выход 64x32");
  ASSERT_TRUE(csc.run(desktop_bgra_texture(*device, 64, 32), target));
  // The count is 2, not 3: the new texture added a binding and the refused one did not.
  EXPECT_EQ(csc.input_bindings(), 2u);
}

TEST(CscTextures, Nv12AndBgraTextures) {
  auto device = FrameDevice::create();
  auto odd = create_nv12_texture(*device, 1920, 1081);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "недопустимый размер кадра 1920x1081: NV12 требует чётных ширины и высоты");
  auto nv12 = create_nv12_texture(*device, 1920, 1080).value();
  EXPECT_EQ(nv12->format(), PixelFormat::Nv12);
  // Both binds are needed because the converters write NV12 in two ways: through unordered access
  // views and through render target views.
  EXPECT_EQ(nv12->binds(), capture::kBindRenderTarget | capture::kBindUnorderedAccess);

  const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
  auto bgra = create_bgra_texture(*device, 2, 1, px).value();
  EXPECT_EQ(std::vector<std::uint8_t>(bgra->data(), bgra->data() + 8), px);
  // A 2 x 2 BGRA picture needs 16 bytes and px holds 8, so creation is refused instead of reading
  // past the end of the buffer.
  auto short_pixels = create_bgra_texture(*device, 2, 2, px);
  ASSERT_FALSE(short_pixels);
  EXPECT_EQ(short_pixels.error().kind, GpuError::Kind::TextureCreate);

  // This comes after the successful creations because they share the device, and NV12 textures ask
  // for this very bind.
  device->refuse_bind_for_test(capture::kBindUnorderedAccess);
  auto refused = create_nv12_texture(*device, 64, 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GpuError::Kind::TextureCreate);
  // The error carries the label of the texture that failed, which message() puts into its text.
  EXPECT_EQ(refused.error().what, "NV12-выход CSC");
}

}  // namespace
}  // namespace zv::codec
