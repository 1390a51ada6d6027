#pragma once
// The two steps of the AVC444 packing of one pair of rows. First each source row becomes its
// luma (written straight into main Y) and two scratch rows of full-resolution U and V, SW long
// with the last column repeated; then the scratch rows of the pair become one main UV row, the
// two aux Y rows and one aux UV row. The AVX2 forms do a prefix of each step and leave the rest
// to the portable forms, which give the same bytes.
#include <cstdint>

namespace zv::codec::detail {

struct Avc444Rows {
  const std::uint8_t* u0;  // full-resolution U and V of the even row and of the odd row
  const std::uint8_t* v0;
  const std::uint8_t* u1;
  const std::uint8_t* v1;
  std::uint32_t surface_width;  // SW, a multiple of 4
  std::uint8_t* main_uv;        // SW bytes: SW/2 (U, V) pairs
  std::uint8_t* aux_y0;         // SW bytes each
  std::uint8_t* aux_y1;
  std::uint8_t* aux_uv;  // SW bytes
};

// Pixels [from, width) of one BGRA row into y, u, v (one byte each per pixel).
void avc444_yuv_portable(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t from,
                         std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
// Returns the first pixel it left for the portable form.
std::uint32_t avc444_yuv_avx2(const std::uint8_t* bgra, std::uint32_t width, std::uint8_t* y,
                              std::uint8_t* u, std::uint8_t* v);

// The rearranging step over main UV texels [from, SW/2) — each covers two columns of the
// scratch rows, so the aux outputs of the same columns go with it.
void avc444_arrange_portable(const Avc444Rows& r, std::uint32_t from);
// Returns the first texel it left for the portable form.
std::uint32_t avc444_arrange_avx2(const Avc444Rows& r);

}  // namespace zv::codec::detail
