#pragma once
// The NVENC stage: the encoder slot of gpu_stage.hpp over the NVENC back end (one session, or
// the NVENC AVC444 pair), with NVENC's own repeats: the encoder submits the input it still
// holds again, and a warm-up repeat may only prepare the input (`csc`) instead of encoding.
// A 4:4:4 configuration encodes 4:4:4 on the single session; AVC444 is a session's request.
#include "agent/gpu_stage.hpp"
#include "agent/hw_stages.hpp"
#include "zv/codec/nvenc.hpp"
#include "zv/codec/nvenc_avc444.hpp"
#include "zv/codec/nvenc_caps.hpp"

namespace zv::host::agent {

struct NvencOps {
  using Single = codec::NvencEncoder;
  using Pair = codec::NvencAvc444;
  using Error = codec::NvencError;
  using Tuning = codec::NvencTuning;
  static constexpr bool kIsNvenc = true;
  static constexpr std::string_view kName = "nvenc";
  static constexpr std::string_view kTarget = "zv_host::agent::nvenc_stage";
  static constexpr GpuStageTexts kTexts{
      "кодек сессии не поддержан NVENC-стадией — остаётся прежний",
      "кодек сессии: NVENC пересоздан",
      "AVC444: две сессии NVENC (main + aux) подняты",
      "AVC444 выключен: энкодер вернулся к одному потоку",
      "AVC444: пауза aux — ",
  };

  static codec::EncoderConfig single_config(const StageParams& p, bool yuv420_forced);
  static std::expected<Single, Error> make_single(const codec::EncoderConfig& c,
                                                  const StageDevices& d, const Tuning& t);
  static std::expected<std::unique_ptr<Pair>, Error> make_pair(const codec::EncoderConfig& c,
                                                               const StageDevices& d,
                                                               const Tuning& t);
  static Error released_error();
  static std::expected<void, Error> encode(Single& e, const codec::EncodeRequest& r,
                                           const codec::SliceSink& sink) {
    return codec::nvenc_encode_frame(e, r, sink);
  }
  static std::expected<void, Error> encode_pair(Pair& p, const codec::EncodeRequest& r,
                                                const codec::SliceSink& sink) {
    return codec::nvenc_avc444_encode_texture(p, r, sink);
  }
  static EncoderMark mark_of(const Single& e) {
    return {e.ltr_marked(),
            static_cast<std::uint8_t>(std::min<std::uint32_t>(e.ltr_frame_idx(), 255))};
  }
  static void request_idr(Single& e) { e.request_idr(); }
  static bool owes_idr(const Single& e) { return e.pending_idr() || e.frame_count() == 0; }
  static MonoNs submit_ns(const Single& e) { return e.input_ready_ns(); }
  static MonoNs encode_start_ns(const Single& e) { return e.submitted_ns(); }
  static std::expected<void, Error> set_bitrate(Single& e, std::uint32_t bps) {
    return codec::nvenc_set_bitrate(e, bps);
  }
  static std::expected<void, Error> set_pair_bitrate(Pair& p, std::uint32_t bps) {
    return codec::nvenc_avc444_set_bitrate(p, bps);
  }
  static std::expected<bool, Error> set_aux_paused(Pair& p, bool paused) {
    return codec::nvenc_avc444_set_aux_paused(p, paused);
  }
  static std::expected<SharedBytes, Error> parameter_sets(Single& e) {
    return codec::nvenc_parameter_sets(e);
  }
  static void count_skip(Single& e) { codec::nvenc_count_backpressure_skip(e); }
  static std::uint64_t skips(const Single& e) { return e.skipped(); }
};

class NvencStage final : public GpuStage<NvencOps> {
 public:
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override;
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                  SliceList& out) override;
  StageTimings stage_timings() const override;

 private:
  friend StageCreation create_nvenc_stage(StageDevices, StageParams, NvencTuning, HwStageOptions);
  using GpuStage::GpuStage;
};

// The long-term-reference slots that stand against the driver's capabilities: the request
// only for HEVC with a capability entry whose count (taken as at most 255) is not below it,
// else 0 with a warning; none: the capability query failed.
std::uint8_t nvenc_ltr_granted(std::uint8_t asked, codec::VideoCodec codec,
                               const std::optional<std::vector<codec::NvencCodecCaps>>& caps);

}  // namespace zv::host::agent
