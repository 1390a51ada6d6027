#pragma once
// AVC444: a full 4:4:4 picture carried as two ordinary 4:2:0 pictures of the same size, "main"
// and "aux", each encoded by a session of its own. Main is a complete 4:2:0 picture by itself
// (full-resolution luma, chroma of each 2 x 2 block as the floor of the mean of its four
// quantised samples); aux holds the chroma samples 4:2:0 drops, arranged as a second NV12
// picture. Together they carry every chroma sample except the even-column, even-row ones, which
// a decoder rebuilds from main's block value and its three neighbours (within 0..3 of the
// original, the floor of the mean).
//
// For a W x H source the pictures are SW x SH: SW = W rounded up to a multiple of 4, SH = H
// rounded up to even, the last column and row repeated. With Y, U, V the BT.709 limited-range
// values of each source pixel (csc.hpp), rounded to 8 bits:
//
//   main Y  (SW x SH)      Y(x, y)
//   main UV (SW/2 x SH/2)  (U(2x,2y) + U(2x+1,2y) + U(2x,2y+1) + U(2x+1,2y+1)) >> 2, V likewise
//   aux Y,  x <  SW/2      U(2x + 1, y)                 (the odd columns of U)
//   aux Y,  x >= SW/2      V(2(x - SW/2) + 1, y)        (the odd columns of V)
//   aux UV, x <  SW/4      (U(4x, 2y+1), U(4x+2, 2y+1))
//   aux UV, x >= SW/4      (V(4x', 2y+1), V(4x'+2, 2y+1)), x' = x - SW/4
//
// The packing runs on the CPU over the frame device's textures: an AVX2 kernel where the
// processor has it, a portable one otherwise; both give the same bytes. Two forms, as the
// back ends use them: `Avc444Packer` writes two NV12 textures of its own (the NVENC and AMF
// pairs), `Avc444PixelPacker` draws into the planes of pool surfaces (the Intel pair). Both keep
// the source texture they were bound to and only rebind when another one comes.
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "zv/codec/csc.hpp"
#include "zv/codec/gpu_csc.hpp"
#include "zv/codec/gpu_error.hpp"
#include "zv/codec/types.hpp"

namespace zv::codec {

// SW x SH for a W x H source; none when W or H is 0 or the rounding overflows 32 bits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> avc444_surface_size(std::uint32_t width,
                                                                           std::uint32_t height);

// The packing itself: `src` (W x H) into main and aux planes of SW x SH each. SW and SH must be
// the surface size of W x H (the callers check it once, when they are made).
void avc444_pack(const BgraImage& src, std::uint32_t surface_width, std::uint32_t surface_height,
                 const Nv12Planes& main, const Nv12Planes& aux, CscPath path = best_csc_path());

// Compute form: the source texture and the two NV12 textures it writes.
struct Avc444Packer {
  TextureRef input;  // the source texture the packer is bound to
  TextureRef main_texture;
  TextureRef aux_texture;
  std::uint32_t width = 0, height = 0;
  std::uint32_t surface_width = 0, surface_height = 0;
  std::vector<std::uint8_t> scratch;  // the packing's row buffers, kept between frames
};

// `SizeMismatch` {W, H, SW, SH} unless W and H are non-zero, aux is the size of main, and main is
// SW x SH with SW = W rounded up to a multiple of 4 and SH = H rounded up to even (SH >= H). The
// source must be a BGRA8 shader resource, the targets NV12 textures with unordered access.
std::expected<Avc444Packer, CscError> avc444_packer_new(const TextureRef& source,
                                                        const TextureRef& main_texture,
                                                        const TextureRef& aux_texture);
// A new source of exactly W x H (else `SizeMismatch` {its width, its height, W, H}).
std::expected<void, CscError> avc444_packer_bind(Avc444Packer& packer, const TextureRef& source);
// Packs the bound source into main and aux. The caller holds the device lock.
void avc444_packer_run(Avc444Packer& packer);

// Pixel form: the targets are given at each draw (the views of one main and one aux surface).
struct Avc444PixelPacker {
  std::uint32_t width = 0, height = 0;
  std::uint32_t surface_width = 0, surface_height = 0;
  TextureRef input;  // none until the first draw
  std::uint64_t input_bindings = 0;
  std::vector<std::uint8_t> scratch;  // the packing's row buffers, kept between frames
};

// `SizeMismatch` {W, H, SW, SH} unless W and H are non-zero and SW x SH is their surface size.
std::expected<Avc444PixelPacker, CscError> avc444_pixel_packer_new(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint32_t surface_width,
                                                                   std::uint32_t surface_height);
// Packs `source` into the two target surfaces (NV12 render targets of at least SW x SH). A
// source other than the bound one must be W x H (`SizeMismatch` {its width, its height, W, H}).
// The caller holds the device lock.
std::expected<void, CscError> avc444_pixel_packer_draw(Avc444PixelPacker& packer,
                                                       const TextureRef& source,
                                                       const Nv12TargetViews& main,
                                                       const Nv12TargetViews& aux);

// The pair's two session configurations: both SW x SH 4:2:0 with the pair's rate, codec, slices,
// preset, reordering and intra refresh; long-term references on main only (aux `ltr_slots` 0);
// with a constant QP, aux's is main's plus `aux_qp_delta`, clamped to 0..51. Width and height
// must have a surface size (checked by the caller).
std::pair<EncoderConfig, EncoderConfig> avc444_split_config(const EncoderConfig& pair,
                                                            std::int8_t aux_qp_delta);

struct Avc444Bitrates {
  std::uint32_t main_bps = 0;
  std::uint32_t aux_bps = 0;
  bool operator==(const Avc444Bitrates&) const = default;
};
// For b >= 3: aux = min(floor(b * 35 / 100), b - 1), main = b - aux; below 3 both get 1.
Avc444Bitrates avc444_split_bitrate(std::uint32_t total_bps);

}  // namespace zv::codec
