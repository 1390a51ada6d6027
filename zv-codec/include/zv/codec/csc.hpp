#pragma once
// Colour conversion of BGRA8 pictures into the encoders' inputs: ITU-R BT.709, limited range,
// 8 bits, on R, G, B read as 0..1 (no gamma step, alpha ignored):
//
//   Y  = 16/255  + 0.182586 R + 0.614231 G + 0.062007 B
//   Cb = 128/255 - 0.100645 R - 0.338572 G + 0.439216 B
//   Cr = 128/255 + 0.439216 R - 0.398942 G - 0.040274 B
//
// rounded to the nearest 8-bit value. 4:2:0 chroma is computed from the mean RGB of each 2 x 2
// block (sited at its centre); at an odd right or lower edge the block's missing neighbours
// are the edge pixels. White becomes Y 235, U = V = 128; black Y 16.
//
// The work runs on the CPU: an AVX2 kernel where the processor has it, a portable one
// otherwise; both give the same bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "zv/codec/gpu_error.hpp"

namespace zv::codec {

enum class CscPath : std::uint8_t { Portable, Avx2 };
bool csc_path_supported(CscPath path);
CscPath best_csc_path();
std::string_view name_of(CscPath path);

// A BGRA8 picture: `height` rows of `pitch` bytes, pixels packed from the start of a row.
struct BgraImage {
  const std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Destination planes. Y is width x height; chroma planes are ceil(width / 2) x ceil(height / 2)
// samples (NV12: interleaved U, V).
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::size_t uv_stride = 0;
};
struct Nv12Planes {
  std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  std::uint8_t* uv = nullptr;
  std::size_t uv_stride = 0;
};

void bgra_to_i420(const BgraImage& src, const I420Planes& dst, CscPath path = best_csc_path());
void bgra_to_nv12(const BgraImage& src, const Nv12Planes& dst, CscPath path = best_csc_path());
// Full 4:4:4: four bytes per pixel V, U, Y, A with A = 255 (the AYUV texel layout).
void bgra_to_ayuv(const BgraImage& src, std::uint8_t* dst, std::size_t dst_stride);

// The picture that the software encoder reads: tightly packed I420 of an even size. A new
// buffer is black (Y 16, U and V 128).
struct I420Buffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y, u, v;

  static I420Buffer black(std::uint32_t width, std::uint32_t height);
  I420Planes planes() { return {y.data(), width, u.data(), v.data(), std::size_t{width / 2}}; }
};

// Which conversions exist: 4:2:0 and 4:4:4; the packed pair of 4:2:0 pictures is made by its
// own packer.
std::expected<void, CscError> check_csc_chroma(ChromaMode mode);

}  // namespace zv::codec
