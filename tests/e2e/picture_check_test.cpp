// The measuring side of the stream tests: the still picture of the scene program as the X
// server holds it, the conversion of a screen into what a decoder should give back, the
// YUV4MPEG2 reader and the PSNR figure.
#include "zv/testing/picture_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using zv::testing::I420Image;

I420Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  I420Image f;
  f.width = w;
  f.height = h;
  f.y.assign(std::size_t{w} * h, y);
  f.u.assign(std::size_t{f.chroma_width()} * f.chroma_height(), u);
  f.v.assign(f.u.size(), v);
  return f;
}

TEST(PictureCheck, ConvertsTheScreenAsBt709LimitedRange) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::RgbImage img{2, 2, {}};
    for (int i = 0; i < 4; ++i) img.rgb.insert(img.rgb.end(), {c.r, c.g, c.b});
    const auto out = zv::testing::i420_from_rgb(img);
    EXPECT_EQ(out.y[0], c.y);
    EXPECT_EQ(out.y[3], c.y);
    EXPECT_EQ(out.u[0], c.u);
    EXPECT_EQ(out.v[0], c.v);
  }
  // Chroma is the mean of its 2 x 2 block; an odd edge repeats its last pixels.
  zv::testing::RgbImage half{3, 1, {255, 0, 0, 0, 0, 255, 0, 0, 255}};
  const auto out = zv::testing::i420_from_rgb(half);
  ASSERT_EQ(out.u.size(), 2u);
  EXPECT_EQ(out.u[0], 171);  // mean of red and blue
  EXPECT_EQ(out.u[1], 240);  // blue alone
}

TEST(PictureCheck, PsnrOfKnownDifferences) {
  const auto base = flat(16, 16, 100, 120, 140);
  auto off_by_one = base;
  for (auto& s : off_by_one.y) ++s;
  auto one_block = base;
  one_block.y[5 * 16 + 5] = 0;  // inside the rectangle (4, 4, 4, 4)
  one_block.u[2 * 8 + 2] = 0;
  auto swapped = base;
  std::swap(swapped.u, swapped.v);

  const double inf = std::numeric_limits<double>::infinity();
  // Luma one level off everywhere: MSE 1 on Y; over all samples 256 of 384 differ.
  const double y_one = 10 * std::log10(255.0 * 255.0);
  const double all_one = 10 * std::log10(255.0 * 255.0 / (256.0 / 384.0));
  struct Case {
    const char* name;
    const I420Image& other;
    zv::testing::PixelRect skip;
    double y, u, all;
  };
  const Case cases[] = {
      {"same picture", base, {}, inf, inf, inf},
      {"luma one level off", off_by_one, {}, y_one, inf, all_one},
      {"difference left out", one_block, {4, 4, 4, 4}, inf, inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = zv::testing::psnr(base, c.other, c.skip);
    EXPECT_DOUBLE_EQ(q.y, c.y);
    EXPECT_DOUBLE_EQ(q.u, c.u);
    EXPECT_DOUBLE_EQ(q.all, c.all);
  }
  // Swapped chroma planes show; so does a picture of another size.
  EXPECT_LT(zv::testing::psnr(base, swapped).all, 30.0);
  EXPECT_EQ(zv::testing::psnr(base, flat(16, 8, 100, 120, 140)).all, 0.0);
}

TEST(PictureCheck, Y4mReaderGivesTheLastWholeFrame) {
  zv::testing::TempDir dir;
  const fs::path path = dir.path() / "s.y4m";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420jpeg\n", f);
    for (int n = 0; n < 3; ++n) {
      std::fputs("FRAME\n", f);
      const auto frame = flat(4, 2, static_cast<std::uint8_t>(10 + n), 1, 2);
      for (const auto* p : {&frame.y, &frame.u, &frame.v}) std::fwrite(p->data(), 1, p->size(), f);
    }
    std::fputs("FRAME\n", f);  // a last frame cut short
    std::fputs("abc", f);
    std::fclose(f);
  }
  const auto last = zv::testing::read_y4m_last(path);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->frames, 3u);
  EXPECT_EQ(zv::testing::psnr(last->frame, flat(4, 2, 12, 1, 2)).all,
            std::numeric_limits<double>::infinity());
  EXPECT_FALSE(zv::testing::read_y4m_last(dir.path() / "missing.y4m"));
}

// The scene program's still picture is on the server as drawn, the ticker in its corner, and
// its dump is the server's own picture of it.
TEST(PictureCheck, SceneDumpHoldsTheKnownPicture) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  zv::testing::TempDir dir;
  const fs::path dump = dir.path() / "screen.ppm";
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + x.display()};
  opt.pipes = true;
  auto scene = zv::testing::ChildProcess::spawn(
      {ZV_TEST_XSCENE, "--scene", "picture", "--fps", "10", "--dump", dump.string()}, opt);
  ASSERT_TRUE(scene);
  ASSERT_EQ(scene->read_line(std::chrono::seconds(20)), std::optional<std::string>("ready"));
  const auto img = zv::testing::read_ppm(dump);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 320u);
  ASSERT_EQ(img->height, 240u);
  const auto want = zv::testing::desktop_picture(320, 240, 0);
  const std::uint32_t t = zv::testing::kTickerSize;
  const std::uint32_t ticker = zv::testing::pattern_pixel(7, 0, 0);
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < 240; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) {
      const std::size_t at = std::size_t{y} * 320 + x;
      const bool in_ticker = x >= 320 - t && y >= 240 - t;
      const std::uint8_t r = in_ticker ? (ticker >> 16) & 0xFF : want[at * 4 + 2];
      const std::uint8_t g = in_ticker ? (ticker >> 8) & 0xFF : want[at * 4 + 1];
      const std::uint8_t b = in_ticker ? ticker & 0xFF : want[at * 4];
      if (img->rgb[at * 3] != r || img->rgb[at * 3 + 1] != g || img->rgb[at * 3 + 2] != b) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
