// The AVC444 packing: the layout against a plain reading of it, the edges, a uniform colour,
// the way back to 4:4:4, both kernels, and the packers' checks; the split of the pair's
// configuration and bitrate.
#include "zv/codec/avc444.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "zv/testing/desktop_picture.hpp"

namespace zv::codec {
namespace {
// Inside a namespace of its own: the test programs are compiled in batches.
namespace avc444_cases {

using capture::PixelFormat;

// Full-resolution Y, U, V of a picture after edge repetition to SW x SH (from the 4:4:4
// conversion, which rounds each sample as the packer does).
struct Yuv444 {
  // The planes are tight, so a row is `w` bytes, and `w` x `h` is the padded surface size rather
  // than the size of the source picture.
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> y, u, v;
  std::uint8_t Y(std::uint32_t x, std::uint32_t r) const { return y[std::size_t{r} * w + x]; }
  std::uint8_t U(std::uint32_t x, std::uint32_t r) const { return u[std::size_t{r} * w + x]; }
  std::uint8_t V(std::uint32_t x, std::uint32_t r) const { return v[std::size_t{r} * w + x]; }
};

// Builds the expected samples apart from the packer: it converts the unpadded picture to AYUV,
// then reads it through clamped coordinates to make the padding. Both `w` and `h` must be above
// zero, or `w - 1` and `h - 1` would wrap.
Yuv444 quantised_444(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                     std::uint32_t sw, std::uint32_t sh) {
  std::vector<std::uint8_t> ayuv(std::size_t{w} * h * 4);
  bgra_to_ayuv(BgraImage{bgra.data(), std::size_t{w} * 4, w, h}, ayuv.data(), std::size_t{w} * 4);
  Yuv444 out{sw, sh, {}, {}, {}};
  for (std::uint32_t r = 0; r < sh; ++r) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      // For 1366 x 767 in 1368 x 768, x = 1367 reads column 1365 and r = 767 reads row 766. Inside
      // the picture the clamp changes nothing. The texel bytes are V, U, Y, A, which is why Y
      // comes from p[2].
      const std::uint8_t* p = &ayuv[(std::size_t{std::min(r, h - 1)} * w + std::min(x, w - 1)) * 4];
      out.v.push_back(p[0]);
      out.u.push_back(p[1]);
      out.y.push_back(p[2]);
    }
  }
  return out;
}

// Main and aux NV12 pictures in plain memory, rows of `pitch` bytes (wider than SW, to catch
// a kernel that writes past the row).
struct Pair {
  std::uint32_t sw = 0, sh = 0, pitch = 0;
  std::vector<std::uint8_t> main_y, main_uv, aux_y, aux_uv;
  // The planes start as 0xEE, so a byte past `sw` that is no longer 0xEE was written by the
  // packer. The chroma planes have `sh / 2` rows, which needs the even height that
  // avc444_surface_size gives.
  Pair(std::uint32_t w, std::uint32_t h) : sw(w), sh(h), pitch(w + 64) {
    main_y.assign(std::size_t{pitch} * sh, 0xEE);
    aux_y = main_y;
    main_uv.assign(std::size_t{pitch} * sh / 2, 0xEE);
    aux_uv = main_uv;
  }
  // The returned planes point into this object's vectors, so they hold only while the Pair lives
  // and its vectors are not resized.
  Nv12Planes main() { return {main_y.data(), pitch, main_uv.data(), pitch}; }
  Nv12Planes aux() { return {aux_y.data(), pitch, aux_uv.data(), pitch}; }
  std::uint8_t my(std::uint32_t x, std::uint32_t r) const {
    return main_y[std::size_t{r} * pitch + x];
  }
  // For the two UV planes the first index counts bytes, not U/V pairs: in main, pair x has its U
  // at byte 2x and its V at byte 2x + 1.
  std::uint8_t muv(std::uint32_t b, std::uint32_t r) const {
    return main_uv[std::size_t{r} * pitch + b];
  }
  std::uint8_t ay(std::uint32_t x, std::uint32_t r) const {
    return aux_y[std::size_t{r} * pitch + x];
  }
  std::uint8_t auv(std::uint32_t b, std::uint32_t r) const {
    return aux_uv[std::size_t{r} * pitch + b];
  }
};

// The seed is fixed by the caller and mt19937 yields the same sequence everywhere, so a failing
// picture can be reproduced. Alpha is random too.
std::vector<std::uint8_t> noise_bgra(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// Packs into fresh planes of the surface size. The size must be one that avc444_surface_size
// accepts, since value() throws on an empty result.
Pair pack(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, CscPath path) {
  const auto size = avc444_surface_size(w, h).value();
  Pair p(size.first, size.second);
  avc444_pack(BgraImage{bgra.data(), std::size_t{w} * 4, w, h}, p.sw, p.sh, p.main(), p.aux(),
              path);
  return p;
}

// The AVX2 kernel is listed just where the processor supports it, so loops over this list still
// run the portable one elsewhere.
std::vector<CscPath> paths() {
  std::vector<CscPath> p{CscPath::Portable};
  if (csc_path_supported(CscPath::Avx2)) p.push_back(CscPath::Avx2);
  return p;
}

TEST(Avc444, SurfaceSize) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // The width is rounded up to a multiple of 4 and the height to a multiple of 2, so 5 x 3 becomes
  // 8 x 4. A zero side has no surface. UINT32_MAX would round up to 2^32, which 32 bits can't
  // hold, so it gives no size either.
  const Case cases[] = {
      {1366, 767, std::pair{1368u, 768u}},
      {1920, 1080, std::pair{1920u, 1080u}},
      {1, 1, std::pair{4u, 2u}},
      {5, 3, std::pair{8u, 4u}},
      {0, 10, std::nullopt},
      {10, 0, std::nullopt},
      {UINT32_MAX, 2, std::nullopt},
      {4, UINT32_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(avc444_surface_size(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

// Every sample of both pictures against the layout table, read as plainly as it is written, at
// sizes with every kind of edge; both kernels. Nothing beyond SW is written.
TEST(Avc444, PackingFollowsTheLayout) {
  // 64 x 2 and 200 x 6 need no padding, 130 x 9 grows to 132 x 10 and 37 x 3 to 40 x 4. In 1 x 1 a
  // single pixel fills a 4 x 2 surface.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1366, 767}, {64, 2},  {1, 1},
                                                           {37, 3},     {130, 9}, {200, 6}};
  for (const CscPath path : paths()) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(::testing::Message() << name_of(path) << " " << w << "x" << h);
      const auto px = noise_bgra(w, h, w * 7 + h);
      const Pair p = pack(px, w, h, path);
      const Yuv444 q = quantised_444(px, w, h, p.sw, p.sh);
      // Both divisions are exact because the surface width is a multiple of 4. A UV row holds
      // `half` pairs; in aux the first `quarter` of them carry U and the rest V.
      const std::uint32_t half = p.sw / 2, quarter = p.sw / 4;
      int bad = 0;
      auto check = [&](std::uint8_t got, std::uint8_t want, const char* plane, std::uint32_t x,
                       std::uint32_t r) {
        // `bad` counts every mismatch but only the first five are printed; the check after the
        // loops still fails with the full count.
        if (got != want && ++bad <= 5) {
          ADD_FAILURE() << plane << " (" << x << ", " << r << "): " << int{got}
                        << " != " << int{want};
        }
      };
      for (std::uint32_t r = 0; r < p.sh; ++r) {
        for (std::uint32_t x = 0; x < p.sw; ++x) {
          check(p.my(x, r), q.Y(x, r), "main Y", x, r);
          // Aux luma holds the odd chroma columns of every row, U in the left half and V in the
          // right. With SW = 8, x = 1 holds U of column 3 and x = 5 holds V of column 3.
          check(p.ay(x, r), x < half ? q.U(2 * x + 1, r) : q.V(2 * (x - half) + 1, r), "aux Y", x,
                r);
        }
        // This is the first byte past the row, so a kernel that runs on over the end of its row
        // hits it.
        EXPECT_EQ(p.main_y[std::size_t{r} * p.pitch + p.sw], 0xEE);
        EXPECT_EQ(p.aux_y[std::size_t{r} * p.pitch + p.sw], 0xEE);
      }
      for (std::uint32_t r = 0; r < p.sh / 2; ++r) {
        for (std::uint32_t x = 0; x < half; ++x) {
          // Main chroma is the floor of the mean of four already rounded samples: 10, 10, 10, 13
          // sum to 43 and give 10. The plain 4:2:0 conversion averages RGB before it computes
          // chroma, so its output is not interchangeable with this plane.
          const auto mean = [&](auto f) {
            return static_cast<std::uint8_t>((f(2 * x, 2 * r) + f(2 * x + 1, 2 * r) +
                                              f(2 * x, 2 * r + 1) + f(2 * x + 1, 2 * r + 1)) >>
                                             2);
          };
          check(p.muv(2 * x, r), mean([&](auto a, auto b) { return int{q.U(a, b)}; }), "main U", x,
                r);
          check(p.muv(2 * x + 1, r), mean([&](auto a, auto b) { return int{q.V(a, b)}; }), "main V",
                x, r);
          // Aux chroma takes the even columns of the odd rows, two columns to a pair. With SW = 8,
          // pair 1 holds U of columns 4 and 6, and pair 3 (xp = 1) holds V of the same columns.
          // Together with aux luma this leaves only the samples at even column and even row
          // without a copy of their own; those survive in main's mean.
          if (x < quarter) {
            check(p.auv(2 * x, r), q.U(4 * x, 2 * r + 1), "aux UV.u", x, r);
            check(p.auv(2 * x + 1, r), q.U(4 * x + 2, 2 * r + 1), "aux UV.v", x, r);
          } else {
            const std::uint32_t xp = x - quarter;
            check(p.auv(2 * x, r), q.V(4 * xp, 2 * r + 1), "aux UV.u", x, r);
            check(p.auv(2 * x + 1, r), q.V(4 * xp + 2, 2 * r + 1), "aux UV.v", x, r);
          }
        }
        EXPECT_EQ(p.main_uv[std::size_t{r} * p.pitch + p.sw], 0xEE);
        EXPECT_EQ(p.aux_uv[std::size_t{r} * p.pitch + p.sw], 0xEE);
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

// 1366 x 767 into 1368 x 768: the two added columns repeat column 1365 and the added row
// repeats row 766 (seen in main's luma, where no rearranging hides it).
TEST(Avc444, EdgesRepeatTheLastColumnAndRow) {
  const auto px = testing::desktop_picture(1366, 767, 3);
  const Pair p = pack(px, 1366, 767, best_csc_path());
  // The loops below use fixed indices up to 1367 and 767, so they may run only if the surface has
  // exactly this size.
  ASSERT_EQ(p.sw, 1368u);
  ASSERT_EQ(p.sh, 768u);
  for (std::uint32_t r = 0; r < 768; ++r) {
    ASSERT_EQ(p.my(1366, r), p.my(1365, r)) << r;
    ASSERT_EQ(p.my(1367, r), p.my(1365, r)) << r;
  }
  for (std::uint32_t x = 0; x < 1368; ++x) ASSERT_EQ(p.my(x, 767), p.my(x, 766)) << x;
}

// A uniform colour: main UV is its chroma and every aux sample is that chroma, U on the left
// and V on the right of both aux planes.
TEST(Avc444, AUniformColourGivesItsChromaEverywhere) {
  // 100 x 10 is already a valid surface size, so no edge repetition takes part here.
  constexpr std::uint32_t kW = 100, kH = 10;
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < kW * kH; ++i) px.insert(px.end(), {40, 200, 90, 255});  // B G R A
  std::vector<std::uint8_t> ayuv(4);
  // The expected chroma comes from converting the first pixel alone as a 1 x 1 picture; the AYUV
  // texel has V at byte 0 and U at byte 1.
  bgra_to_ayuv(BgraImage{px.data(), 4, 1, 1}, ayuv.data(), 4);
  const std::uint8_t u = ayuv[1], v = ayuv[0];
  for (const CscPath path : paths()) {
    const Pair p = pack(px, kW, kH, path);
    for (std::uint32_t r = 0; r < p.sh / 2; ++r) {
      for (std::uint32_t b = 0; b < p.sw; ++b) {
        // Main alternates U and V byte by byte, while in aux both bytes of a pair belong to the
        // same component, so there the split is at half the row: byte 50 of 100.
        ASSERT_EQ(p.muv(b, r), b % 2 == 0 ? u : v) << b;
        ASSERT_EQ(p.auv(b, r), b < p.sw / 2 ? u : v) << b;
      }
    }
    for (std::uint32_t r = 0; r < p.sh; ++r) {
      for (std::uint32_t x = 0; x < p.sw; ++x) ASSERT_EQ(p.ay(x, r), x < p.sw / 2 ? u : v) << x;
    }
  }
}

// Unpacking with the layout alone gives back the quantised 4:4:4 picture: every sample exactly,
// except the even-column, even-row chroma rebuilt as 4 x main - its three neighbours, which is
// at most 3 below (the floor of the mean).
TEST(Avc444, UnpackingReturnsTheQuantisedPicture) {
  // 322 x 181 pads to 324 x 182, so the repeated column and row samples are unpacked as well.
  constexpr std::uint32_t kW = 322, kH = 181;
  const auto px = testing::desktop_picture(kW, kH, 11);
  const Pair p = pack(px, kW, kH, best_csc_path());
  const Yuv444 q = quantised_444(px, kW, kH, p.sw, p.sh);
  const std::uint32_t half = p.sw / 2;
  int worst = 0;
  for (int plane = 0; plane < 2; ++plane) {
    const auto full = [&](std::uint32_t x, std::uint32_t r) {
      return plane == 0 ? q.U(x, r) : q.V(x, r);
    };
    for (std::uint32_t r = 0; r < p.sh; ++r) {
      for (std::uint32_t x = 0; x < p.sw; ++x) {
        int got;
        if (x % 2 == 1) {
          // `plane * half` moves from the U half to the V half. Index x / 2 undoes the packing: x
          // = 5 reads entry 2, which was filled from column 2 * 2 + 1.
          got = p.ay(plane * half + x / 2, r);
        } else if (r % 2 == 1) {
          // Here x / 2 is a byte offset: x = 4 and x = 6 read bytes 2 and 3, the two halves of aux
          // pair 1.
          got = p.auv(plane * half + x / 2, r / 2);
        } else {
          const int main = p.muv(2 * (x / 2) + plane, r / 2);
          const int right = p.ay(plane * half + x / 2, r);
          const int below = p.auv(plane * half + x / 2, r / 2);
          // r is even and the surface height is even, so row r + 1 always exists.
          const int diag = p.ay(plane * half + x / 2, r + 1);
          // With a true value of 100 and neighbours 101, 102 and 103 the sum is 406 and main holds
          // 101, so this gives 404 - 306 = 98, a loss of 2. Near black the result can be negative:
          // 0 with neighbours 1, 1, 1 gives 0 - 3, which the clamp brings back to 0.
          got = std::clamp(4 * main - right - below - diag, 0, 255);
          const int loss = int{full(x, r)} - got;
          ASSERT_GE(loss, 0) << x << "," << r;
          ASSERT_LE(loss, 3) << x << "," << r;
          worst = std::max(worst, loss);
          continue;
        }
        ASSERT_EQ(got, full(x, r)) << "plane " << plane << " at " << x << "," << r;
      }
    }
  }
  EXPECT_GT(worst, 0);  // the picture has detail enough for the floor to show
}

TEST(Avc444, KernelsGiveTheSameBytes) {
  if (!csc_path_supported(CscPath::Avx2)) GTEST_SKIP() << "no AVX2 on this processor";
  // The first size needs no padding; 1366 x 767 and 71 x 5 (to 72 x 6) need both columns and a
  // row.
  for (const auto& [w, h] : {std::pair{1920u, 1080u}, std::pair{1366u, 767u}, std::pair{71u, 5u}}) {
    const auto px = noise_bgra(w, h, w + h);
    const Pair a = pack(px, w, h, CscPath::Portable);
    const Pair b = pack(px, w, h, CscPath::Avx2);
    // Whole planes are compared, so the 0xEE bytes past each row must agree as well.
    EXPECT_TRUE(a.main_y == b.main_y && a.main_uv == b.main_uv && a.aux_y == b.aux_y &&
                a.aux_uv == b.aux_uv)
        << w << "x" << h;
  }
}

struct Textures {
  std::shared_ptr<FrameDevice> device = FrameDevice::create();
  // The width is also passed as the picture's third argument. A test that needs the same pixels in
  // plain memory must repeat it, as the packer test does with (1366, 767, 1366).
  TextureRef bgra(std::uint32_t w, std::uint32_t h) {
    return create_bgra_texture(*device, w, h, testing::desktop_picture(w, h, w)).value();
  }
  TextureRef nv12(std::uint32_t w, std::uint32_t h) {
    return create_nv12_texture(*device, w, h).value();
  }
};

// The first pair is the size that was offered. The second is what it was checked against: the
// surface when a packer is created, the packer's own source size when a source is bound or drawn.
void expect_size_mismatch(const CscError& e, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                          std::uint32_t d) {
  EXPECT_EQ(e.kind, CscError::Kind::SizeMismatch) << e.message();
  EXPECT_EQ(std::tuple(e.in_w, e.in_h, e.out_w, e.out_h), std::tuple(a, b, c, d)) << e.message();
}

TEST(Avc444Packer, ChecksSizesAndFormatsAndPacksTheBoundSource) {
  Textures t;
  const TextureRef src = t.bgra(1366, 767);
  // Wrong surface width, aux of another size, a source that is not a BGRA8 resource.
  expect_size_mismatch(avc444_packer_new(src, t.nv12(1366, 768), t.nv12(1366, 768)).error(), 1366,
                       767, 1366, 768);
  // The main surface fits and aux is two rows too tall, yet the error carries main's 1368 x 768
  // and not aux's size.
  expect_size_mismatch(avc444_packer_new(src, t.nv12(1368, 768), t.nv12(1368, 770)).error(), 1366,
                       767, 1368, 768);
  // The sizes all agree here, so it is the NV12 source itself that is refused, with another kind
  // of error.
  EXPECT_EQ(avc444_packer_new(t.nv12(1368, 768), t.nv12(1368, 768), t.nv12(1368, 768)).error().kind,
            CscError::Kind::UavCreate);

  auto packer = avc444_packer_new(src, t.nv12(1368, 768), t.nv12(1368, 768));
  ASSERT_TRUE(packer.has_value()) << packer.error().message();
  avc444_packer_run(*packer);
  // The textures hold what the packing of the same pixels gives in plain memory.
  const auto px = testing::desktop_picture(1366, 767, 1366);
  // Serves as the reference for the texture contents, which is why it needs the very pixels that
  // t.bgra put into `src`.
  const Pair want = pack(px, 1366, 767, best_csc_path());
  for (std::uint32_t r = 0; r < 768; ++r) {
    // The rows are compared one at a time because the texture has its own row pitch while the
    // plain planes use 1368 + 64; only the 1368 picture bytes of each row count.
    ASSERT_EQ(0, std::memcmp(packer->aux_texture->data() +
                                 std::size_t{r} * packer->aux_texture->row_pitch(),
                             want.aux_y.data() + std::size_t{r} * want.pitch, 1368))
        << r;
  }

  // 1366 x 768 would pad to the same 1368 x 768 surface, but a bound source must match the size
  // the packer was made for.
  expect_size_mismatch(avc444_packer_bind(*packer, t.bgra(1366, 768)).error(), 1366, 768, 1366,
                       767);
  const TextureRef other = t.bgra(1366, 767);
  ASSERT_TRUE(avc444_packer_bind(*packer, other).has_value());
  EXPECT_EQ(packer->input, other);
}

TEST(Avc444PixelPacker, ChecksSizesAndRebindsOnlyForANewSource) {
  Textures t;
  expect_size_mismatch(avc444_pixel_packer_new(1366, 767, 1366, 768).error(), 1366, 767, 1366, 768);
  // A zero width is reported as a size mismatch, though 4 x 2 is a valid surface in itself.
  expect_size_mismatch(avc444_pixel_packer_new(0, 2, 4, 2).error(), 0, 2, 4, 2);
  auto packer = avc444_pixel_packer_new(30, 20, 32, 20).value();
  const auto main = create_nv12_target_views(t.nv12(32, 20), 32, 20).value();
  const auto aux = create_nv12_target_views(t.nv12(32, 20), 32, 20).value();
  const TextureRef a = t.bgra(30, 20);
  ASSERT_TRUE(avc444_pixel_packer_draw(packer, a, main, aux).has_value());
  ASSERT_TRUE(avc444_pixel_packer_draw(packer, a, main, aux).has_value());
  // Two draws from the same texture made one binding, so the second draw reused it.
  EXPECT_EQ(packer.input_bindings, 1u);
  expect_size_mismatch(avc444_pixel_packer_draw(packer, t.bgra(30, 22), main, aux).error(), 30, 22,
                       30, 20);
  // This texture has the size and pixels of `a` but is another object, and that is enough for a
  // new binding. The count of 2 below also shows that the refused 30 x 22 draw added none.
  ASSERT_TRUE(avc444_pixel_packer_draw(packer, t.bgra(30, 20), main, aux).has_value());
  EXPECT_EQ(packer.input_bindings, 2u);
}

TEST(Avc444, BitrateSplit) {
  // Aux gets 35 % rounded down, main the remainder, and each gets at least 1. For 4, aux is 1
  // (from 1.4) and main 3. For 1 and 0 the two shares add up to more than the total. The last case
  // breaks if the product with 35 is formed in 32 bits.
  const std::pair<std::uint32_t, Avc444Bitrates> cases[] = {
      {10'000'000, {6'500'000, 3'500'000}},
      {3, {2, 1}},
      {2, {1, 1}},
      {1, {1, 1}},
      {0, {1, 1}},
      {4, {3, 1}},
      {UINT32_MAX, {UINT32_MAX - 1503238553u, 1503238553u}}};
  for (const auto& [total, want] : cases) EXPECT_EQ(avc444_split_bitrate(total), want) << total;
}

TEST(Avc444, ConfigSplit) {
  EncoderConfig pair;
  pair.width = 1366;
  pair.height = 767;
  pair.fps = 60;
  pair.bitrate_bps = 10'000'000;
  pair.chroma = ChromaMode::Yuv444;
  pair.slices = 4;
  pair.ltr_slots = 2;
  pair.intra_refresh = Period::from_ms(500);
  pair.const_qp = 50;
  // The second argument is added to the QP of aux alone: 50 + 5 is held at 51 here, and 50 - 60 at
  // 0 further down.
  const auto [main, aux] = avc444_split_config(pair, 5);
  for (const EncoderConfig* c : {&main, &aux}) {
    // Both halves are ordinary 4:2:0 streams of the padded surface, so they carry 1368 x 768 and
    // not the size of the source.
    EXPECT_EQ(std::tuple(c->width, c->height, c->fps, c->slices), std::tuple(1368u, 768u, 60u, 4));
    EXPECT_EQ(c->chroma, ChromaMode::Yuv420);
    EXPECT_EQ(c->intra_refresh, pair.intra_refresh);
  }
  // The long-term reference slots stay with main; aux gets none, whatever the pair asked for.
  EXPECT_EQ(main.ltr_slots, 2);
  EXPECT_EQ(aux.ltr_slots, 0);
  EXPECT_EQ(main.const_qp, 50);
  EXPECT_EQ(aux.const_qp, 51);  // clamped
  EXPECT_EQ(avc444_split_config(pair, -60).second.const_qp, 0);
  EXPECT_EQ(std::pair(main.bitrate_bps, aux.bitrate_bps), std::pair(6'500'000u, 3'500'000u));
}

}  // namespace avc444_cases
}  // namespace
}  // namespace zv::codec
