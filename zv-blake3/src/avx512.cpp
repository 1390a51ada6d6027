// AVX-512 path: sixteen inputs side by side, one per 32-bit lane of a 512-bit register, with
// the rotations done by one instruction each. Compiled for AVX-512F through function target
// attributes and only called after the processor (and the operating system, which must save
// the wide registers) was found to have it; fewer than sixteen inputs go to the AVX2 path.

#include <immintrin.h>

#include "impl.hpp"

// GCC 12's own AVX-512 headers build their "undefined" vectors by initialising a variable from
// itself, which its optimiser then reports as maybe uninitialised at every intrinsic using one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZV_W16 __attribute__((target("avx512f"), always_inline)) inline
#define ZV_AVX512_FN __attribute__((target("avx512f")))

namespace zv::blake3::detail {
namespace {

using V16 = __m512i;

ZV_W16 V16 set1(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}
ZV_W16 V16 add(V16 a, V16 b) {
  return _mm512_add_epi32(a, b);
}
ZV_W16 V16 xor_(V16 a, V16 b) {
  return _mm512_xor_si512(a, b);
}
template <int N>
ZV_W16 V16 rotr(V16 x) {
  return _mm512_ror_epi32(x, N);
}
ZV_W16 V16 loadu(const void* p) {
  return _mm512_loadu_si512(p);
}
ZV_W16 V16 unpacklo32(V16 a, V16 b) {
  return _mm512_unpacklo_epi32(a, b);
}
ZV_W16 V16 unpackhi32(V16 a, V16 b) {
  return _mm512_unpackhi_epi32(a, b);
}
ZV_W16 V16 unpacklo64(V16 a, V16 b) {
  return _mm512_unpacklo_epi64(a, b);
}
ZV_W16 V16 unpackhi64(V16 a, V16 b) {
  return _mm512_unpackhi_epi64(a, b);
}
template <int Imm>
ZV_W16 V16 shuffle128(V16 a, V16 b) {
  return _mm512_shuffle_i32x4(a, b, Imm);
}
ZV_W16 void store_low8(std::uint8_t* p, V16 x) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(x));
}

#include "hash16.inc"

}  // namespace

ZV_AVX512_FN void avx512_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                                   std::size_t blocks, const std::uint32_t key[8],
                                   std::uint64_t counter, bool increment_counter,
                                   std::uint8_t flags, std::uint8_t flags_start,
                                   std::uint8_t flags_end, std::uint8_t* out) noexcept {
  while (num_inputs >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    num_inputs -= 16;
    out += 16 * OUT_LEN;
  }
  avx2_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                 flags_end, out);
}

}  // namespace zv::blake3::detail
