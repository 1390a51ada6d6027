// AVX2 kernels: 32 symbols per 64-byte chunk at once, products by nibble table lookups.
// Everything in this file is compiled for AVX2 and is only reached after the CPU check.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "gf16.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "transform.hpp"

namespace zv::fec::detail {
namespace {

// 32 field symbols split by byte: position j of `lo` and position j of `hi` together form symbol
// j.
struct Sym {
  __m256i lo;
  __m256i hi;
};

inline Sym load(const std::uint8_t* p) {
  // Unaligned loads, so p needs no alignment, but 64 bytes must be readable from it.
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

inline void store(std::uint8_t* p, Sym v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v.lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), v.hi);
}

inline Sym xor_sym(Sym a, Sym b) {
  return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
}

// The nibble tables of one multiplier, ready in registers. Each 16-byte table is repeated in both
// 128-bit halves, because the AVX2 byte shuffle looks up within each half separately.
struct Mul {
  __m256i lo[4];
  __m256i hi[4];
};

inline Mul load_mul(std::uint16_t log_m) {
  const MulTable& t = mul_tables()[log_m];
  Mul m;
  for (int i = 0; i < 4; ++i) {
    // The aligned 128-bit load requires every table row to start on a 16-byte boundary.
    m.lo[i] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[i])));
    m.hi[i] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[i])));
  }
  return m;
}

// Multiplication distributes over XOR, so a product is the XOR of the products of the symbol's
// four nibbles. Symbol 0x1234 has low byte 0x34 and high byte 0x12, giving n0 = 4, n1 = 3, n2 = 2
// and n3 = 1. Each nibble selects one entry from a `lo` table and one from a `hi` table, which
// supply the two bytes of its partial product.
inline Sym mul(Sym v, const Mul& m) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i n0 = _mm256_and_si256(v.lo, mask);
  // AVX2 has no per-byte shift. The 64-bit shift drags in bits of the neighbouring byte, and the
  // mask removes them; it also keeps the index's top bit clear, which would make the shuffle
  // return zero.
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(v.lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(v.hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(v.hi, 4), mask);
  const __m256i lo = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(m.lo[0], n0), _mm256_shuffle_epi8(m.lo[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(m.lo[2], n2), _mm256_shuffle_epi8(m.lo[3], n3)));
  const __m256i hi = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(m.hi[0], n0), _mm256_shuffle_epi8(m.hi[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(m.hi[2], n2), _mm256_shuffle_epi8(m.hi[3], n3)));
  return {lo, hi};
}

inline __m256i tab(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// Product by the multiplier whose nibble tables are `t`, broadcasting each table on use
// (keeps register pressure low inside the multi-butterfly loops).
inline Sym mul_t(Sym v, const MulTable* t) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i n0 = _mm256_and_si256(v.lo, mask);
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(v.lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(v.hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(v.hi, 4), mask);
  const __m256i lo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(tab(t->lo[0]), n0),
                                                       _mm256_shuffle_epi8(tab(t->lo[1]), n1)),
                                      _mm256_xor_si256(_mm256_shuffle_epi8(tab(t->lo[2]), n2),
                                                       _mm256_shuffle_epi8(tab(t->lo[3]), n3)));
  const __m256i hi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(tab(t->hi[0]), n0),
                                                       _mm256_shuffle_epi8(tab(t->hi[1]), n1)),
                                      _mm256_xor_si256(_mm256_shuffle_epi8(tab(t->hi[2]), n2),
                                                       _mm256_shuffle_epi8(tab(t->hi[3]), n3)));
  return {lo, hi};
}

// Forward butterfly: x takes in y times the twiddle, then y takes in the new x, so the order
// matters. With M false the twiddle is zero, the product vanishes at compile time and `t` is not
// read.
template <bool M>
inline void fft_bf_t(Sym& x, Sym& y, const MulTable* t) {
  if constexpr (M) x = xor_sym(x, mul_t(y, t));
  y = xor_sym(y, x);
}

