#include "agent/nvenc_stage.hpp"

#include <fmt/format.h>

#include "zv/codec_sys/runtime.hpp"

namespace zv::host::agent {

namespace lg = app::log;

codec::EncoderConfig NvencOps::single_config(const StageParams& p, bool yuv420_forced) {
  codec::EncoderConfig c = encoder_config(p);
  if (yuv420_forced) c.chroma = codec::ChromaMode::Yuv420;
  return c;
}

std::expected<NvencOps::Single, NvencOps::Error> NvencOps::make_single(
    const codec::EncoderConfig& c, const StageDevices& d, const Tuning& t) {
  auto e = codec::nvenc_encoder_new(c, std::nullopt, t);
  if (!e) return std::unexpected(std::move(e.error()));
  e->set_frame_device(d.device);
  return std::move(*e);
}

std::expected<std::unique_ptr<NvencOps::Pair>, NvencOps::Error> NvencOps::make_pair(
    const codec::EncoderConfig& c, const StageDevices& d, const Tuning& t) {
  return codec::nvenc_avc444_new(c, std::nullopt, t, 0, d.device);
}

NvencOps::Error NvencOps::released_error() {
  Error e{Error::Kind::BadConfig};
  e.text = "энкодер освобождён, а новый не создан";
  return e;
}

std::uint8_t nvenc_ltr_granted(std::uint8_t asked, codec::VideoCodec codec,
                               const std::optional<std::vector<codec::NvencCodecCaps>>& caps) {
  if (asked == 0) return 0;
  std::optional<std::uint32_t> count;
  if (caps) {
    for (const codec::NvencCodecCaps& c : *caps) {
      if (c.codec == codec) count = std::min<std::uint32_t>(c.max_ltr_frames, 255);
    }
  }
  // All or nothing: a partial count would leave the bookkeeping one slot short.
  if (codec == codec::VideoCodec::Hevc && count && *count >= asked) return asked;
  ZV_WARN(NvencOps::kTarget, "LTR: NVENC даёт меньше слотов, чем просит конфиг",
          lg::field("asked", unsigned{asked}),
          lg::display("caps", count ? std::to_string(*count) : std::string("none")),
          lg::field("slots", 0u));
  return 0;
}

StageCreation create_nvenc_stage(StageDevices devices, StageParams params, NvencTuning tuning,
                                 HwStageOptions options) {
  // Without the runtime the driver's capabilities cannot be asked either: absence is the
  // answer before anything else.
  if (const codec_sys::NvencResult& api = codec_sys::nvenc_api(); !api) {
    codec::NvencError e{codec::NvencError::Kind::Unavailable};
    e.load = api.error();
    return std::unexpected(stage_error_from(e, ErrorSite::Creation));
  }
  if (params.ltr_slots != 0) {
    auto caps = codec::nvenc_query_ltr_slots();
    params.ltr_slots = nvenc_ltr_granted(params.ltr_slots, params.codec,
                                         caps ? std::optional(std::move(*caps)) : std::nullopt);
  }
  auto encoder = NvencOps::make_single(NvencOps::single_config(params, false), devices, tuning);
  if (!encoder) return std::unexpected(stage_error_from(encoder.error(), ErrorSite::Creation));
  ZV_INFO(NvencOps::kTarget, "NVENC поднят на устройстве захвата", lg::field("width", params.width),
          lg::field("height", params.height), lg::field("fps", params.fps),
          lg::field("slices", unsigned{params.slices}),
          lg::field("bitrate_bps", params.bitrate_bps),
          lg::field("ltr_slots", unsigned{params.ltr_slots}),
          lg::text("slice_output", slice_output_word(tuning.slice_output)));
  return std::unique_ptr<EncoderStage>(
      new NvencStage(std::move(devices), params, tuning, std::move(options), std::move(*encoder)));
}

EncodeOutcome NvencStage::encode_again(std::uint32_t frame_id, SliceList& out) {
  if (!last_input_) return nothing_encoded(EncodeResult::kNothingEncoded);
  if (!single_ && !pair_) {
    plan_frame(frame_id, false, true, now());
    ltr_.rollback();
    return std::unexpected(released_error());
  }
  if (pair_) {
    return again_on_encoder(frame_id, out, [&](const LtrPlan& plan, const codec::SliceSink& sink) {
      return codec::nvenc_avc444_encode_again(
          *pair_, frame_id, {plan.mark, plan.mark_slot, plan.use_ref != 0, plan.ref_slot}, sink);
    });
  }
  if (single_ && single_->has_converter() && single_->frame_count() > 0) {
    // The converter's output of the last frame is still the encoder's input.
    return again_on_encoder(
        frame_id, out,
        [&](const LtrPlan& plan,
            const codec::SliceSink& sink) -> std::expected<bool, codec::NvencError> {
          auto pending = codec::nvenc_encode_begin(
              *single_, codec::EncodeInput{.stored = true}, frame_id, false,
              {plan.mark, plan.mark_slot, plan.use_ref != 0, plan.ref_slot});
          if (!pending) return std::unexpected(std::move(pending.error()));
          auto done = codec::nvenc_encode_finish(*single_, std::move(*pending), sink);
          if (!done) return std::unexpected(std::move(done.error()));
          return true;
        });
  }
  return repeat_from_pool(frame_id, out);
}

EncodeOutcome NvencStage::encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                            SliceList& out) {
  if (!last_input_) return nothing_encoded(EncodeResult::kNothingEncodedMode);
  auto as_mode = [](EncodeOutcome r) {
    if (r && r->idr == EncodeResult::kNothingEncoded) r->idr = EncodeResult::kNothingEncodedMode;
    return r;
  };
  if (mode == static_cast<std::uint8_t>(RepeatMode::Full))
    return as_mode(repeat_from_pool(frame_id, out));
  if (mode == static_cast<std::uint8_t>(RepeatMode::Duplicate))
    return as_mode(encode_again(frame_id, out));
  // A preparation pass: the input is made ready as for an encode, and nothing is encoded.
  capture::TextureRef t = repeat_from_pool_slot(last_input_->token, *devices_.pool, repeat_);
  if (!t) return nothing_encoded(EncodeResult::kNothingEncodedMode);
  std::expected<void, codec::NvencError> r;
  if (single_) {
    r = codec::nvenc_encode_again(*single_, t, last_input_->format);
  } else if (pair_) {
    if (last_input_->format != capture::PixelFormat::Bgra8) {
      codec::NvencError e{codec::NvencError::Kind::InputFormat};
      e.given = last_input_->format;
      e.native = capture::PixelFormat::Bgra8;
      r = std::unexpected(std::move(e));
    } else if (auto packed = codec::avc444_pack_to_pool(*pair_, t); !packed) {
      r = std::unexpected(std::move(packed.error()));
    }
  } else {
    return std::unexpected(released_error());
  }
  if (!r) return std::unexpected(stage_error_from(r.error(), ErrorSite::Operation));
  repeat_.misses = 0;
  return nothing_encoded(EncodeResult::kNothingEncoded);
}

StageTimings NvencStage::stage_timings() const {
  const codec::EncodeTimings* t = single_ ? &single_->last_timings()
                                  : pair_ ? &pair_->timings
                                          : nullptr;
  if (t == nullptr) return {};
  return {t->device_wait / 1000, t->csc / 1000,        t->map / 1000,
          t->encode / 1000,      t->event_wait / 1000, t->bitstream / 1000};
}

}  // namespace zv::host::agent
