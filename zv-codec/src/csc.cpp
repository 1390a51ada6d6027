/*
 * Converts BGRA pictures to 4:2:0, with planar or interleaved chroma, and to AYUV in fixed-point
 * arithmetic. Both 4:2:0 entry points share one driver that walks the picture two rows at a time,
 * lets the AVX2 kernel take groups of 16 columns and hands the remaining columns to the portable
 * kernel. A null V pointer tells both kernels to interleave chroma into the U row. Callers must
 * supply planes that hold the source's full size, with chroma rounded up at odd edges.
 */
#include "zv/codec/csc.hpp"

#include "csc_kernels.hpp"

namespace zv::codec {

namespace detail {

void rows_portable(const RowPair& p, std::uint32_t from) {
  const std::uint32_t w = p.width;
  for (std::uint32_t x = from; x < w; x += 2) {
    // At an odd width the last column stands in for its missing neighbour: with w = 5 and x = 4,
    // x1 is also 4, so the block still sums four samples.
    const std::uint32_t x1 = x + 1 < w ? x + 1 : w - 1;
    const std::uint8_t* a = p.r0 + 4 * x;
    const std::uint8_t* b = p.r0 + 4 * x1;
    const std::uint8_t* c = p.r1 + 4 * x;
    const std::uint8_t* d = p.r1 + 4 * x1;
    p.y0[x] = luma(a[2], a[1], a[0]);
    if (x + 1 < w) p.y0[x + 1] = luma(b[2], b[1], b[0]);
    if (p.y1 != nullptr) {
      p.y1[x] = luma(c[2], c[1], c[0]);
      if (x + 1 < w) p.y1[x + 1] = luma(d[2], d[1], d[0]);
    }
    // Each sum is at most 4 * 255 = 1020; the chroma helpers divide by four through their two
    // extra shift bits.
    const std::int32_t sb = a[0] + b[0] + c[0] + d[0];
    const std::int32_t sg = a[1] + b[1] + c[1] + d[1];
    const std::int32_t sr = a[2] + b[2] + c[2] + d[2];
    const std::uint32_t cx = x / 2;
    if (p.v != nullptr) {
      p.u[cx] = chroma_u4(sr, sg, sb);
      p.v[cx] = chroma_v4(sr, sg, sb);
    } else {
      p.u[2 * cx] = chroma_u4(sr, sg, sb);
      p.u[2 * cx + 1] = chroma_v4(sr, sg, sb);
    }
  }
}

}  // namespace detail

namespace {

void convert_420(const BgraImage& src, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                 std::uint8_t* v, std::size_t uv_stride, CscPath path) {
  // Asking for Avx2 on a CPU without it falls back to the portable kernel instead of hitting an
  // illegal instruction.
  const bool avx2 = path == CscPath::Avx2 && csc_path_supported(CscPath::Avx2);
  for (std::uint32_t row = 0; row < src.height; row += 2) {
    const bool pair = row + 1 < src.height;
    // At an odd height the last row is paired with itself for chroma, and the null y1 keeps a luma
    // row past the bottom from being written.
    detail::RowPair p{src.data + row * src.pitch,
                      src.data + (pair ? row + 1 : row) * src.pitch,
                      src.width,
                      y + row * y_stride,
                      pair ? y + (row + 1) * y_stride : nullptr,
                      u + (row / 2) * uv_stride,
                      v != nullptr ? v + (row / 2) * uv_stride : nullptr};
    // The AVX2 kernel stores to y1 without a null test, so a lone last row goes wholly to the
    // portable one. At width 1930 it returns 1920 and the last 10 columns are done below.
    const std::uint32_t done = avx2 && pair ? detail::rows_avx2(p) : 0;
    detail::rows_portable(p, done);
  }
}

}  // namespace

bool csc_path_supported(CscPath path) {
  switch (path) {
    case CscPath::Portable:
      return true;
    case CscPath::Avx2: {
      // The CPU is queried once; initialisation of a local static is thread-safe.
      static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return has;
    }
  }
  return false;
}

CscPath best_csc_path() {
  return csc_path_supported(CscPath::Avx2) ? CscPath::Avx2 : CscPath::Portable;
}

std::string_view name_of(CscPath path) {
  return path == CscPath::Avx2 ? "avx2" : "portable";
}

void bgra_to_i420(const BgraImage& src, const I420Planes& dst, CscPath path) {
  convert_420(src, dst.y, dst.y_stride, dst.u, dst.v, dst.uv_stride, path);
}

void bgra_to_nv12(const BgraImage& src, const Nv12Planes& dst, CscPath path) {
  convert_420(src, dst.y, dst.y_stride, dst.uv, nullptr, dst.uv_stride, path);
}

void bgra_to_ayuv(const BgraImage& src, std::uint8_t* dst, std::size_t dst_stride) {
  using namespace detail;
  for (std::uint32_t row = 0; row < src.height; ++row) {
    const std::uint8_t* s = src.data + row * src.pitch;
    std::uint8_t* o = dst + row * dst_stride;
    for (std::uint32_t x = 0; x < src.width; ++x, s += 4, o += 4) {
      const std::int32_t b = s[0], g = s[1], r = s[2];
      // Bytes go out as V, U, Y, A. Chroma comes from one pixel here, hence kC1Offset and the
      // plain kShift: black gives exactly 128.
      o[0] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kC1Offset) >> kShift);
      o[1] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kC1Offset) >> kShift);
      o[2] = luma(r, g, b);
      o[3] = 255;
    }
  }
}

I420Buffer I420Buffer::black(std::uint32_t width, std::uint32_t height) {
  I420Buffer b;
  b.width = width;
  b.height = height;
  // Limited-range black is Y 16 with neutral chroma 128. The chroma size rounds down, so a
  // conversion target needs even dimensions.
  b.y.assign(std::size_t{width} * height, 16);
  b.u.assign(std::size_t{width / 2} * (height / 2), 128);
  b.v.assign(std::size_t{width / 2} * (height / 2), 128);
  return b;
}

std::expected<void, CscError> check_csc_chroma(ChromaMode mode) {
  if (mode == ChromaMode::Yuv420 || mode == ChromaMode::Yuv444) return {};
  return std::unexpected(CscError::unsupported_chroma(mode));
}

}  // namespace zv::codec
