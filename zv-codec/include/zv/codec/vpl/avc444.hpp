#pragma once
// The Intel AVC444 pair: two Intel sessions, main and aux, opened for packed input, carry one
// 4:4:4 picture (avc444.hpp). The packer draws straight into the sessions' pool surfaces when
// both pools are render targets of one size (`PixelToPools`), else it packs into two textures
// of its own that each session copies into a pool surface (`ComputeAndCopy`, with the first
// reason found). Both sessions are submitted before either is synchronised; main's slices
// reach the sink first, then aux's (marked `aux`) when aux succeeded. Aux failures never fail
// the frame: they force an aux IDR and are logged on powers of two of the failures in a row,
// and always when the aux session was lost.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/codec/avc444.hpp"
#include "zv/codec/vpl/encoder.hpp"

namespace zv::codec {

struct VplAvc444Packing {
  bool pixel = true;   // PixelToPools; else ComputeAndCopy {reason}
  std::string reason;  // ComputeAndCopy only
};
// "упаковка на CPU прямо в пулы" or "упаковка на CPU и копии в пулы ({reason})".
std::string fmt_avc444_packing(const VplAvc444Packing& p);

// The pixel packer with the view pairs of every main and aux pool texture and of the spare aux
// texture.
struct VplAvc444Targets {
  Avc444PixelPacker packer;
  std::vector<Nv12TargetViews> main_views;
  std::vector<Nv12TargetViews> aux_views;
  Nv12TargetViews spare;
};
std::expected<VplAvc444Targets, CscError> vpl_avc444_packing_targets(
    std::uint32_t width, std::uint32_t height, std::uint32_t surface_width,
    std::uint32_t surface_height, const VplFramePool& main, const VplFramePool& aux,
    const TextureRef& spare);

struct VplAvc444Pair {
  std::optional<VplEncoder> main, aux;
  std::shared_ptr<FrameDevice> device;
  VplAvc444Packing packing;
  TextureRef main_texture, aux_texture;           // ComputeAndCopy
  std::optional<Avc444Packer> packer;             // ComputeAndCopy, made on the first frame
  std::optional<VplAvc444Targets> pixel_targets;  // PixelToPools
  TextureRef spare_aux;                           // PixelToPools
  bool aux_in_spare = false;
  bool has_packed = false;
  bool aux_lost = false;
  bool aux_paused = false;
  std::optional<std::uint64_t> aux_lag;  // ns; none unless aux delivered slices
  std::uint64_t aux_failures = 0;        // in a row
  std::uint32_t bitrate_bps = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t surface_width = 0, surface_height = 0;
  std::uint64_t packed_ns = 0;
  std::uint64_t csc_ns = 0;
  std::uint64_t total_ns = 0;
};

// Aux is re-encoded without refinement (mode 3) for an IDR, main's first frame and a frame
// that uses a long-term reference; otherwise it takes main's mode.
std::uint8_t vpl_avc444_aux_mode(std::uint64_t flags, bool main_force_idr,
                                 std::uint64_t main_frames_out, std::uint8_t mode);

std::expected<std::unique_ptr<VplAvc444Pair>, VplError> vpl_avc444_new(
    const EncoderConfig& config, const AdapterDesc& adapter, std::shared_ptr<FrameDevice> device);
std::expected<VplFrameSummary, VplError> vpl_avc444_encode_texture(VplAvc444Pair& pair,
                                                                   const TextureRef& source,
                                                                   std::uint32_t frame,
                                                                   std::uint64_t flags,
                                                                   const SliceSink& sink);
// The packed picture again (mode 0: keep-alive, 1: without refinement); none when nothing was
// packed or main holds no stored input.
std::expected<std::optional<VplFrameSummary>, VplError> vpl_avc444_encode_again(
    VplAvc444Pair& pair, std::uint32_t frame, std::uint64_t flags, std::uint8_t mode,
    const SliceSink& sink);
std::expected<void, VplError> vpl_avc444_set_bitrate(VplAvc444Pair& pair, std::uint32_t bps,
                                                     VplInstant now);
std::expected<bool, VplError> vpl_avc444_set_aux_paused(VplAvc444Pair& pair, bool paused,
                                                        VplInstant now);
void vpl_avc444_note_capture_time(VplAvc444Pair& pair, VplInstant t);

}  // namespace zv::codec
