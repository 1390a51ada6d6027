// SSE4.1 path: one block at a time with the state held in four rows, and four inputs
// side by side with one input per 32-bit lane. Compiled for SSE4.1 through function
// target attributes, so the rest of the program does not need the instructions; it is
// only called after the processor was found to have them.

#include <immintrin.h>

#include "impl.hpp"

// Both halves share one compression function and differ in how they lay out its sixteen-word
// state. compress_rows runs the rounds on one block and returns the four raw rows;
// sse41_compress_in_place folds them into a new chaining value, and sse41_compress_xof into 64
// output bytes. sse41_hash_many sends each full group of four inputs to hash_lanes and chains the
// remaining ones block by block through sse41_compress_in_place. No state is kept between calls,
// so the chaining value, counter and flags all come from the caller.
#define ZV_SSE41 __attribute__((target("sse4.1"), always_inline))
// Functions that call the helpers need the same target, since a compiler rejects inlining an
// always_inline function into a caller that lacks its instructions.
#define ZV_SSE41_FN __attribute__((target("sse4.1")))

namespace zv::blake3::detail {
namespace {

ZV_SSE41 inline __m128i add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
ZV_SSE41 inline __m128i xor_(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
// The byte shuffles that rotate each word right by 16 and by 8 bits.
ZV_SSE41 inline __m128i rot16_mask() {
  return _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
}
// Lanes are little-endian: 0x11223344 lies in memory as 44 33 22 11, and picking bytes 1, 2, 3, 0
// gives 33 22 11 44, which is 0x44112233.
ZV_SSE41 inline __m128i rot8_mask() {
  return _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
}
ZV_SSE41 inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, rot16_mask());
}
// 12 is not a whole number of bytes, so no byte shuffle can do it; the two shift counts must add
// up to 32.
ZV_SSE41 inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
ZV_SSE41 inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, rot8_mask());
}
ZV_SSE41 inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}
ZV_SSE41 inline __m128i loadu(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZV_SSE41 inline void storeu(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ---- one block, state in rows ------------------------------------------------------

ZV_SSE41 inline void g1(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i m) {
  // First half of the quarter-round, on all four columns at once. Each line uses the result of the
  // one before, so the order is fixed.
  r0 = add(add(r0, m), r1);
  r3 = rot16(xor_(r3, r0));
  r2 = add(r2, r3);
  r1 = rot12(xor_(r1, r2));
}
// The second half takes the other message word of each column and rotates by 8 and 7 instead of 16
// and 12.
ZV_SSE41 inline void g2(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i m) {
  r0 = add(add(r0, m), r1);
  r3 = rot8(xor_(r3, r0));
  r2 = add(r2, r3);
  r1 = rot7(xor_(r1, r2));
}
// Moves the diagonals into columns (and back), so that the second half of a round
// works on columns too.
ZV_SSE41 inline void diagonalize(__m128i& r1, __m128i& r2, __m128i& r3) {
  // With state words numbered 0 to 15 by row, r1 goes from 4 5 6 7 to 5 6 7 4, r2 to 10 11 8 9 and
  // r3 to 15 12 13 14. Lane 0 then holds 0, 5, 10, 15, the first diagonal; r0 stays put.
  r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
  r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
  r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
}
// The inverse swaps the constants of r1 and r3; r2 moves by two lanes, which undoes itself.
ZV_SSE41 inline void undiagonalize(__m128i& r1, __m128i& r2, __m128i& r3) {
  r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
  r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
  r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
}

// R is a template argument so that the schedule row is fixed at compile time. Even schedule
// positions feed g1 and odd ones g2, the first eight for columns and the last eight for diagonals.
template <int R>
ZV_SSE41 inline void row_round(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3,
                               const std::uint32_t m[16]) {
  constexpr const std::uint8_t* o = MSG_SCHEDULE.r[R];
  const auto w = [m](int i) { return static_cast<int>(m[o[i]]); };
  g1(r0, r1, r2, r3, _mm_setr_epi32(w(0), w(2), w(4), w(6)));
  g2(r0, r1, r2, r3, _mm_setr_epi32(w(1), w(3), w(5), w(7)));
  diagonalize(r1, r2, r3);
  // Lane i now holds the diagonal that starts at state word i, so the message words go in by plain
  // schedule order.
  g1(r0, r1, r2, r3, _mm_setr_epi32(w(8), w(10), w(12), w(14)));
  g2(r0, r1, r2, r3, _mm_setr_epi32(w(9), w(11), w(13), w(15)));
  undiagonalize(r1, r2, r3);
}

// The rows are returned before the final XOR because the two callers fold them differently. cv is
// only read here.
ZV_SSE41 inline void compress_rows(__m128i rows[4], const std::uint32_t cv[8],
                                   const std::uint8_t block[BLOCK_LEN], std::uint8_t block_len,
                                   std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  // The copy allows a block at any address, and on x86 it yields the little-endian words that
  // BLAKE3 specifies.
  std::memcpy(m, block, BLOCK_LEN);
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i r2 = _mm_setr_epi32(static_cast<int>(IV[0]), static_cast<int>(IV[1]),
                              static_cast<int>(IV[2]), static_cast<int>(IV[3]));
  // State words 12 to 15: counter low, counter high, block length, flags.
  __m128i r3 = _mm_setr_epi32(static_cast<int>(counter_low(counter)),
                              static_cast<int>(counter_high(counter)), static_cast<int>(block_len),
                              static_cast<int>(flags));
  row_round<0>(r0, r1, r2, r3, m);
  row_round<1>(r0, r1, r2, r3, m);
  row_round<2>(r0, r1, r2, r3, m);
  row_round<3>(r0, r1, r2, r3, m);
  row_round<4>(r0, r1, r2, r3, m);
  row_round<5>(r0, r1, r2, r3, m);
  row_round<6>(r0, r1, r2, r3, m);
  rows[0] = r0;
  rows[1] = r1;
  rows[2] = r2;
  rows[3] = r3;
}

// ---- four inputs side by side ------------------------------------------------------

ZV_SSE41 inline void transpose4(__m128i v[4]) {
  // For rows a, b, c, d, ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1, so v[0] becomes a0 b0 c0 d0.
  // All four temporaries are made before v is overwritten.
  __m128i ab01 = _mm_unpacklo_epi32(v[0], v[1]);
  __m128i ab23 = _mm_unpackhi_epi32(v[0], v[1]);
  __m128i cd01 = _mm_unpacklo_epi32(v[2], v[3]);
  __m128i cd23 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab01, cd01);
  v[1] = _mm_unpackhi_epi64(ab01, cd01);
  v[2] = _mm_unpacklo_epi64(ab23, cd23);
  v[3] = _mm_unpackhi_epi64(ab23, cd23);
}

using V = __m128i;
// An included file sees only what precedes it, so these names and the helpers below must stay
// above the include.
constexpr std::size_t LANES = 4;
#define ZV_LANES ZV_SSE41
#define ZV_LANES_FN ZV_SSE41_FN
ZV_SSE41 inline __m128i set1(std::uint32_t x) {
  return _mm_set1_epi32(static_cast<int>(x));
}
ZV_SSE41 inline __m128i shuffle_bytes(__m128i x, __m128i mask) {
  return _mm_shuffle_epi8(x, mask);
}
// The address must be 16-byte aligned, as __m128i objects are; byte and word pointers go through
// the unaligned loads.
ZV_SSE41 inline __m128i load(const __m128i* p) {
  return _mm_load_si128(p);
}
ZV_SSE41 inline void store(__m128i* p, __m128i x) {
  _mm_store_si128(p, x);
}
ZV_SSE41 inline __m128i load_words(const std::uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Message words of one block of four inputs, stored to m: m[w] holds word w of each input.
ZV_SSE41 inline void store_msg(const std::uint8_t* const* inputs, std::size_t offset,
                               __m128i m[16]) {
  // Each pass takes 16 bytes from every input. With q = 2 and i = 1, m[9] receives bytes 36 to 39
  // of each block, input 0 in lane 0.
  for (int q = 0; q < 4; ++q) {
    __m128i r[4];
    for (int i = 0; i < 4; ++i) r[i] = loadu(inputs[i] + offset + 16 * q);
    transpose4(r);
    for (int i = 0; i < 4; ++i) store(m + 4 * q + i, r[i]);
  }
}
// Transposing words 0 to 3 and 4 to 7 separately leaves input i's first half in t[i] and its
// second in t[i + 4]. The copy is needed because h is const and transpose4 works in place.
ZV_SSE41 inline void store_cvs(const __m128i h[8], std::uint8_t* out) {
  __m128i t[8];
  for (int i = 0; i < 8; ++i) t[i] = h[i];
  transpose4(t);
  transpose4(t + 4);
  for (int i = 0; i < 4; ++i) {
    storeu(out + i * OUT_LEN, t[i]);
    storeu(out + i * OUT_LEN + 16, t[i + 4]);
  }
}

#include "hash_lanes.inc"

#undef ZV_LANES
#undef ZV_LANES_FN

}  // namespace

ZV_SSE41_FN void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                                         std::uint8_t block_len, std::uint64_t counter,
                                         std::uint8_t flags) noexcept {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // Everything needed is already in rows, so cv can be overwritten.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), xor_(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), xor_(rows[1], rows[3]));
}

