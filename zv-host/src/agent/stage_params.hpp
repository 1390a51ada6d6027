#pragma once
// The encoder configuration that every stage creator receives, and what the media pipeline's
// start-up fills it from.
#include <cstdint>
#include <optional>

#include "zv/codec/types.hpp"

namespace zv::app {
struct ResolvedConfig;
}

namespace zv::host::agent {

// How the encoder holds its rate: variable bitrate with a buffer of `vbv_frames` frames of
// the target, or a constant QP.
struct RateControl {
  enum class Kind : std::uint8_t { Vbr = 0, ConstQp = 1 };
  Kind kind = Kind::Vbr;
  std::uint8_t const_qp = 0;  // ConstQp
  float vbv_frames = 1.35f;   // Vbr
  bool operator==(const RateControl&) const = default;
};

// One record, passed by value to a creator and from there to its back end. A stage keeps its
// own copy: its operations change `width`, `height`, `fps` and `bitrate_bps` in place, and
// `requested_chroma`, `codec` and `ltr_slots` hold the current viewer session's values.
struct StageParams {
  std::optional<codec::Period> intra_refresh;  // [video] intra_refresh_ms
  RateControl rate;                            // always Vbr with [video] vbv_frames
  std::uint32_t width = 0;                     // the captured output's size
  std::uint32_t height = 0;
  std::uint32_t fps = 60;                  // [video] fps
  std::uint32_t bitrate_bps = 20'000'000;  // [transport] fixed_bitrate_bps
  bool zero_reorder = true;                // no reordering; always true
  // Yuv420 or Yuv444 ([video] chroma); a 4:4:4 request is met natively or as AVC444.
  codec::ChromaMode requested_chroma = codec::ChromaMode::Yuv420;
  codec::EncoderPreset preset = codec::EncoderPreset::P5;  // [video] preset
  codec::VideoCodec codec = codec::VideoCodec::H264;       // [video] codec
  std::uint8_t slices = 4;                                 // [video] slices
  // Long-term reference slots asked for: 2 with [video] ltr on and HEVC, else 0.
  std::uint8_t ltr_slots = 0;
  bool operator==(const StageParams&) const = default;
};

// The back end's configuration for these parameters.
codec::EncoderConfig encoder_config(const StageParams& p);

// The start-up's record for a captured output of `width` × `height`.
StageParams stage_params_from_config(const app::ResolvedConfig& config, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace zv::host::agent
