/*
 * Checks the conversions from BGRA to I420, NV12 and AYUV against floating-point formulas. Test
 * pictures are filled in memory, converted into separate planes and compared sample by sample:
 * exactly for flat colours, within one step for random pixels and the colour cube. Several tests
 * repeat their work for each kernel the processor supports, and one demands identical bytes from
 * the portable and the best kernel. The rest covers the refusal of the packed pair and the content
 * of a new buffer.
 */
#include "zv/codec/csc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace zv::codec {
namespace {

// The formulas in floating point, rounded as an 8-bit UNORM target rounds.
struct Yuv {
  int y, u, v;
};
// Takes doubles so that a mean such as 63.75 goes in unrounded. White gives 16 + 0.858824 * 255,
// which rounds to 235.
Yuv reference(double r, double g, double b) {  // r, g, b in 0..255
  auto q = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {q(16 + 0.182586 * r + 0.614231 * g + 0.062007 * b),
          q(128 - 0.100645 * r - 0.338572 * g + 0.439216 * b),
          q(128 + 0.439216 * r - 0.398942 * g - 0.040274 * b)};
}

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> bgra;
  // Every byte starts at 255 and set() leaves the fourth one alone, so pictures filled through it
  // stay opaque.
  Image(std::uint32_t w_, std::uint32_t h_) : w(w_), h(h_), bgra(std::size_t{w_} * h_ * 4, 255) {}
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
  const std::uint8_t* px(std::uint32_t x, std::uint32_t y) const {
    return &bgra[(std::size_t{y} * w + x) * 4];
  }
  BgraImage view() const { return {bgra.data(), std::size_t{w} * 4, w, h}; }
};

struct Planes {
  // The sizes are declared before the vectors because members are initialised in that order and
  // the vectors are sized from them. Chroma sides round up: a width of 95 has 48 chroma columns.
  std::uint32_t w, h, cw, ch;
  std::vector<std::uint8_t> y, u, v, uv;
  Planes(std::uint32_t w_, std::uint32_t h_)
      : w(w_),
        h(h_),
        cw((w_ + 1) / 2),
        ch((h_ + 1) / 2),
        y(std::size_t{w} * h),
        u(std::size_t{cw} * ch),
        v(std::size_t{cw} * ch),
        uv(std::size_t{cw} * ch * 2) {}
  // Both views share the luma plane, so a second conversion into the same object overwrites the
  // luma of the first.
  I420Planes i420() { return {y.data(), w, u.data(), v.data(), cw}; }
  Nv12Planes nv12() { return {y.data(), w, uv.data(), std::size_t{cw} * 2}; }
};

std::vector<CscPath> paths() {
  std::vector<CscPath> p{CscPath::Portable};
  if (csc_path_supported(CscPath::Avx2)) p.push_back(CscPath::Avx2);
  return p;
}

TEST(Csc, FlatColoursAgainstTheFormulas) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    int y, u, v;
  } cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 0, 0, 255, 32, 240, 118},
  };
  for (CscPath path : paths()) {
    for (const auto& c : cases) {
      const Yuv ref = reference(c.r, c.g, c.b);
      // Ties the formulas to the numbers in the table before either is used to judge a kernel.
      ASSERT_EQ(ref.y, c.y) << c.name;
      ASSERT_EQ(ref.u, c.u) << c.name;
      ASSERT_EQ(ref.v, c.v) << c.name;
      Image img(34, 4);  // wider than one AVX2 step, with a remainder
      for (std::uint32_t y = 0; y < img.h; ++y)
        for (std::uint32_t x = 0; x < img.w; ++x) img.set(x, y, c.r, c.g, c.b);
      Planes p(img.w, img.h);
      bgra_to_i420(img.view(), p.i420(), path);
      for (auto v : p.y) ASSERT_EQ(v, c.y) << c.name << " " << name_of(path);
      for (auto v : p.u) ASSERT_EQ(v, c.u) << c.name << " " << name_of(path);
      for (auto v : p.v) ASSERT_EQ(v, c.v) << c.name << " " << name_of(path);
      bgra_to_nv12(img.view(), p.nv12(), path);
      for (std::size_t i = 0; i < p.uv.size(); i += 2) {
        ASSERT_EQ(p.uv[i], c.u) << c.name;
        ASSERT_EQ(p.uv[i + 1], c.v) << c.name;
      }
    }
  }
}

TEST(Csc, ChromaComesFromTheMeanRgbOfEachBlock) {
  // One red and three black pixels: chroma of R = 255 / 4, not the mean of four chroma values.
  for (CscPath path : paths()) {
    Image img(32, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 32; ++x) img.set(x, y, 0, 0, 0);
    img.set(0, 0, 255, 0, 0);
    // Column 17 of row 1 belongs to the chroma block at column 8, row 0, which is read as index 8
    // below.
    img.set(17, 1, 255, 0, 0);  // inside the second half of an AVX2 step
    Planes p(32, 2);
    bgra_to_i420(img.view(), p.i420(), path);
    // The mean red is 63.75, which gives U = 122 and V = 156.
    const Yuv avg = reference(255.0 / 4, 0, 0);
    EXPECT_EQ(p.u[0], avg.u) << name_of(path);
    EXPECT_EQ(p.v[0], avg.v) << name_of(path);
    EXPECT_EQ(p.u[8], avg.u) << name_of(path);
    EXPECT_EQ(p.v[8], avg.v) << name_of(path);
    // The neighbouring block is all black and must stay neutral: the red pixel may not spread
    // beyond its own block.
    EXPECT_EQ(p.u[1], 128);
    EXPECT_EQ(p.y[0], reference(255, 0, 0).y);
    EXPECT_EQ(p.y[1], 16);
    EXPECT_EQ(p.y[32 + 17], reference(255, 0, 0).y);
  }
}

