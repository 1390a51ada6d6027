/*
 * Carries encoder settings from the resolved configuration to a back end in two steps.
 * stage_params_from_config builds the stage's record at start-up, and encoder_config later
 * translates that record, including any values changed since, into the codec's own structure.
 */
#include "agent/stage_params.hpp"

#include "zv/app/config.hpp"

namespace zv::host::agent {

codec::EncoderConfig encoder_config(const StageParams& p) {
  codec::EncoderConfig c;
  c.intra_refresh = p.intra_refresh;
  // Set only in constant-QP mode; with Vbr the codec's own default stays, so a leftover QP in the
  // record has no effect.
  if (p.rate.kind == RateControl::Kind::ConstQp) c.const_qp = p.rate.const_qp;
  c.vbv_frames = p.rate.vbv_frames;
  c.width = p.width;
  c.height = p.height;
  c.fps = p.fps;
  c.bitrate_bps = p.bitrate_bps;
  c.zero_reorder = p.zero_reorder;
  c.chroma = p.requested_chroma;
  c.preset = p.preset;
  c.codec = p.codec;
  c.slices = p.slices;
  c.ltr_slots = p.ltr_slots;
  return c;
}

StageParams stage_params_from_config(const app::ResolvedConfig& config, std::uint32_t width,
                                     std::uint32_t height) {
  const auto& v = config.video;
  StageParams p;
  p.intra_refresh = codec::Period::from_ms(v.intra_refresh_ms);
  p.rate = RateControl{RateControl::Kind::Vbr, 0, v.vbv_frames};
  p.width = width;
  p.height = height;
  p.fps = v.fps;
  p.bitrate_bps = config.transport.fixed_bitrate_bps;
  p.zero_reorder = true;
  p.requested_chroma =
      v.chroma == app::ConfigChroma::Yuv444 ? codec::ChromaMode::Yuv444 : codec::ChromaMode::Yuv420;
  switch (v.preset) {
    case app::EncoderPreset::P4:
      p.preset = codec::EncoderPreset::P4;
      break;
    case app::EncoderPreset::P5:
      p.preset = codec::EncoderPreset::P5;
      break;
    case app::EncoderPreset::P6:
      p.preset = codec::EncoderPreset::P6;
      break;
  }
  // The configuration's word list puts "hevc" first; the stage's numbering puts H.264 first.
  p.codec = v.codec == app::ConfigCodec::H264 ? codec::VideoCodec::H264 : codec::VideoCodec::Hevc;
  p.slices = v.slices;
  // Reads p.codec, so it must follow the codec assignment. The condition groups as (ltr on &&
  // HEVC) ? 2 : 0, so H.264 with LTR on gets 0.
  p.ltr_slots = v.ltr != app::LtrMode::Off && p.codec == codec::VideoCodec::Hevc ? 2 : 0;
  return p;
}

}  // namespace zv::host::agent
