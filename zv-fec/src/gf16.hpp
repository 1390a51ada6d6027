#pragma once
// GF(2^16) tables shared by every kernel path, and the per-path kernel table.

#include <cstddef>
#include <cstdint>

#include "zv/fec/reed_solomon.hpp"

namespace zv::fec::detail {

inline constexpr unsigned kBits = 16;
inline constexpr std::size_t kOrder = 65536;
inline constexpr std::uint16_t kModulus = 65535;

struct Tables {
  // exp[log] = element, log[element] = log; log[0] = kModulus, exp[kModulus] = exp[0].
  std::uint16_t exp[kOrder];
  std::uint16_t log[kOrder];
  // Twiddle factors of the additive FFT, as logarithms (kModulus stands for zero).
  std::uint16_t skew[kModulus];
};

// Built once per process on first use, read-only afterwards.
const Tables& tables();

// Nibble product tables for one multiplier: for nibble position i (0: low byte low
// nibble, 1: low byte high nibble, 2 and 3 the same for the high byte) and nibble value
// n, the low and high byte of (n << 4i) times the multiplier.
struct MulTable {
  alignas(16) std::uint8_t lo[4][16];
  alignas(16) std::uint8_t hi[4][16];
};

// One table per logarithm 0 .. 65535 (8 MiB), built once on first use.
const MulTable* mul_tables();

inline std::uint16_t add_mod(std::uint16_t a, std::uint16_t b) {
  const unsigned sum = static_cast<unsigned>(a) + b;
  return static_cast<std::uint16_t>(sum + (sum >> kBits));
}

// a times the element whose logarithm is log_b.
inline std::uint16_t mul_log(std::uint16_t a, std::uint16_t log_b, const Tables& t) {
  if (a == 0) return 0;
  return t.exp[add_mod(t.log[a], log_b)];
}

// Kernels over shards laid out in 64-byte chunks; `bytes` is a multiple of 64. Shard
// position p lives at work + p * stride. Transforms follow the additive FFT: `size` is a
// power of two, only the first `truncated` positions are computed (fft) or non-zero
// (ifft), and `skew_delta` is the offset of the evaluation coset.
struct Kernels {
  void (*fft)(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
              std::size_t truncated, std::size_t skew_delta);
  void (*ifft)(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
               std::size_t truncated, std::size_t skew_delta);
  void (*xor_into)(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);
  // dst = src * exp(log_m); dst may equal src.
  void (*mul)(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t log_m);
};

const Kernels& portable_kernels();
const Kernels& avx2_kernels();
const Kernels& kernels(Path path);

}  // namespace zv::fec::detail