// Undoes fft_bf_t by running its steps backwards: y ^ x gives back the old y, and the same product
// then cancels out of x.
template <bool M>
inline void ifft_bf_t(Sym& x, Sym& y, const MulTable* t) {
  y = xor_sym(y, x);
  if constexpr (M) x = xor_sym(x, mul_t(y, t));
}

// Two FFT layers in one pass: each chunk is loaded and stored once, not once per layer. The pairs
// two apart, (0,2) and (1,3), come first and share a twiddle; the adjacent pairs follow, each with
// its own.
template <bool M01, bool M23, bool M02>
void fft4_loop(std::uint8_t* p0, std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p3,
               std::size_t bytes, const MulTable* t01, const MulTable* t23, const MulTable* t02) {
  // Works in whole chunks: a `bytes` of 100 would still read and write 128 in each shard, so the
  // storage must reach to the next multiple of 64.
  for (std::size_t c = 0; c < bytes; c += 64) {
    Sym s0 = load(p0 + c), s1 = load(p1 + c), s2 = load(p2 + c), s3 = load(p3 + c);
    fft_bf_t<M02>(s0, s2, t02);
    fft_bf_t<M02>(s1, s3, t02);
    fft_bf_t<M01>(s0, s1, t01);
    fft_bf_t<M23>(s2, s3, t23);
    store(p0 + c, s0);
    store(p1 + c, s1);
    store(p2 + c, s2);
    store(p3 + c, s3);
  }
}

// The inverse of fft4_loop given the same twiddles, so the layers run in the opposite order:
// adjacent pairs first, then the pairs two apart.
template <bool M01, bool M23, bool M02>
void ifft4_loop(std::uint8_t* p0, std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p3,
                std::size_t bytes, const MulTable* t01, const MulTable* t23, const MulTable* t02) {
  for (std::size_t c = 0; c < bytes; c += 64) {
    Sym s0 = load(p0 + c), s1 = load(p1 + c), s2 = load(p2 + c), s3 = load(p3 + c);
    ifft_bf_t<M01>(s0, s1, t01);
    ifft_bf_t<M23>(s2, s3, t23);
    ifft_bf_t<M02>(s0, s2, t02);
    ifft_bf_t<M02>(s1, s3, t02);
    store(p0 + c, s0);
    store(p1 + c, s1);
    store(p2 + c, s2);
    store(p3 + c, s3);
  }
}

using Loop4 = void (*)(std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::size_t,
                       const MulTable*, const MulTable*, const MulTable*);

// Variants by which twiddles are non-zero: index bit 2 = m01, bit 1 = m23, bit 0 = m02.
constexpr Loop4 kFft4[8] = {fft4_loop<false, false, false>, fft4_loop<false, false, true>,
                            fft4_loop<false, true, false>,  fft4_loop<false, true, true>,
                            fft4_loop<true, false, false>,  fft4_loop<true, false, true>,
                            fft4_loop<true, true, false>,   fft4_loop<true, true, true>};
// Must keep the same index order as kFft4, since variant() serves both tables.
constexpr Loop4 kIfft4[8] = {ifft4_loop<false, false, false>, ifft4_loop<false, false, true>,
                             ifft4_loop<false, true, false>,  ifft4_loop<false, true, true>,
                             ifft4_loop<true, false, false>,  ifft4_loop<true, false, true>,
                             ifft4_loop<true, true, false>,   ifft4_loop<true, true, true>};

// A logarithm equal to kModulus stands for a zero twiddle. If only log_m23 is that, the index is 4
// + 0 + 1 = 5, which selects <true, false, true>.
inline unsigned variant(std::uint16_t log_m01, std::uint16_t log_m23, std::uint16_t log_m02) {
  return (log_m01 != kModulus ? 4u : 0u) | (log_m23 != kModulus ? 2u : 0u) |
         (log_m02 != kModulus ? 1u : 0u);
}

// x ^= y * m; y ^= x  (m == nullptr: zero twiddle)
inline void fft_bf(Sym& x, Sym& y, const Mul* m) {
  if (m) x = xor_sym(x, mul(y, *m));
  y = xor_sym(y, x);
}

