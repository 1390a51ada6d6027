// AVX2 path: eight inputs side by side, one per 32-bit lane. Compiled for AVX2 through function
// target attributes and only called after the processor was found to have it (together with
// SSE4.1, which finishes groups of fewer than eight inputs).
//
// The sixteen state rows, the sixteen message rows and the temporaries of the rotations do not
// fit in the sixteen vector registers, and where the compiler chooses what to spill it spills
// state rows in the middle of the rounds. So the kernel decides it: the message rows stay in
// memory and are read as operands, and so does the row d of the state, which each G function
// reads once and writes once. Rows a, b and c of all four columns, the d being worked on, one
// temporary and the two byte-rotation masks then fill the registers exactly.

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

// a + x + b, with a + x formed first: it does not wait for b, so b, the end of the previous
// step, is one addition from the result. The empty statement keeps the compiler from
// reassociating the sum into (a + b) + x.
ZV_AVX2 inline __m256i add3(__m256i a, const __m256i* x, __m256i b) {
  __m256i ax = add(a, load(x));
  asm("" : "+x"(ax));
  return add(ax, b);
}

// One G function on a, b, c and the row d in memory at `d`, with message rows x and y.
ZV_AVX2 inline void g8(__m256i& a, __m256i& b, __m256i& c, __m256i* d, const __m256i* x,
                       const __m256i* y, __m256i r16, __m256i r8) {
  a = add3(a, x, b);
  __m256i dd = _mm256_shuffle_epi8(xor_(load(d), a), r16);
  c = add(c, dd);
  b = rot12(xor_(b, c));
  a = add3(a, y, b);
  dd = _mm256_shuffle_epi8(xor_(dd, a), r8);
  store(d, dd);
  // The row is written back now and read from memory the next time, rather than kept in a
  // register that the other columns need.
  asm("" : "+m"(*d));
  c = add(c, dd);
  b = rot7(xor_(b, c));
}

template <int R>
ZV_AVX2 inline void round8(__m256i a[4], __m256i b[4], __m256i c[4], __m256i d[4], const __m256i* m,
                           __m256i r16, __m256i r8) {
  // Each round reads the message rows from memory again instead of holding them.
  asm("" : "+r"(m));
  constexpr const std::uint8_t* o = MSG_SCHEDULE.r[R];
  g8(a[0], b[0], c[0], &d[0], m + o[0], m + o[1], r16, r8);
  g8(a[1], b[1], c[1], &d[1], m + o[2], m + o[3], r16, r8);
  g8(a[2], b[2], c[2], &d[2], m + o[4], m + o[5], r16, r8);
  g8(a[3], b[3], c[3], &d[3], m + o[6], m + o[7], r16, r8);
  g8(a[0], b[1], c[2], &d[3], m + o[8], m + o[9], r16, r8);
  g8(a[1], b[2], c[3], &d[0], m + o[10], m + o[11], r16, r8);
  g8(a[2], b[3], c[0], &d[1], m + o[12], m + o[13], r16, r8);
  g8(a[3], b[0], c[1], &d[2], m + o[14], m + o[15], r16, r8);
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
ZV_AVX2 inline void store_msg8(const std::uint8_t* const* inputs, std::size_t offset,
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

ZV_AVX2_FN void hash8(const std::uint8_t* const* inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  // The chaining values: words 0-3 in a, 4-7 in b.
  __m256i a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = set1(key[i]);
    b[i] = set1(key[4 + i]);
  }
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = counter_low(c);
    hi[i] = counter_high(c);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i r16 = rot16_mask();
  const __m256i r8 = rot8_mask();
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    if (blk + 1 == blocks) block_flags |= flags_end;
    if (blocks > 1) prefetch_next_group(inputs, 8, blk * BLOCK_LEN);
    alignas(32) __m256i m[16];
    store_msg8(inputs, blk * BLOCK_LEN, m);
    alignas(32) __m256i d[4];
    store(d + 0, counter_lo);
    store(d + 1, counter_hi);
    store(d + 2, set1(BLOCK_LEN));
    store(d + 3, set1(block_flags));
    __m256i c[4] = {set1(IV[0]), set1(IV[1]), set1(IV[2]), set1(IV[3])};
    round8<0>(a, b, c, d, m, r16, r8);
    round8<1>(a, b, c, d, m, r16, r8);
    round8<2>(a, b, c, d, m, r16, r8);
    round8<3>(a, b, c, d, m, r16, r8);
    round8<4>(a, b, c, d, m, r16, r8);
    round8<5>(a, b, c, d, m, r16, r8);
    round8<6>(a, b, c, d, m, r16, r8);
    for (int i = 0; i < 4; ++i) {
      a[i] = xor_(a[i], c[i]);
      b[i] = xor_(b[i], load(d + i));
    }
    block_flags = flags;
  }
  __m256i h[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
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
