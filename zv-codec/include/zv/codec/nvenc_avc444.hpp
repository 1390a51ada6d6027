#pragma once
// The NVENC AVC444 pair: two NVENC sessions on one device, main and aux, fed by the AVC444
// packer (avc444.hpp) from one BGRA8 texture a frame.
//
// Every frame submits main and, unless aux is paused, aux with the same frame index; both are
// begun before either is finished, and the device lock is never held between a begin and its
// finish. The caller's sink gets all main slices of the frame and then, only when aux succeeded
// completely, all aux slices (marked `aux`). Aux failures never fail the frame: they force an
// aux IDR, are counted (`aux_failures`) and logged on the 1st, 2nd, 4th, 8th … in a row. Long-
// term references are marked and used on main only. A paused aux gives main the whole bitrate
// and main's slices are marked `aux_paused`; resuming restarts aux with an IDR.
//
//   auto pair = nvenc_avc444_new(config, std::nullopt, NvencTuning{}, 0, frames).value();
//   nvenc_avc444_encode_texture(*pair, request, sink);
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zv/codec/avc444.hpp"
#include "zv/codec/nvenc.hpp"

namespace zv::codec {

struct NvencAvc444 {
  // Produced time of the last aux slice minus that of the last main slice of the last frame
  // (0 when aux came first); none unless aux was encoded and delivered slices.
  std::optional<std::uint64_t> aux_lag;
  // The device both sessions share when the pair made it (destroyed after them).
  CudaDevice private_device;
  std::optional<NvencEncoder> main, aux;
  std::vector<CodedSlice> aux_slices;
  std::shared_ptr<FrameDevice> frames;
  TextureRef main_texture, aux_texture;
  std::optional<Avc444Packer> packer;  // made on the first frame
  std::uint32_t width = 0, height = 0;
  std::uint32_t surface_width = 0, surface_height = 0;
  std::uint64_t packed_ns = 0;  // after the last packing (creation at first)
  EncodeTimings timings;        // of the last frame, ns
  std::uint64_t total_ns = 0;
  EncodeTimings main_timings, aux_timings;
  std::uint64_t main_total_ns = 0, aux_total_ns = 0;
  std::uint64_t aux_failures = 0;  // in a row
  std::uint32_t bitrate_bps = 0;
  bool aux_paused = false;
};

// Both sessions on `device`, or on a CUDA context of the pair's own; the textures on `frames`
// (a frame device of the pair's own when null). Aux's constant QP is main's plus `aux_qp_delta`.
// A zero size, or one whose rounding overflows, is refused ("AVC444: вырожденный размер (W, H)").
std::expected<std::unique_ptr<NvencAvc444>, NvencError> nvenc_avc444_new(
    const EncoderConfig& config, std::optional<CUcontext> device, const NvencTuning& tuning,
    std::int8_t aux_qp_delta, std::shared_ptr<FrameDevice> frames = nullptr);

// Packs one BGRA8 texture of the pair's frame device (subresource 0) and encodes main and aux.
std::expected<void, NvencError> nvenc_avc444_encode_texture(NvencAvc444& pair,
                                                            const EncodeRequest& request,
                                                            const SliceSink& sink);
// Encodes the last packed pictures again; false when there is nothing to encode again (no
// packing yet, or main has finished no frame).
std::expected<bool, NvencError> nvenc_avc444_encode_again(NvencAvc444& pair,
                                                          std::uint32_t frame_index,
                                                          const LtrDecision& ltr,
                                                          const SliceSink& sink);

struct PackTimes {
  std::uint64_t lock_wait_ns = 0;
  std::uint64_t pack_ns = 0;
};
// Packs `source` into main and aux under the device lock (the packer made or rebound first).
std::expected<PackTimes, NvencError> avc444_pack_to_pool(NvencAvc444& pair,
                                                         const TextureRef& source);

// A new total bitrate: split between main and aux (main first), or all to main while aux is
// paused. 0 is refused; no IDR.
std::expected<void, NvencError> nvenc_avc444_set_bitrate(NvencAvc444& pair,
                                                         std::uint32_t bitrate_bps);
// Whether the state changed; the same state again changes nothing and calls nothing.
std::expected<bool, NvencError> nvenc_avc444_set_aux_paused(NvencAvc444& pair, bool paused);

// The stage's requests: an IDR on both, or on aux alone.
void nvenc_avc444_request_idr(NvencAvc444& pair);
void nvenc_avc444_request_aux_idr(NvencAvc444& pair);

}  // namespace zv::codec
