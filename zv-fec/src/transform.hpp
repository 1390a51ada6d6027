// The additive FFT and its inverse over a butterfly kernel set `Ops`. Included by each
// kernel path's translation unit, so that every path gets its own compiled copy.
//
// Ops supplies fft2/ifft2 (one layer on a pair of shards) and fft4/ifft4 (two layers on
// four shards at distance `dist`); a logarithm of kModulus means a zero twiddle, where the
// butterfly reduces to a plain XOR.

namespace zv::fec::detail {

template <class Ops>
void fft_t(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
           std::size_t truncated, std::size_t skew_delta) {
  const std::uint16_t* skew = tables().skew;
  std::uint8_t* base_ptr = work + pos * stride;
  std::size_t dist4 = size;
  std::size_t dist = size >> 2;
  for (; dist != 0; dist4 = dist, dist >>= 2) {
    for (std::size_t r = 0; r < truncated; r += dist4) {
      const std::size_t base = r + dist + skew_delta - 1;
      const std::uint16_t log_m01 = skew[base];
      const std::uint16_t log_m02 = skew[base + dist];
      const std::uint16_t log_m23 = skew[base + dist * 2];
      for (std::size_t i = r; i < r + dist; ++i) {
        std::uint8_t* s0 = base_ptr + i * stride;
        Ops::fft4(s0, s0 + dist * stride, s0 + 2 * dist * stride, s0 + 3 * dist * stride, stride,
                  log_m01, log_m23, log_m02);
      }
    }
  }
  if (dist4 == 2) {
    for (std::size_t r = 0; r < truncated; r += 2) {
      std::uint8_t* x = base_ptr + r * stride;
      Ops::fft2(x, x + stride, stride, skew[r + skew_delta]);
    }
  }
}

template <class Ops>
void ifft_t(std::uint8_t* work, std::size_t stride, std::size_t pos, std::size_t size,
            std::size_t truncated, std::size_t skew_delta) {
  const std::uint16_t* skew = tables().skew;
  std::uint8_t* base_ptr = work + pos * stride;
  std::size_t dist = 1;
  std::size_t dist4 = 4;
  for (; dist4 <= size; dist = dist4, dist4 <<= 2) {
    for (std::size_t r = 0; r < truncated; r += dist4) {
      const std::size_t base = r + dist + skew_delta - 1;
      const std::uint16_t log_m01 = skew[base];
      const std::uint16_t log_m02 = skew[base + dist];
      const std::uint16_t log_m23 = skew[base + dist * 2];
      for (std::size_t i = r; i < r + dist; ++i) {
        std::uint8_t* s0 = base_ptr + i * stride;
        Ops::ifft4(s0, s0 + dist * stride, s0 + 2 * dist * stride, s0 + 3 * dist * stride, stride,
                   log_m01, log_m23, log_m02);
      }
    }
  }
  if (dist < size) {
    const std::uint16_t log_m = skew[dist + skew_delta - 1];
    for (std::size_t i = 0; i < dist; ++i) {
      std::uint8_t* x = base_ptr + i * stride;
      Ops::ifft2(x, x + dist * stride, stride, log_m);
    }
  }
}

}  // namespace zv::fec::detail
