// AVX2 path: eight inputs side by side, one per 32-bit lane. Compiled for AVX2 through function
// target attributes and only called after the processor was found to have it (together with
// SSE4.1, which finishes groups of fewer than eight inputs).

#include <immintrin.h>

#include "impl.hpp"

#define ZV_AVX2 __attribute__((target("avx2"), always_inline))
#define ZV_AVX2_FN __attribute__((target("avx2")))

namespace zv::blake3::detail {
namespace {

ZV_AVX2 inline __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
ZV_AVX2 inline __m256i xor_(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
ZV_AVX2 inline __m256i set1(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}
ZV_AVX2 inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
ZV_AVX2 inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}
ZV_AVX2 inline __m256i load(const __m256i* p) {
  return _mm256_load_si256(p);
}
ZV_AVX2 inline void store(__m256i* p, __m256i x) {
  _mm256_store_si256(p, x);
}
// The byte shuffles that rotate each word right by 16 and by 8 bits.
ZV_AVX2 inline __m256i rot16_mask() {
  return _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                          5, 10, 11, 8, 9, 14, 15, 12, 13);
}
ZV_AVX2 inline __m256i rot8_mask() {
  return _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                          4, 9, 10, 11, 8, 13, 14, 15, 12);
}

// Transposes an 8x8 matrix of 32-bit words held as eight rows.
ZV_AVX2 inline void transpose8(__m256i v[8]) {
  __m256i ab0145 = _mm256_unpacklo_epi32(v[0], v[1]);
  __m256i ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i cd0145 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i ef0145 = _mm256_unpacklo_epi32(v[4], v[5]);
  __m256i ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i gh0145 = _mm256_unpacklo_epi32(v[6], v[7]);
  __m256i gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);

  __m256i abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
  __m256i abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  __m256i abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
  __m256i abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  __m256i efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
  __m256i efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  __m256i efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
  __m256i efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);

  v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

// Message words of one block of eight inputs, stored to m: m[w] holds word w of each input.
// Each quarter of the block (words 4q .. 4q + 3) is loaded as four vectors holding the quarter
// of inputs i and i + 4, so that a 4x4 transpose inside the 128-bit lanes finishes it and few
// registers are needed beside the chaining values.
ZV_AVX2 inline void store_msg(const std::uint8_t* const* inputs, std::size_t offset,
                              __m256i m[16]) {
  for (int q = 0; q < 4; ++q) {
    __m256i r[4];
    for (int i = 0; i < 4; ++i)
      r[i] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * q))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i + 4] + offset + 16 * q)), 1);
    const __m256i lo01 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i hi01 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i lo23 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i hi23 = _mm256_unpackhi_epi32(r[2], r[3]);
    _mm256_store_si256(m + 4 * q, _mm256_unpacklo_epi64(lo01, lo23));
    _mm256_store_si256(m + 4 * q + 1, _mm256_unpackhi_epi64(lo01, lo23));
    _mm256_store_si256(m + 4 * q + 2, _mm256_unpacklo_epi64(hi01, hi23));
    _mm256_store_si256(m + 4 * q + 3, _mm256_unpackhi_epi64(hi01, hi23));
  }
}

using V = __m256i;
constexpr std::size_t LANES = 8;
#define ZV_LANES ZV_AVX2
#define ZV_LANES_FN ZV_AVX2_FN
ZV_AVX2 inline __m256i shuffle_bytes(__m256i x, __m256i mask) {
  return _mm256_shuffle_epi8(x, mask);
}
ZV_AVX2 inline __m256i load_words(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ZV_AVX2 inline void store_cvs(const __m256i h[8], std::uint8_t* out) {
  __m256i t[8];
  for (int i = 0; i < 8; ++i) t[i] = h[i];
  transpose8(t);
  for (int i = 0; i < 8; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * OUT_LEN), t[i]);
}

#include "hash_lanes.inc"

#undef ZV_LANES
#undef ZV_LANES_FN

}  // namespace

ZV_AVX2_FN void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                               std::size_t blocks, const std::uint32_t key[8],
                               std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                               std::uint8_t flags_start, std::uint8_t flags_end,
                               std::uint8_t* out) noexcept {
  while (num_inputs >= 8) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * OUT_LEN;
  }
  sse41_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace zv::blake3::detail