ZV_SSE41_FN void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                                    std::uint8_t block_len, std::uint64_t counter,
                                    std::uint8_t flags, std::uint8_t out[64]) noexcept {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  storeu(out, xor_(rows[0], rows[2]));
  storeu(out + 16, xor_(rows[1], rows[3]));
  // The upper half is XORed with the incoming chaining value, read after out has been partly
  // written, so out must not overlap cv.
  storeu(out + 32, xor_(rows[2], _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv))));
  storeu(out + 48, xor_(rows[3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4))));
}

ZV_SSE41_FN void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                                 std::size_t blocks, const std::uint32_t key[8],
                                 std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                                 std::uint8_t flags_start, std::uint8_t flags_end,
                                 std::uint8_t* out) noexcept {
  while (num_inputs >= 4) {
    hash_lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // With seven inputs from counter 10, the group covers 10 to 13 and the loop below 14 to 16.
    // Without increment_counter, every input gets the same value.
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * OUT_LEN;
  }
  // At most three inputs are left here, each starting afresh from key.
  for (; num_inputs > 0; --num_inputs, ++inputs, out += OUT_LEN) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // A single-block input gets both the start and the end flags in this one compression.
      if (b + 1 == blocks) block_flags |= flags_end;
      sse41_compress_in_place(cv, *inputs + b * BLOCK_LEN, BLOCK_LEN, counter, block_flags);
      // The start flags apply to the first block only.
      block_flags = flags;
    }
    std::memcpy(out, cv, OUT_LEN);
    if (increment_counter) ++counter;
  }
}

}  // namespace zv::blake3::detail
