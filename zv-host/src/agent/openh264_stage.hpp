#pragma once
// The software stage: reads each captured texture back and encodes it with the OpenH264
// library. While a session streams, the capture thread converts each frame for the encoder as
// it stores it (the encoder's follower, attached to the capture pool), and the stage encodes
// that picture; a frame without one is converted here. Always H.264 4:2:0, without long-term
// references and without intra refresh; a new frame rate or size recreates the encoder (its first
// frame is then an IDR of the new size). It is the last entry of the "auto" back-end order and the
// only one of "software".
#include <cstdint>
#include <memory>

#include "agent/pool_repeat.hpp"
#include "agent/stage.hpp"
#include "zv/codec/openh264.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace zv::host::agent {

struct OpenH264StageOptions {
  // The library record; null: the process's own loader. Tests give a failed load, for one.
  const codec_sys::OpenH264Result* api = nullptr;
  // Logical processors the thread count is taken from; 0: the machine's.
  unsigned processors = 0;
  // The clock the encoder's output queue drains by; null: the process clock.
  std::uint64_t (*queue_clock_ns)() = nullptr;
};

class OpenH264Stage;
std::expected<std::unique_ptr<OpenH264Stage>, StageError> create_openh264_stage(
    StageDevices devices, StageParams params, std::uint32_t queue_budget_ms,
    OpenH264StageOptions options);

class OpenH264Stage final : public EncoderStage {
 public:
  ~OpenH264Stage() override;
  Size resolution() const override;
  std::uint8_t slices() const override { return params_.slices; }

  EncodeOutcome encode(const capture::FrameEvent& frame, std::uint32_t frame_id, bool force_idr,
                       SliceList& out) override;
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override;
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                  SliceList& out) override;

  StageResult set_bitrate(std::uint32_t bps) override;
  StageResult set_fps(std::uint32_t fps) override;
  StageResult set_resolution(std::uint32_t width, std::uint32_t height) override;

  void request_idr() override { encoder_->pending_idr = true; }
  void count_backpressure_skip() override;
  std::uint64_t backpressure_skips() const override { return encoder_->backpressure_skips; }
  bool skip_declared() const override { return skip_declared_; }
  std::expected<SharedBytes, StageError> parameter_sets() override;
  std::string_view backend_name() const override { return "openh264"; }

  void reset_session_state() override { repeat_ = {}; }
  void reset_ltr(bool) override {}
  StageTimings stage_timings() const override;

  std::uint8_t ltr_supported() const override { return 0; }
  void set_rtt(std::chrono::nanoseconds) override {}
  std::optional<std::chrono::nanoseconds> ltr_on_ack(std::uint8_t, std::uint32_t) override {
    return std::nullopt;
  }
  void ltr_invalidate(std::uint8_t, std::uint32_t) override {}
  std::optional<LtrVerdict> ltr_request_recovery(std::uint32_t, std::uint32_t,
                                                 std::uint8_t) override {
    return std::nullopt;
  }
  std::optional<LtrVerdict> ltr_feedback(std::chrono::nanoseconds) override { return std::nullopt; }
  std::optional<LtrVerdict> ltr_on_resume() override { return std::nullopt; }
  std::optional<LtrVerdict> ltr_on_loss(std::uint32_t) override { return std::nullopt; }
  bool recovery_pending() const override { return false; }
  LtrStats ltr_stats() const override { return {}; }
  LtrEncodeResult frame_ltr_record() const override { return {}; }

  bool avc444_configured() const override { return false; }
  bool is_pair() const override { return false; }
  // A 4:4:4 request the stage cannot meet reads as forced to 4:2:0.
  bool yuv420_forced() const override { return requested_444_; }
  bool hevc_configured() const override { return false; }

  std::expected<ConfigChange, StageError> set_session_yuv420() override { return ConfigChange{}; }
  std::expected<ConfigChange, StageError> set_session_avc444(bool on) override;
  std::expected<ConfigChange, StageError> set_session_codec(codec::VideoCodec) override {
    return ConfigChange{};
  }
  void request_aux_idr() override { request_idr(); }
  std::expected<AuxPauseChange, StageError> set_aux_paused(bool) override {
    return AuxPauseChange{};
  }

  StreamFormat stream_format() const override { return {}; }

  // The encoder's own record, for the pipeline's logs and for tests.
  const codec::OpenH264Encoder& encoder() const { return *encoder_; }
  const StageParams& params() const { return params_; }
  const PoolRepeatState& repeat_state() const { return repeat_; }
  std::uint32_t queue_budget_ms() const { return queue_budget_ms_; }
  // When `encode_again` last re-encoded the held picture (process clock; 0: never).
  MonoNs last_repeat_ns() const { return last_repeat_ns_; }

 private:
  friend std::expected<std::unique_ptr<OpenH264Stage>, StageError> create_openh264_stage(
      StageDevices, StageParams, std::uint32_t, OpenH264StageOptions);
  OpenH264Stage() = default;

  // A new encoder from `params_`; the old one stays when it cannot be made.
  StageResult recreate(std::string_view reason);
  // The capture pool converts its frames ahead for the current encoder (and no longer for
  // one this stage has let go).
  void follow_pool();
  EncodeResult result_of(const SliceList& out, std::size_t first) const;

  std::unique_ptr<codec::OpenH264Encoder> encoder_;
  StageParams params_;  // the encoder's parameters: H.264 4:2:0, no LTR, no intra refresh
  StageDevices devices_;
  OpenH264StageOptions options_;
  std::uint32_t queue_budget_ms_ = 0;
  PoolRepeatState repeat_;
  bool requested_444_ = false;
  bool skip_declared_ = false;
  MonoNs last_repeat_ns_ = 0;
};

// Builds the stage: H.264 4:2:0 whatever `params` asks for (a 4:4:4 request is remembered and
// reported by `yuv420_forced`), with an output-queue budget of `queue_budget_ms` ([transport]
// pacer_queue_ms; 0 keeps the encoder's default). A missing library is a permanent `NoEncoder`.
std::expected<std::unique_ptr<OpenH264Stage>, StageError> create_openh264_stage(
    StageDevices devices, StageParams params, std::uint32_t queue_budget_ms,
    OpenH264StageOptions options = {});

}  // namespace zv::host::agent
