#pragma once
// What the NVENC driver offers per codec, asked on a CUDA context and a short-lived session of
// the probe's own: size limits, rate-control modes, chroma and bit depth, long-term-reference
// frames, intra refresh, output features and the number of encoder engines. The NVENC stage
// reads `max_ltr_frames` of its codec before creating its encoder.
#include <cstdint>
#include <expected>
#include <vector>

#include "zv/codec/nvenc.hpp"

namespace zv::codec {

// Numeric answers are stored as u32 (a negative answer as 0); flags are true when non-zero.
struct NvencCodecCaps {
  std::uint32_t width_max = 0;
  std::uint32_t height_max = 0;
  std::uint32_t width_min = 0;
  std::uint32_t height_min = 0;
  std::uint32_t rate_control_modes = 0;  // the driver's bit mask
  std::uint32_t max_ltr_frames = 0;
  std::uint32_t encoder_engines = 0;
  VideoCodec codec = VideoCodec::H264;
  bool yuv444 = false;
  bool yuv422 = false;
  bool ten_bit = false;
  bool intra_refresh = false;
  bool single_slice_intra_refresh = false;
  bool async_encode = false;
  bool subframe_readback = false;
  bool dynamic_bitrate = false;
  bool dynamic_slice_mode = false;
  bool ref_pic_invalidation = false;
  bool emphasis_level_map = false;
  bool custom_vbv_size = false;
  bool lookahead = false;
  bool temporal_aq = false;
  bool operator==(const NvencCodecCaps&) const = default;
};

// The capability numbers asked for each codec, in the order they are asked.
inline constexpr std::uint32_t kNvencProbeCaps[] = {16, 17, 45, 46, 1,  33, 59, 39, 40, 25, 50,
                                                    30, 23, 20, 27, 28, 44, 26, 37, 38, 49};

// On a private CUDA context, released whatever the outcome.
std::expected<std::vector<NvencCodecCaps>, NvencError> nvenc_query_ltr_slots();
// One record per recognised codec, in the driver's order; unknown codec GUIDs are skipped.
std::expected<std::vector<NvencCodecCaps>, NvencError> nvenc_probe_caps(CUcontext device);
std::expected<std::int32_t, NvencError> nvenc_get_cap(const NvencSession& session,
                                                      const GUID& codec, std::uint32_t cap);
// NV_ENC_CAPS_NUM_ENCODER_ENGINES, a negative answer as 0.
std::expected<std::uint32_t, NvencError> nvenc_encoder_engines(const NvencSession& session,
                                                               const GUID& codec);

}  // namespace zv::codec
