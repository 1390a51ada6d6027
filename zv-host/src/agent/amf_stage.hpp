#pragma once
// The AMF stage: the encoder slot of gpu_stage.hpp over the AMF back end. AMF has no 4:4:4:
// the stage always starts as one 4:2:0 stream (a 4:4:4 configuration is met only as an AVC444
// pair when the session asks for it), takes the long-term-reference slots the encoder grants,
// and copies the encoder's reference-gap limit into its bookkeeping whenever it builds one. A
// repeat of a single encoder always goes through the capture pool.
#include "agent/gpu_stage.hpp"
#include "agent/hw_stages.hpp"
#include "zv/codec/amf.hpp"
#include "zv/codec/amf_avc444.hpp"

namespace zv::host::agent {

struct AmfOps {
  using Single = codec::AmfEncoder;
  using Pair = codec::AmfAvc444;
  using Error = codec::AmfError;
  using Tuning = codec::AmfTuning;
  static constexpr bool kIsNvenc = false;
  static constexpr std::string_view kName = "amf";
  static constexpr std::string_view kTarget = "zv_host::agent::amf_stage";
  static constexpr GpuStageTexts kTexts{
      "кодек сессии не поддержан AMF-стадией — остаётся прежний",
      "кодек сессии: AMF пересоздан",
      "AVC444: две сессии AMF (main + aux) подняты",
      "AVC444 выключен: энкодер AMF вернулся к одному потоку",
      "AVC444 (AMF): пауза aux — ",
  };

  static codec::EncoderConfig single_config(const StageParams& p, bool yuv420_forced);
  static std::expected<Single, Error> make_single(const codec::EncoderConfig& c,
                                                  const StageDevices& d, const Tuning& t) {
    return codec::amf_encoder_new(c, d.device, t);
  }
  static std::expected<std::unique_ptr<Pair>, Error> make_pair(const codec::EncoderConfig& c,
                                                               const StageDevices& d,
                                                               const Tuning& t) {
    return codec::amf_avc444_new(c, d.device, t);
  }
  static Error released_error();
  static std::expected<void, Error> encode(Single& e, const codec::EncodeRequest& r,
                                           const codec::SliceSink& sink) {
    return codec::amf_encode_frame(e, r, sink);
  }
  static std::expected<void, Error> encode_pair(Pair& p, const codec::EncodeRequest& r,
                                                const codec::SliceSink& sink) {
    return codec::amf_avc444_encode_texture(p, r, sink);
  }
  // AMF names a slot only when it marked the frame.
  static EncoderMark mark_of(const Single& e) {
    return e.ltr_marked ? EncoderMark{true, e.ltr_marked_slot} : EncoderMark{};
  }
  static void request_idr(Single& e) { e.pending_idr = true; }
  static bool owes_idr(const Single& e) { return e.pending_idr || e.frames_encoded == 0; }
  static MonoNs submit_ns(const Single& e) { return e.submit_ns; }
  static MonoNs encode_start_ns(const Single& e) { return e.submitted_ns; }
  static std::expected<void, Error> set_bitrate(Single& e, std::uint32_t bps) {
    return codec::amf_set_bitrate(e, bps);
  }
  static std::expected<void, Error> set_pair_bitrate(Pair& p, std::uint32_t bps) {
    return codec::amf_avc444_set_bitrate(p, bps);
  }
  static std::expected<bool, Error> set_aux_paused(Pair& p, bool paused) {
    return codec::amf_avc444_set_aux_paused(p, paused);
  }
  static std::expected<SharedBytes, Error> parameter_sets(Single& e);
  static void count_skip(Single& e) { codec::amf_count_backpressure_skip(e); }
  static std::uint64_t skips(const Single& e) { return e.backpressure_skips; }
};

class AmfStage final : public GpuStage<AmfOps> {
 public:
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override;
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                  SliceList& out) override;
  StageTimings stage_timings() const override { return {}; }

 private:
  friend StageCreation create_amf_stage(StageDevices, StageParams, AmfTuning, HwStageOptions);
  using GpuStage::GpuStage;
  void installed() override;
  // The encoder's reference-gap limit into the bookkeeping.
  void take_max_gap();
};

}  // namespace zv::host::agent
