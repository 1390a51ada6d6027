// AVX2 kernel of the 4:2:0 conversion: 16 pixels of two rows per step, the same fixed-point
// arithmetic as the portable kernel (so both give the same bytes).
// Everything after the target switch is compiled for AVX2 and only reached after the CPU check.
#include <immintrin.h>

#include <cstdint>

#include "csc_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace zv::codec::detail {

namespace {

// Coefficients for pmaddwd on pixels unpacked to 16-bit lanes (B, G, R, A).
inline __m256i coeffs(std::int32_t b, std::int32_t g, std::int32_t r) {
  return _mm256_setr_epi16(static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                           static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                           static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0,
                           static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), 0);
}

struct Consts {
  __m256i y, u, v, y_off, c_off, order;
};

// Luma of 8 pixels (32 bytes) as 8 x i32 in pixel order, from their unpacked halves.
inline __m256i luma8(__m256i lo, __m256i hi, const Consts& k) {
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, k.y), _mm256_madd_epi16(hi, k.y));
  return _mm256_srai_epi32(_mm256_add_epi32(s, k.y_off), kShift);
}

// 16 luma values from two groups of 8 as bytes.
inline __m128i pack16(__m256i a, __m256i b) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// The four 2 x 2 block sums of 8 columns of two rows: 4 quads of 16-bit (B, G, R, A) sums.
inline __m256i block_sums(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1) {
  const __m256i lo = _mm256_add_epi16(lo0, lo1);  // p0 p1 | p4 p5
  const __m256i hi = _mm256_add_epi16(hi0, hi1);  // p2 p3 | p6 p7
  const __m256i slo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i shi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm256_unpacklo_epi64(slo, shi);  // q0 q1 | q2 q3
}

// One chroma component of 8 blocks (two groups of 4 quads) as 8 x i32 in block order.
inline __m256i chroma8(__m256i qa, __m256i qb, __m256i c, const Consts& k) {
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(qa, c), _mm256_madd_epi16(qb, c));
  const __m256i ordered = _mm256_permutevar8x32_epi32(s, k.order);
  return _mm256_srai_epi32(_mm256_add_epi32(ordered, k.c_off), kShift + 2);
}

}  // namespace

std::uint32_t rows_avx2(const RowPair& p) {
  const Consts k{coeffs(kYB, kYG, kYR),        coeffs(kUB, kUG, kUR),
                 coeffs(kVB, kVG, kVR),        _mm256_set1_epi32(kYOffset),
                 _mm256_set1_epi32(kC4Offset), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)};
  const __m256i zero = _mm256_setzero_si256();
  std::uint32_t x = 0;
  for (; x + 16 <= p.width; x += 16) {
    __m256i lo0[2], hi0[2], lo1[2], hi1[2], y0[2], y1[2], q[2];
    for (int g = 0; g < 2; ++g) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r0 + 4 * (x + 8 * g)));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r1 + 4 * (x + 8 * g)));
      lo0[g] = _mm256_unpacklo_epi8(a, zero);
      hi0[g] = _mm256_unpackhi_epi8(a, zero);
      lo1[g] = _mm256_unpacklo_epi8(b, zero);
      hi1[g] = _mm256_unpackhi_epi8(b, zero);
      y0[g] = luma8(lo0[g], hi0[g], k);
      y1[g] = luma8(lo1[g], hi1[g], k);
      q[g] = block_sums(lo0[g], hi0[g], lo1[g], hi1[g]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.y0 + x), pack16(y0[0], y0[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.y1 + x), pack16(y1[0], y1[1]));
    const __m256i u = chroma8(q[0], q[1], k.u, k);
    const __m256i v = chroma8(q[0], q[1], k.v, k);
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packs_epi32(u, v), 0xD8);
    const __m128i u16 = _mm256_castsi256_si128(uv);
    const __m128i v16 = _mm256_extracti128_si256(uv, 1);
    if (p.v != nullptr) {
      const __m128i bytes = _mm_packus_epi16(u16, v16);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p.u + x / 2), bytes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p.v + x / 2), _mm_srli_si128(bytes, 8));
    } else {
      const __m128i bytes =
          _mm_packus_epi16(_mm_unpacklo_epi16(u16, v16), _mm_unpackhi_epi16(u16, v16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p.u + x), bytes);
    }
  }
  return x;
}

}  // namespace zv::codec::detail

#pragma GCC pop_options
