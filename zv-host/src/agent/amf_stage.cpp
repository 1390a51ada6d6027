#include "agent/amf_stage.hpp"

#include <fmt/format.h>

namespace zv::host::agent {

namespace lg = app::log;

codec::EncoderConfig AmfOps::single_config(const StageParams& p, bool) {
  codec::EncoderConfig c = encoder_config(p);
  c.chroma = codec::ChromaMode::Yuv420;
  c.ltr_slots = p.codec == codec::VideoCodec::Hevc ? std::min<std::uint8_t>(p.ltr_slots, 2) : 0;
  return c;
}

AmfOps::Error AmfOps::released_error() {
  Error e{Error::Kind::BadConfig};
  e.text = "энкодер освобождён, а новый не создан";
  return e;
}

std::expected<SharedBytes, AmfOps::Error> AmfOps::parameter_sets(Single& e) {
  auto r = codec::amf_parameter_sets(e);
  if (!r) return std::unexpected(std::move(r.error()));
  return SharedBytes(std::move(*r));
}

StageCreation create_amf_stage(StageDevices devices, StageParams params, AmfTuning tuning,
                               HwStageOptions options) {
  const codec::AmfTuning backend = amf_backend_tuning(tuning);
  // One 4:2:0 stream at first, whatever the configured chroma (kept by the stage).
  auto encoder = AmfOps::make_single(AmfOps::single_config(params, false), devices, backend);
  if (!encoder) return std::unexpected(stage_error_from(encoder.error(), ErrorSite::Creation));
  params.ltr_slots = encoder->config().ltr_slots;
  ZV_INFO(
      AmfOps::kTarget, "AMF поднят на устройстве захвата (один поток 4:2:0)",
      lg::field("width", params.width), lg::field("height", params.height),
      lg::field("fps", params.fps), lg::field("slices", unsigned{params.slices}),
      lg::field("bitrate_bps", params.bitrate_bps),
      lg::field("ltr_slots", unsigned{params.ltr_slots}),
      lg::field("requested_chroma", unsigned{static_cast<std::uint8_t>(params.requested_chroma)}),
      lg::text("slice_output", slice_output_word(backend.slice_output)));
  auto* stage =
      new AmfStage(std::move(devices), params, backend, std::move(options), std::move(*encoder));
  stage->take_max_gap();
  return std::unique_ptr<EncoderStage>(stage);
}

void AmfStage::take_max_gap() {
  const codec::AmfEncoder& e = *encoder();
  ltr_.set_max_gap(e.ltr_active != 0 ? std::optional<std::uint32_t>(e.ltr_max_gap) : std::nullopt);
}

void AmfStage::installed() {
  take_max_gap();
  const std::uint8_t granted = encoder()->config().ltr_slots;
  if (granted == 0 && params_.ltr_slots != 0) {
    ZV_WARN(AmfOps::kTarget, "AMF: пересобранный энкодер отверг KEEP_UNUSED — LTR выключен",
            lg::field("ltr_slots", unsigned{params_.ltr_slots}));
    params_.ltr_slots = 0;
    configured_ltr_ = 0;
    ltr_.reset();
  }
  ltr_.ltr_slots = ltr_gate(granted);
}

EncodeOutcome AmfStage::encode_again(std::uint32_t frame_id, SliceList& out) {
  if (!last_input_) return nothing_encoded(EncodeResult::kNothingEncoded);
  if (pair_) {
    return again_on_encoder(frame_id, out, [&](const LtrPlan& plan, const codec::SliceSink& sink) {
      return codec::amf_avc444_encode_again(*pair_, frame_id, plan.mark, plan.mark_slot,
                                            plan.use_ref != 0, plan.ref_slot, sink);
    });
  }
  return repeat_from_pool(frame_id, out);
}

EncodeOutcome AmfStage::encode_again_mode(std::uint32_t frame_id, std::uint8_t, SliceList& out) {
  auto r = encode_again(frame_id, out);
  if (r && r->idr == EncodeResult::kNothingEncoded) r->idr = EncodeResult::kNothingEncodedMode;
  return r;
}

}  // namespace zv::host::agent
