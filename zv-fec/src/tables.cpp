#include <memory>
#include <mutex>

#include "gf16.hpp"

namespace zv::fec::detail {
namespace {

constexpr unsigned kPolynomial = 0x1002D;
constexpr std::uint16_t kCantorBasis[kBits] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

void build_log_exp(Tables& t) {
  // Logarithms in the polynomial basis: exp holds them temporarily, indexed by element.
  unsigned state = 1;
  for (unsigned i = 0; i < kModulus; ++i) {
    t.exp[state] = static_cast<std::uint16_t>(i);
    state <<= 1;
    if (state >= kOrder) state ^= kPolynomial;
  }
  t.exp[0] = kModulus;

  // Cantor coordinates -> polynomial-basis element, then -> logarithm.
  t.log[0] = 0;
  for (unsigned i = 0; i < kBits; ++i) {
    const unsigned width = 1u << i;
    for (unsigned j = 0; j < width; ++j) t.log[j + width] = t.log[j] ^ kCantorBasis[i];
  }
  for (std::size_t i = 0; i < kOrder; ++i) t.log[i] = t.exp[t.log[i]];
  for (std::size_t i = 0; i < kOrder; ++i) t.exp[t.log[i]] = static_cast<std::uint16_t>(i);
  t.exp[kModulus] = t.exp[0];
}

void build_skew(Tables& t) {
  // temp[i] holds the normalised subspace polynomial of the current layer m evaluated at
  // basis element i + 1; skew entries for layer m are the values of that polynomial at
  // the block starts, built by adding basis images.
  std::uint16_t temp[kBits - 1];
  for (unsigned i = 1; i < kBits; ++i) temp[i - 1] = static_cast<std::uint16_t>(1u << i);
  for (std::size_t i = 0; i < kModulus; ++i) t.skew[i] = 0;

  for (unsigned m = 0; m < kBits - 1; ++m) {
    const std::size_t step = std::size_t{1} << (m + 1);
    t.skew[(std::size_t{1} << m) - 1] = 0;
    for (unsigned i = m; i < kBits - 1; ++i) {
      const std::size_t s = std::size_t{1} << (i + 1);
      for (std::size_t j = (std::size_t{1} << m) - 1; j < s; j += step) {
        t.skew[j + s] = t.skew[j] ^ temp[i];
      }
    }
    // Next layer: W(x) * (W(x) + 1), normalised to 1 at the next basis element.
    temp[m] = static_cast<std::uint16_t>(kModulus - t.log[mul_log(temp[m], t.log[temp[m] ^ 1], t)]);
    for (unsigned i = m + 1; i < kBits - 1; ++i) {
      const std::uint16_t sum = add_mod(t.log[temp[i] ^ 1], temp[m]);
      temp[i] = mul_log(temp[i], sum, t);
    }
  }
  for (std::size_t i = 0; i < kModulus; ++i) t.skew[i] = t.log[t.skew[i]];
}

std::unique_ptr<Tables> make_tables() {
  auto t = std::make_unique<Tables>();
  build_log_exp(*t);
  build_skew(*t);
  return t;
}

std::unique_ptr<MulTable[]> make_mul_tables() {
  const Tables& t = tables();
  auto out = std::make_unique<MulTable[]>(kOrder);
  for (std::size_t lm = 0; lm < kOrder; ++lm) {
    std::uint16_t bit_products[kBits];
    for (unsigned b = 0; b < kBits; ++b) {
      bit_products[b] =
          mul_log(static_cast<std::uint16_t>(1u << b), static_cast<std::uint16_t>(lm), t);
    }
    MulTable& mt = out[lm];
    for (unsigned pos = 0; pos < 4; ++pos) {
      for (unsigned n = 0; n < 16; ++n) {
        std::uint16_t prod = 0;
        for (unsigned b = 0; b < 4; ++b) {
          if (n & (1u << b)) prod ^= bit_products[pos * 4 + b];
        }
        mt.lo[pos][n] = static_cast<std::uint8_t>(prod & 0xFF);
        mt.hi[pos][n] = static_cast<std::uint8_t>(prod >> 8);
      }
    }
  }
  return out;
}

}  // namespace

const Tables& tables() {
  static const std::unique_ptr<Tables> t = make_tables();
  return *t;
}

const MulTable* mul_tables() {
  static const std::unique_ptr<MulTable[]> t = make_mul_tables();
  return t.get();
}

const Kernels& kernels(Path path) {
  if (path == Path::avx2 && path_supported(Path::avx2)) return avx2_kernels();
  return portable_kernels();
}

}  // namespace zv::fec::detail