// y ^= x; x ^= y * m
inline void ifft_bf(Sym& x, Sym& y, const Mul* m) {
  y = xor_sym(y, x);
  if (m) x = xor_sym(x, mul(y, *m));
}

// The butterfly steps that fft_t and ifft_t are instantiated with. The two-shard functions do one
// layer, the four-shard functions two; all work in place.
struct Avx2Ops {
  static void fft2(std::uint8_t* x, std::uint8_t* y, std::size_t bytes, std::uint16_t log_m) {
    // With a zero twiddle x does not change, so only y is written.
    if (log_m == kModulus) {
      for (std::size_t c = 0; c < bytes; c += 64) store(y + c, xor_sym(load(y + c), load(x + c)));
      return;
    }
    // Loaded once ahead of the loop, as the multiplier is the same for every chunk.
    const Mul m = load_mul(log_m);
    for (std::size_t c = 0; c < bytes; c += 64) {
      Sym a = load(x + c);
      Sym b = load(y + c);
      fft_bf(a, b, &m);
      store(x + c, a);
      store(y + c, b);
    }
  }

  static void ifft2(std::uint8_t* x, std::uint8_t* y, std::size_t bytes, std::uint16_t log_m) {
    // The same XOR as in fft2: with a zero twiddle the butterfly is its own inverse, since y ^ x ^
    // x = y.
    if (log_m == kModulus) {
      for (std::size_t c = 0; c < bytes; c += 64) store(y + c, xor_sym(load(y + c), load(x + c)));
      return;
    }
    const Mul m = load_mul(log_m);
    for (std::size_t c = 0; c < bytes; c += 64) {
      Sym a = load(x + c);
      Sym b = load(y + c);
      ifft_bf(a, b, &m);
      store(x + c, a);
      store(y + c, b);
    }
  }

  static void fft4(std::uint8_t* p0, std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p3,
                   std::size_t bytes, std::uint16_t log_m01, std::uint16_t log_m23,
                   std::uint16_t log_m02) {
    const MulTable* t = mul_tables();
    // A zero twiddle still yields a pointer here, but the variant chosen for it does not read
    // through that pointer.
    kFft4[variant(log_m01, log_m23, log_m02)](p0, p1, p2, p3, bytes, t + log_m01, t + log_m23,
                                              t + log_m02);
  }

  static void ifft4(std::uint8_t* p0, std::uint8_t* p1, std::uint8_t* p2, std::uint8_t* p3,
                    std::size_t bytes, std::uint16_t log_m01, std::uint16_t log_m23,
                    std::uint16_t log_m02) {
    const MulTable* t = mul_tables();
    kIfft4[variant(log_m01, log_m23, log_m02)](p0, p1, p2, p3, bytes, t + log_m01, t + log_m23,
                                               t + log_m02);
  }
};

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  for (std::size_t c = 0; c < bytes; c += 64) store(dst + c, xor_sym(load(dst + c), load(src + c)));
}

// Overwrites dst with the product and does not accumulate into it. dst may be the same buffer as
// src, because each chunk is loaded before it is stored.
void mul_mem(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t log_m) {
  const Mul m = load_mul(log_m);
  for (std::size_t c = 0; c < bytes; c += 64) store(dst + c, mul(load(src + c), m));
}

// Binds the shared transform to the AVX2 steps, giving a plain function whose address can go into
// the kernel table.
void fft(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
         std::size_t truncated, std::size_t skew_delta) {
  fft_t<Avx2Ops>(work, stride, pos, size, truncated, skew_delta);
}

void ifft(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
          std::size_t truncated, std::size_t skew_delta) {
  ifft_t<Avx2Ops>(work, stride, pos, size, truncated, skew_delta);
}

// Filled by position. fft and ifft have the same signature, so swapping them would still compile
// and silently exchange the transforms.
constexpr Kernels kAvx2{fft, ifft, xor_into, mul_mem};

}  // namespace

// The one way into these kernels from outside the unnamed namespace. The reference stays valid for
// the whole run, as the table is a namespace-scope constant.
const Kernels& avx2_kernels() {
  return kAvx2;
}

}  // namespace zv::fec::detail

#pragma GCC pop_options
