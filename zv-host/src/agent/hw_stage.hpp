#pragma once
// What the three hardware stages (NVENC, AMF, Intel) share besides their encoders: the stage's
// copy of the encoder parameters with the configured values it returns to, the session's
// chroma flags, the long-term-reference bookkeeping with its entry points, the stored last
// input, the aux key-frame timer, and the clock they read.
//
// Every encode plans the frame first (key frame, deferred aux key frame, long-term references)
// and then either tells the bookkeeping what the encoder did or rolls the plan back: the
// bookkeeping never keeps a plan for a frame the sink did not receive.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "agent/ltr.hpp"
#include "agent/openh264_stage.hpp"
#include "agent/pool_repeat.hpp"
#include "agent/stage.hpp"
#include "zv/codec/avc444.hpp"

namespace zv::host::agent {

// What tests change of a hardware stage: the clock (monotonic nanoseconds; none: the process
// clock) and, for the Intel stage, how its software fall-back is built.
struct HwStageOptions {
  std::function<MonoNs()> clock;
  OpenH264StageOptions software;
};

// The last frame a stage encoded, which a repeat finds again in the capture pool.
struct LastInput {
  std::uint64_t token = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t subresource = 0;
  capture::PixelFormat format = capture::PixelFormat::Bgra8;
  bool operator==(const LastInput&) const = default;
};

// Aux key frames of an AVC444 pair come at most this often.
inline constexpr MonoNs kAuxIdrSpacingNs = 500'000'000;

class HwStageBase : public EncoderStage {
 public:
  std::uint8_t slices() const override { return params_.slices; }

  void request_idr() override;
  void reset_session_state() override;
  std::uint8_t ltr_supported() const override { return ltr_.ltr_slots; }
  void set_rtt(std::chrono::nanoseconds rtt) override;
  std::optional<std::chrono::nanoseconds> ltr_on_ack(std::uint8_t slot,
                                                     std::uint32_t frame_id) override;
  void ltr_invalidate(std::uint8_t slot, std::uint32_t frame_id) override;
  std::optional<LtrVerdict> ltr_request_recovery(std::uint32_t lost, std::uint32_t last_good,
                                                 std::uint8_t attempt) override;
  std::optional<LtrVerdict> ltr_feedback(std::chrono::nanoseconds outage) override;
  std::optional<LtrVerdict> ltr_on_resume() override;
  std::optional<LtrVerdict> ltr_on_loss(std::uint32_t frame_id) override;
  bool recovery_pending() const override { return ltr_.on() && ltr_.pending(); }
  LtrStats ltr_stats() const override { return ltr_.stats(); }
  LtrEncodeResult frame_ltr_record() const override { return ltr_.result(); }
  bool yuv420_forced() const override { return yuv420_forced_; }

  // The stage's state, for the pipeline's logs and for tests.
  const StageParams& params() const { return params_; }
  const LtrState& ltr() const { return ltr_; }
  bool ltr_enabled() const { return ltr_.ltr_enabled; }
  const std::optional<LastInput>& last_input() const { return last_input_; }
  const PoolRepeatState& repeat_state() const { return repeat_; }
  bool aux_idr_deferred() const { return aux_idr_deferred_; }
  bool aux_pause_requested() const { return aux_pause_requested_; }

 protected:
  enum class Slot : std::uint8_t { Released, Single, Pair, Software };

  HwStageBase(StageDevices devices, StageParams params, HwStageOptions options);

  MonoNs now() const;

  virtual Slot slot() const = 0;
  // A key frame on what the slot holds: the whole picture (a pair's main and aux), or with
  // `aux_only` the aux picture of a pair (a single encoder makes a whole key frame); nothing
  // when released.
  virtual void force_key(bool aux_only) = 0;
  // The encoder (a pair's main) owes a key frame: its flag is set or it produced nothing yet.
  virtual bool encoder_owes_idr() const = 0;

  // The deferred aux key frame, carried out once 500 ms have passed since the last one.
  void fire_deferred_aux_idr(MonoNs now);
  // An aux key frame asked of a pair: whether it goes now (else it is deferred).
  bool take_aux_idr_turn(MonoNs now);
  // A single encoder's answer to an aux key-frame request: a whole key frame, marked as an IDR
  // in the bookkeeping like `request_idr`.
  void whole_key_for_aux_request();
  // The planning of every submission: the deferred aux key frame, whether the frame is an IDR,
  // the long-term references, and the key frame the plan asks for.
  LtrPlan plan_frame(std::uint32_t frame_id, bool force, bool repeat, MonoNs now);
  // What belonged to an encoder that a rebuild replaced: the stored last input, the references
  // it held with the frame being planned, and the aux key-frame timer.
  void forget_encoder_state();
  // A recovery verdict that only an IDR answers becomes a key frame on the encoder.
  std::optional<LtrVerdict> key_frame_for(std::optional<LtrVerdict> v, bool gap_too);
  // The encode result of the slices from `first` on; completion from the sink or the clock.
  EncodeResult result_of(const SliceList& out, std::size_t first, MonoNs submit_ns,
                         MonoNs encode_start_ns) const;
  void forget_aux_timer() {
    last_aux_idr_.reset();
    aux_idr_deferred_ = false;
  }

  StageDevices devices_;
  StageParams params_;  // the session's values; sizes, rate and bitrate as last set
  HwStageOptions options_;
  codec::ChromaMode configured_chroma_ = codec::ChromaMode::Yuv420;
  codec::VideoCodec configured_codec_ = codec::VideoCodec::H264;
  std::uint8_t configured_ltr_ = 0;
  bool yuv420_forced_ = false;
  bool aux_pause_requested_ = false;
  std::optional<LastInput> last_input_;
  PoolRepeatState repeat_;
  LtrState ltr_;

 private:
  std::optional<MonoNs> last_aux_idr_;
  bool aux_idr_deferred_ = false;
};

// The split of an AVC444 pair's total bitrate as the pair applies it: 35 % to aux, or all of
// it to main while aux is paused (a total below 3 counting as 2).
constexpr codec::Avc444Bitrates applied_pair_bitrates(std::uint32_t total, bool aux_paused) {
  if (aux_paused) return {std::max<std::uint32_t>(total, 2), 0};
  return codec::avc444_split_bitrate(total);
}

// The gate of the bookkeeping for an encoder that offers `slots` long-term references: 2 when
// it offers at least two, else 0 (unsupported).
constexpr std::uint8_t ltr_gate(std::uint32_t slots) noexcept {
  return slots >= 2 ? 2 : 0;
}

}  // namespace zv::host::agent
