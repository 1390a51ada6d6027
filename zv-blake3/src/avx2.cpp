// AVX2 path: eight inputs side by side, one per 32-bit lane. Compiled for AVX2 through
// function target attributes and only called after the processor was found to have it
// (together with SSE4.1, which finishes groups of fewer than eight inputs).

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
// Swaps the two 16-bit halves of each word with word shuffles rather than a byte shuffle: that
// needs no mask, so one more register stays free for the state (a few per cent faster).
ZV_AVX2 inline __m256i rot16(__m256i x) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xB1), 0xB1);
}
ZV_AVX2 inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
ZV_AVX2 inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                          4, 9, 10, 11, 8, 13, 14, 15, 12));
}
ZV_AVX2 inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}
ZV_AVX2 inline __m256i loadu(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZV_AVX2 inline void g8(__m256i v[16], int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], x), v[b]);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], y), v[b]);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

template <int R>
ZV_AVX2 inline void round8(__m256i v[16], const __m256i m[16]) {
  constexpr const std::uint8_t* o = MSG_SCHEDULE.r[R];
  g8(v, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  g8(v, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  g8(v, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  g8(v, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  g8(v, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  g8(v, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  g8(v, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  g8(v, 3, 4, 9, 14, m[o[14]], m[o[15]]);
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

ZV_AVX2 inline void load_msg8(const std::uint8_t* const* inputs, std::size_t offset,
                              __m256i m[16]) {
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) m[8 * half + i] = loadu(inputs[i] + offset + 32 * half);
    transpose8(m + 8 * half);
  }
}

ZV_AVX2_FN void hash8(const std::uint8_t* const* inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = counter_low(c);
    hi[i] = counter_high(c);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    if (blocks > 1) prefetch_next_group(inputs, 8, b * BLOCK_LEN);
    __m256i m[16];
    load_msg8(inputs, b * BLOCK_LEN, m);
    __m256i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        set1(IV[0]),
        set1(IV[1]),
        set1(IV[2]),
        set1(IV[3]),
        counter_lo,
        counter_hi,
        set1(BLOCK_LEN),
        set1(block_flags),
    };
    round8<0>(v, m);
    round8<1>(v, m);
    round8<2>(v, m);
    round8<3>(v, m);
    round8<4>(v, m);
    round8<5>(v, m);
    round8<6>(v, m);
    // Spelled out so that the state stays in registers rather than in an array.
    h[0] = xor_(v[0], v[8]);
    h[1] = xor_(v[1], v[9]);
    h[2] = xor_(v[2], v[10]);
    h[3] = xor_(v[3], v[11]);
    h[4] = xor_(v[4], v[12]);
    h[5] = xor_(v[5], v[13]);
    h[6] = xor_(v[6], v[14]);
    h[7] = xor_(v[7], v[15]);
    block_flags = flags;
  }
  transpose8(h);
  for (int i = 0; i < 8; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * OUT_LEN), h[i]);
}

}  // namespace

ZV_AVX2_FN void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                               std::size_t blocks, const std::uint32_t key[8],
                               std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                               std::uint8_t flags_start, std::uint8_t flags_end,
                               std::uint8_t* out) noexcept {
  while (num_inputs >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * OUT_LEN;
  }
  sse41_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace zv::blake3::detail