TEST(Csc, EveryPixelWithinOneOfTheFormulasAndBothKernelsAgree) {
  // Random pictures of awkward sizes: odd sides use the edge pixels as missing neighbours.
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {17u, 3u}, {64u, 4u}, {95u, 7u}, {130u, 6u}}) {
    Image img(w, h);
    for (auto& b : img.bgra) b = static_cast<std::uint8_t>(rng());
    // The kernels must agree to the byte, so the tolerance of one against the formulas needs
    // checking on the portable planes only.
    Planes portable(w, h), fast(w, h);
    bgra_to_i420(img.view(), portable.i420(), CscPath::Portable);
    bgra_to_i420(img.view(), fast.i420(), best_csc_path());
    EXPECT_EQ(portable.y, fast.y) << w << "x" << h;
    EXPECT_EQ(portable.u, fast.u) << w << "x" << h;
    EXPECT_EQ(portable.v, fast.v) << w << "x" << h;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto* q = img.px(x, y);
        ASSERT_LE(std::abs(portable.y[y * w + x] - reference(q[2], q[1], q[0]).y), 1);
      }
    }
    for (std::uint32_t cy = 0; cy < portable.ch; ++cy) {
      for (std::uint32_t cx = 0; cx < portable.cw; ++cx) {
        const std::uint32_t x0 = 2 * cx, y0 = 2 * cy;
        // At an odd edge the last pixel stands in for the missing neighbour: with w = 95 and cx =
        // 47, x0 and x1 are both 94. Four samples are thus always summed and the divisor stays 4;
        // in a 1 x 1 picture the one pixel counts four times.
        const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        double r = 0, g = 0, b = 0;
        for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
          b += img.px(x, y)[0];
          g += img.px(x, y)[1];
          r += img.px(x, y)[2];
        }
        const Yuv ref = reference(r / 4, g / 4, b / 4);
        ASSERT_LE(std::abs(portable.u[cy * portable.cw + cx] - ref.u), 1) << cx << "," << cy;
        ASSERT_LE(std::abs(portable.v[cy * portable.cw + cx] - ref.v), 1) << cx << "," << cy;
      }
    }
  }
}

TEST(Csc, LumaOverTheColourCube) {
  // Every 3rd level of each channel (86^3 colours) through the fixed-point luma.
  Image img(86, 86 * 86);
  // Blue runs along the row, and each pair of red and green has a row of its own. The top level is
  // 3 * 85 = 255, so both ends of each channel are covered.
  for (std::uint32_t r = 0; r < 86; ++r)
    for (std::uint32_t g = 0; g < 86; ++g)
      for (std::uint32_t b = 0; b < 86; ++b) img.set(b, r * 86 + g, 3 * r, 3 * g, 3 * b);
  Planes p(img.w, img.h);
  bgra_to_i420(img.view(), p.i420());
  int worst = 0;
  for (std::uint32_t row = 0; row < img.h; ++row)
    for (std::uint32_t x = 0; x < img.w; ++x) {
      const auto* q = img.px(x, row);
      worst = std::max(worst, std::abs(p.y[row * img.w + x] - reference(q[2], q[1], q[0]).y));
    }
  EXPECT_LE(worst, 1);
}

TEST(Csc, AyuvTexelsAreVUYA) {
  Image img(3, 1);
  img.set(0, 0, 255, 255, 255);
  img.set(1, 0, 0, 0, 0);
  img.set(2, 0, 255, 0, 0);
  std::vector<std::uint8_t> out(12);
  // Three texels of four bytes make the row pitch of 12. Alpha comes out as 255 after V, U and Y.
  bgra_to_ayuv(img.view(), out.data(), 12);
  const Yuv red = reference(255, 0, 0);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{
                     128, 128, 235, 255, 128, 128, 16, 255, static_cast<std::uint8_t>(red.v),
                     static_cast<std::uint8_t>(red.u), static_cast<std::uint8_t>(red.y), 255}));
}

TEST(Csc, PackedPairIsNotAConversion) {
  EXPECT_TRUE(check_csc_chroma(ChromaMode::Yuv420).has_value());
  EXPECT_TRUE(check_csc_chroma(ChromaMode::Yuv444).has_value());
  // The packed mode is refused with an error of its own kind, while both unpacked modes pass.
  auto e = check_csc_chroma(ChromaMode::Avc444Packed);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, CscError::Kind::UnsupportedChroma);
}

TEST(I420Buffer, NewBufferIsBlack) {
  const I420Buffer b = I420Buffer::black(4, 2);
  // Black has luma 16 and chroma 128, as in the flat colour table, so a zero-filled buffer would
  // be wrong. A 4 x 2 picture has 8 luma samples and 2 of each chroma.
  EXPECT_EQ(b.y, std::vector<std::uint8_t>(8, 16));
  EXPECT_EQ(b.u, std::vector<std::uint8_t>(2, 128));
  EXPECT_EQ(b.v, std::vector<std::uint8_t>(2, 128));
}

}  // namespace
}  // namespace zv::codec
