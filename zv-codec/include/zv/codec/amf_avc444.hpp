#pragma once
// The AMF AVC444 pair: two AMF encoders on one frame device, main and aux, fed by the AVC444
// packer (avc444.hpp) from one BGRA8 texture a frame. Unlike the NVENC pair, aux keeps main's
// rate control unchanged (no QP offset). The device lock is held only while packing; submitting
// and collecting run without it. Main's slices reach the sink first, then, only when aux
// succeeded, aux's (marked `aux`). Aux failures never fail the frame: they force an aux IDR,
// are counted and logged on the 1st, 2nd, 4th … in a row. A paused aux gives main the whole
// bitrate and main's slices are marked `aux_paused`; resuming forces an aux IDR.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "zv/codec/amf.hpp"
#include "zv/codec/avc444.hpp"

namespace zv::codec {

struct AmfAvc444 {
  std::optional<std::uint64_t> aux_lag;  // ns; none unless aux delivered slices
  std::optional<AmfEncoder> main, aux;
  std::vector<CodedSlice> aux_slices;
  D3dDeviceSet device;
  TextureRef main_texture, aux_texture;
  std::optional<Avc444Packer> packer;  // made on the first frame; its `input` is the bound one
  std::uint32_t width = 0, height = 0;
  std::uint32_t surface_width = 0, surface_height = 0;
  std::uint64_t packed_ns = 0;
  std::uint64_t last_pack_ns = 0;
  std::uint64_t last_total_ns = 0;
  std::uint64_t aux_failures = 0;  // in a row
  std::uint32_t bitrate_bps = 0;
  bool aux_paused = false;
};

// Both encoders on `device`, or on a device of the pair's own on the first AMD adapter.
std::expected<std::unique_ptr<AmfAvc444>, AmfError> amf_avc444_new(
    const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device,
    const AmfTuning& tuning);
std::expected<void, AmfError> amf_avc444_encode_texture(AmfAvc444& pair,
                                                        const EncodeRequest& request,
                                                        const SliceSink& sink);
// False, calling nothing, before a frame was packed and encoded.
std::expected<bool, AmfError> amf_avc444_encode_again(AmfAvc444& pair, std::uint32_t frame_id,
                                                      bool ltr_mark, std::uint8_t ltr_mark_slot,
                                                      bool ltr_use, std::uint8_t ltr_use_slot,
                                                      const SliceSink& sink);
std::expected<void, AmfError> amf_avc444_set_bitrate(AmfAvc444& pair, std::uint32_t bitrate_bps);
std::expected<bool, AmfError> amf_avc444_set_aux_paused(AmfAvc444& pair, bool paused);

}  // namespace zv::codec
