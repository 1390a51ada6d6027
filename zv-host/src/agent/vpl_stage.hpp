#pragma once
// The Intel stage (Quick Sync): always H.264 4:2:0 sessions, a 4:4:4 configuration carried as
// an AVC444 pair of two sessions only where [encoder] intel_avc444 allows it. It repairs lost
// sessions by itself, and when the GPU cannot encode what is asked of it, or sessions keep
// getting lost (three times within a minute), it turns itself into an OpenH264 stage that it
// keeps inside until the agent ends; every picture operation is then answered by that stage.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "agent/hw_stage.hpp"
#include "agent/hw_stages.hpp"
#include "agent/openh264_stage.hpp"
#include "zv/codec/vpl/avc444.hpp"
#include "zv/codec/vpl/encoder.hpp"

namespace zv::host::agent {

// The losses of one kind within the last minute: instants 60 s old or older leave, `now`
// joins; true when the window then holds more than two (the third loss within 60 s).
bool note_session_loss(std::deque<MonoNs>& window, MonoNs now);

// The change hint of a new frame for the Intel session: whether the previous frame is known
// and this one follows it with change information, and the changed area in thousandths.
struct ChangeHint {
  bool known = false;
  std::uint16_t per_mille = 0;
  bool operator==(const ChangeHint&) const = default;
};
ChangeHint change_hint(const capture::FrameEvent& frame, std::optional<std::uint32_t> previous);

class VplStage final : public HwStageBase {
 public:
  Size resolution() const override;
  std::uint8_t slices() const override;

  EncodeOutcome encode(const capture::FrameEvent& frame, std::uint32_t frame_id, bool force_idr,
                       SliceList& out) override;
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override;
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                  SliceList& out) override;

  StageResult set_bitrate(std::uint32_t bps) override;
  StageResult set_fps(std::uint32_t fps) override;
  StageResult set_resolution(std::uint32_t width, std::uint32_t height) override;

  void count_backpressure_skip() override;
  std::uint64_t backpressure_skips() const override;
  bool skip_declared() const override { return software_ && software_->skip_declared(); }
  std::expected<SharedBytes, StageError> parameter_sets() override;
  std::string_view backend_name() const override { return software_ ? "openh264" : "vpl"; }

  void reset_session_state() override;
  void reset_ltr(bool enable) override;
  bool take_params_changed() override { return std::exchange(params_changed_, false); }
  std::optional<std::string> fallback_reason() const override;
  std::optional<std::uint32_t> bitrate_floor() const override;
  bool holds_bitrate() const override { return software_ != nullptr; }
  RateGeneration rate_generation() const override;
  std::uint64_t refine_resets() const override;
  StageTimings stage_timings() const override;
  std::optional<std::uint64_t> aux_lag() const override;
  void note_rtt_time(MonoNs now) override;

  bool avc444_configured() const override { return avc444_possible() && !software_; }
  bool is_pair() const override { return pair_ != nullptr; }
  bool yuv420_forced() const override;
  bool hevc_configured() const override { return false; }

  std::expected<ConfigChange, StageError> set_session_yuv420() override;
  std::expected<ConfigChange, StageError> set_session_avc444(bool on) override;
  std::expected<ConfigChange, StageError> set_session_codec(codec::VideoCodec) override {
    return ConfigChange{};
  }
  void request_aux_idr() override;
  std::expected<AuxPauseChange, StageError> set_aux_paused(bool paused) override;

  StreamFormat stream_format() const override { return {}; }

  // The stage's state, for tests.
  const codec::VplEncoder* session() const { return single_ ? &*single_ : nullptr; }
  const codec::VplAvc444Pair* pair() const { return pair_.get(); }
  const OpenH264Stage* software() const { return software_.get(); }
  std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  friend StageCreation create_vpl_stage(StageDevices, StageParams, std::uint8_t, std::uint32_t,
                                        bool, HwStageOptions);
  VplStage(StageDevices devices, StageParams params, HwStageOptions options,
           codec::AdapterDesc adapter, codec::VplEncoder session);

  Slot slot() const override;
  void force_key(bool aux_only) override;
  bool encoder_owes_idr() const override;

  bool avc444_possible() const { return requested_444_ && intel_avc444_; }
  // The session that decides the frame: the single one, or a pair's main.
  codec::VplEncoder* main_session();
  const codec::VplEncoder* main_session() const;
  // Drops the session or pair, keeping its refine-reset count.
  void drop_sessions();
  std::uint64_t session_refine_resets() const;

  LtrPlan plan(std::uint32_t frame_id, bool repeat);
  std::expected<void, codec::VplError> rebuild(bool want_pair, bool release_first);
  StageResult pair_up_or_down(bool want_pair);
  StageResult pair_maintenance();
  StageError session_loss_recovery(const codec::VplError& error);
  StageResult reconfigure();
  StageResult move_to_software(const std::string& reason, std::string code);
  EncodeOutcome reencode(std::uint32_t frame_id, bool alternate, SliceList& out);
  // After a frame the session produced: the bookkeeping told, the result, and the pair's
  // maintenance.
  EncodeOutcome after_encode(std::uint32_t frame_id, const codec::VplFrameSummary& summary,
                             SliceList& out, std::size_t first);
  StageError not_rebuilt() const;
  StageError converted(const codec::VplError& e) const;

  std::optional<codec::VplEncoder> single_;
  std::unique_ptr<codec::VplAvc444Pair> pair_;
  std::unique_ptr<OpenH264Stage> software_;
  codec::AdapterDesc adapter_;
  std::uint32_t applied_width_ = 0, applied_height_ = 0;
  bool requested_444_ = false;
  bool hevc_asked_ = false;
  bool intel_avc444_ = false;
  bool params_changed_ = false;
  std::uint32_t queue_budget_ms_ = 0;
  std::deque<MonoNs> session_losses_;
  std::deque<MonoNs> aux_losses_;
  std::optional<std::string> fallback_reason_;
  std::uint64_t rebuilds_ = 0;
  std::uint64_t carried_refine_ = 0;
  std::uint64_t skips_ = 0;
  std::optional<std::uint32_t> previous_capture_;
};

}  // namespace zv::host::agent
