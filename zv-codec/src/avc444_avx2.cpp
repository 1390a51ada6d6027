// AVX2 forms of the AVC444 packing steps: 16 pixels a step for the colour conversion, 32 main
// UV texels a step for the rearranging, with the arithmetic of the portable forms (the same
// bytes). Everything after the target switch is compiled for AVX2 and only reached after the
// CPU check.
#include <immintrin.h>

#include <cstdint>

#include "avc444_kernels.hpp"
#include "csc_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace zv::codec::detail {

namespace {

inline __m256i avc444_coeffs(std::int32_t b, std::int32_t g, std::int32_t r) {
  const auto s = [](std::int32_t c) { return static_cast<short>(c); };
  return _mm256_setr_epi16(s(b), s(g), s(r), 0, s(b), s(g), s(r), 0, s(b), s(g), s(r), 0, s(b),
                           s(g), s(r), 0);
}

// One component of 8 pixels (their unpacked halves) as 8 x i32 in pixel order.
inline __m256i avc444_component8(__m256i lo, __m256i hi, __m256i c, __m256i offset) {
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, c), _mm256_madd_epi16(hi, c));
  return _mm256_srai_epi32(_mm256_add_epi32(s, offset), kShift);
}

// 16 values from two groups of 8 x i32 as bytes, in order.
inline __m128i avc444_bytes16(__m256i a, __m256i b) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// 32 bytes from two registers of 16 x u16, in order.
inline __m256i avc444_bytes32(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

inline void avc444_store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The even and the odd bytes of 64 scratch bytes, as 16-bit lanes of two registers each.
struct EvenOdd {
  __m256i even[2], odd[2];
};
inline EvenOdd avc444_split(const std::uint8_t* p) {
  const __m256i low_byte = _mm256_set1_epi16(0x00FF);
  EvenOdd r;
  for (int i = 0; i < 2; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    r.even[i] = _mm256_and_si256(a, low_byte);
    r.odd[i] = _mm256_srli_epi16(a, 8);
  }
  return r;
}

// The floor of the mean of the four samples of 32 blocks, as bytes.
inline __m256i avc444_block_means(const EvenOdd& r0, const EvenOdd& r1) {
  __m256i m[2];
  for (int i = 0; i < 2; ++i) {
    const __m256i s = _mm256_add_epi16(_mm256_add_epi16(r0.even[i], r0.odd[i]),
                                       _mm256_add_epi16(r1.even[i], r1.odd[i]));
    m[i] = _mm256_srli_epi16(s, 2);
  }
  return avc444_bytes32(m[0], m[1]);
}

}  // namespace

std::uint32_t avc444_yuv_avx2(const std::uint8_t* bgra, std::uint32_t width, std::uint8_t* y,
                              std::uint8_t* u, std::uint8_t* v) {
  const __m256i cy = avc444_coeffs(kYB, kYG, kYR);
  const __m256i cu = avc444_coeffs(kUB, kUG, kUR);
  const __m256i cv = avc444_coeffs(kVB, kVG, kVR);
  const __m256i y_off = _mm256_set1_epi32(kYOffset);
  const __m256i c_off = _mm256_set1_epi32(kC1Offset);
  const __m256i zero = _mm256_setzero_si256();
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i ys[2], us[2], vs[2];
    for (int g = 0; g < 2; ++g) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * (x + 8 * g)));
      const __m256i lo = _mm256_unpacklo_epi8(a, zero);
      const __m256i hi = _mm256_unpackhi_epi8(a, zero);
      ys[g] = avc444_component8(lo, hi, cy, y_off);
      us[g] = avc444_component8(lo, hi, cu, c_off);
      vs[g] = avc444_component8(lo, hi, cv, c_off);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), avc444_bytes16(ys[0], ys[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), avc444_bytes16(us[0], us[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), avc444_bytes16(vs[0], vs[1]));
  }
  return x;
}

std::uint32_t avc444_arrange_avx2(const Avc444Rows& r) {
  const std::uint32_t half = r.surface_width / 2;
  std::uint32_t c = 0;
  for (; c + 32 <= half; c += 32) {
    const EvenOdd u0 = avc444_split(r.u0 + 2 * c);
    const EvenOdd v0 = avc444_split(r.v0 + 2 * c);
    const EvenOdd u1 = avc444_split(r.u1 + 2 * c);
    const EvenOdd v1 = avc444_split(r.v1 + 2 * c);
    avc444_store(r.aux_y0 + c, avc444_bytes32(u0.odd[0], u0.odd[1]));
    avc444_store(r.aux_y0 + half + c, avc444_bytes32(v0.odd[0], v0.odd[1]));
    avc444_store(r.aux_y1 + c, avc444_bytes32(u1.odd[0], u1.odd[1]));
    avc444_store(r.aux_y1 + half + c, avc444_bytes32(v1.odd[0], v1.odd[1]));
    avc444_store(r.aux_uv + c, avc444_bytes32(u1.even[0], u1.even[1]));
    avc444_store(r.aux_uv + half + c, avc444_bytes32(v1.even[0], v1.even[1]));
    const __m256i mu = avc444_block_means(u0, u1);
    const __m256i mv = avc444_block_means(v0, v1);
    const __m256i lo = _mm256_unpacklo_epi8(mu, mv);
    const __m256i hi = _mm256_unpackhi_epi8(mu, mv);
    avc444_store(r.main_uv + 2 * c, _mm256_permute2x128_si256(lo, hi, 0x20));
    avc444_store(r.main_uv + 2 * c + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return c;
}

}  // namespace zv::codec::detail

#pragma GCC pop_options
