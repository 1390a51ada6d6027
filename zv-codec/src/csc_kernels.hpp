#pragma once
// Fixed-point form of the BT.709 limited-range formulas shared by the conversion kernels:
// coefficients scaled by 2^15, luma of one pixel, chroma of the sum of a 2 x 2 block (the sum
// of four pixels carries two more bits, so chroma shifts by 17).
#include <cstdint>

#include "zv/codec/csc.hpp"

namespace zv::codec::detail {

inline constexpr int kShift = 15;
inline constexpr std::int32_t kYR = 5983, kYG = 20127, kYB = 2032;     // 0.182586 ...
inline constexpr std::int32_t kUR = -3298, kUG = -11094, kUB = 14392;  // -0.100645 ...
inline constexpr std::int32_t kVR = 14392, kVG = -13072, kVB = -1320;  // 0.439216 ...
inline constexpr std::int32_t kYOffset = (16 << kShift) + (1 << (kShift - 1));
inline constexpr std::int32_t kC4Offset = (128 << (kShift + 2)) + (1 << (kShift + 1));
inline constexpr std::int32_t kC1Offset = (128 << kShift) + (1 << (kShift - 1));

inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
}
// From the sums of four pixels.
inline std::uint8_t chroma_u4(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kC4Offset) >> (kShift + 2));
}
inline std::uint8_t chroma_v4(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kC4Offset) >> (kShift + 2));
}

// One pair of source rows (the second equals the first at an odd lower edge) into one luma row
// pair and one chroma row. `y1` is null when the second row has no luma row of its own.
struct RowPair {
  const std::uint8_t* r0;
  const std::uint8_t* r1;
  std::uint32_t width;
  std::uint8_t* y0;
  std::uint8_t* y1;
  std::uint8_t* u;  // I420: the U row; NV12: the interleaved row
  std::uint8_t* v;  // I420: the V row; NV12: null
};

// Columns [from, width) of a row pair, one 2 x 2 block at a time.
void rows_portable(const RowPair& p, std::uint32_t from);
// Returns the first column it left for the portable kernel.
std::uint32_t rows_avx2(const RowPair& p);

}  // namespace zv::codec::detail
