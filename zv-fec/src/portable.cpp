// Reference kernels: one symbol at a time through the logarithm tables.

#include <cstring>

#include "gf16.hpp"
#include "transform.hpp"

namespace zv::fec::detail {
namespace {

// Butterflies for fft_t and ifft_t. The low byte of a symbol sits at offset j of its 64-byte chunk
// and the high byte at 32 + j, so a chunk holds 32 symbols.
struct PortableOps {
  static std::uint16_t mul(std::uint16_t a, std::uint16_t log_m) {
    return mul_log(a, log_m, tables());
  }

  // x ^= y * m; y ^= x
  static void fft2(std::uint8_t* x, std::uint8_t* y, std::size_t bytes, std::uint16_t log_m) {
    for (std::size_t c = 0; c < bytes; c += 64) {
      for (std::size_t j = 0; j < 32; ++j) {
        std::uint16_t xs = static_cast<std::uint16_t>(x[c + j] | (x[c + 32 + j] << 8));
        std::uint16_t ys = static_cast<std::uint16_t>(y[c + j] | (y[c + 32 + j] << 8));
        // kModulus means a zero twiddle here, but mul would take it as a factor of one: add_mod(5,
        // 65535) is 5 again. Skipping the product leaves x as it is.
        if (log_m != kModulus) xs ^= mul(ys, log_m);
        ys ^= xs;
        x[c + j] = static_cast<std::uint8_t>(xs);
        x[c + 32 + j] = static_cast<std::uint8_t>(xs >> 8);
        y[c + j] = static_cast<std::uint8_t>(ys);
        y[c + 32 + j] = static_cast<std::uint8_t>(ys >> 8);
      }
    }
  }

  // y ^= x; x ^= y * m
  static void ifft2(std::uint8_t* x, std::uint8_t* y, std::size_t bytes, std::uint16_t log_m) {
    for (std::size_t c = 0; c < bytes; c += 64) {
      for (std::size_t j = 0; j < 32; ++j) {
        std::uint16_t xs = static_cast<std::uint16_t>(x[c + j] | (x[c + 32 + j] << 8));
        std::uint16_t ys = static_cast<std::uint16_t>(y[c + j] | (y[c + 32 + j] << 8));
        // Reverses fft2: this XOR first brings back the y that was multiplied there, so the same
        // product then cancels out of x.
        ys ^= xs;
        if (log_m != kModulus) xs ^= mul(ys, log_m);
        x[c + j] = static_cast<std::uint8_t>(xs);
        x[c + 32 + j] = static_cast<std::uint8_t>(xs >> 8);
        y[c + j] = static_cast<std::uint8_t>(ys);
        y[c + 32 + j] = static_cast<std::uint8_t>(ys >> 8);
      }
    }
  }

  // The wide layer goes first, and its two pairs share log_m02. The narrow layer reads its results
  // and has one twiddle per pair.
  static void fft4(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
                   std::size_t bytes, std::uint16_t log_m01, std::uint16_t log_m23,
                   std::uint16_t log_m02) {
    fft2(s0, s2, bytes, log_m02);
    fft2(s1, s3, bytes, log_m02);
    fft2(s0, s1, bytes, log_m01);
    fft2(s2, s3, bytes, log_m23);
  }

  static void ifft4(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
                    std::size_t bytes, std::uint16_t log_m01, std::uint16_t log_m23,
                    std::uint16_t log_m02) {
    // Layers run opposite to fft4, narrow before wide, so that each one undoes its counterpart.
    ifft2(s0, s1, bytes, log_m01);
    ifft2(s2, s3, bytes, log_m23);
    ifft2(s0, s2, bytes, log_m02);
    ifft2(s1, s3, bytes, log_m02);
  }
};

// Addition in the field is XOR, so the chunk layout does not matter here. A length that is not a
// multiple of 8 would run past the end: 12 bytes would touch 16.
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

// Both bytes of a symbol are read before either is written, which lets dst equal src. Unlike in
// the butterflies, a log_m of kModulus multiplies by one; Decoder::decode needs that when it
// passes kModulus - 0.
void mul(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t log_m) {
  for (std::size_t c = 0; c < bytes; c += 64) {
    for (std::size_t j = 0; j < 32; ++j) {
      const auto s = static_cast<std::uint16_t>(src[c + j] | (src[c + 32 + j] << 8));
      const std::uint16_t p = PortableOps::mul(s, log_m);
      dst[c + j] = static_cast<std::uint8_t>(p);
      dst[c + 32 + j] = static_cast<std::uint8_t>(p >> 8);
    }
  }
}

void fft(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
         std::size_t truncated, std::size_t skew_delta) {
  fft_t<PortableOps>(work, stride, pos, size, truncated, skew_delta);
}

void ifft(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
          std::size_t truncated, std::size_t skew_delta) {
  ifft_t<PortableOps>(work, stride, pos, size, truncated, skew_delta);
}

// The order must follow the fields of Kernels. fft and ifft have the same signature, so swapping
// them would still compile.
constexpr Kernels kPortable{fft, ifft, xor_into, mul};

}  // namespace

const Kernels& portable_kernels() {
  return kPortable;
}

}  // namespace zv::fec::detail
