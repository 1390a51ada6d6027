#pragma once
// The encoder stage: the one object through which the encode loop drives whichever encoder
// back end the media pipeline chose at start-up (NVENC, AMF, oneVPL with its software
// fall-back, or OpenH264). The pipeline creates exactly one stage and moves it into the encode
// thread, its only user from then on; the operations are not synchronised.
//
//   SliceList out;
//   auto r = stage->encode(frame, frame_id, /*force_idr=*/false, out);
//   if (!r) { ...r.error() is a StageError... }
//   else if (out.empty() && stage->skip_declared()) { ...the stage left the frame out... }
//   else { ...out.slices() are the frame's slices, r->bytes their size... }
//
// Operations that need an encoder fail with a `StageError` when the stage has none (a
// rebuild that dropped its encoder and could not make a new one); read-outs then answer
// empty (zero, none, false).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ltr_types.hpp"
#include "agent/stage_error.hpp"
#include "agent/stage_params.hpp"
#include "zv/capture/clock.hpp"
#include "zv/capture/events.hpp"
#include "zv/capture/frame.hpp"
#include "zv/capture/texture_pool.hpp"
#include "zv/codec/types.hpp"

namespace zv::host::agent {

using capture::MonoNs;

// The slices of the frame being encoded, in the order the back end delivered them. The encode
// loop hands an empty list to each encode operation and the stage appends to it.
class SliceList {
 public:
  void push(codec::CodedSlice slice) { slices_.push_back(std::move(slice)); }
  // The back end's sink appending to this list (valid while the list lives).
  codec::SliceSink sink() {
    return [this](codec::CodedSlice s) { push(std::move(s)); };
  }

  const std::vector<codec::CodedSlice>& slices() const { return slices_; }
  std::vector<codec::CodedSlice> take() { return std::move(slices_); }
  std::size_t size() const { return slices_.size(); }
  bool empty() const { return slices_.empty(); }
  void clear() { slices_.clear(); }

  // What the list reports of its slices from `first` on: total bytes (saturating at 2^32 - 1),
  // count (saturating at 255), whether any belongs to a key frame, and the latest time a slice
  // was produced (none without slices).
  struct Report {
    std::uint32_t bytes = 0;
    std::uint8_t slices = 0;
    bool keyframe = false;
    std::optional<MonoNs> produced_ns;
  };
  Report report(std::size_t first = 0) const;

 private:
  std::vector<codec::CodedSlice> slices_;
};

// The answer of an encode operation.
struct EncodeResult {
  // `idr` outcome codes of a repeat that encoded nothing.
  static constexpr std::uint8_t kNothingEncoded = 2;      // encode_again
  static constexpr std::uint8_t kNothingEncodedMode = 3;  // encode_again_mode

  // The back end's own two values: when the picture went to the encoder and when the
  // encoder started on it (process clock; 0 when the back end does not say).
  MonoNs submit_ns = 0;
  MonoNs encode_start_ns = 0;
  MonoNs completed_ns = 0;  // the last slice's, or the stage's clock when none came
  std::uint32_t bytes = 0;  // total frame bytes
  std::uint8_t slices = 0;  // slices delivered
  std::uint8_t idr = 0;     // 1: key frame, 0: not, or one of the codes above
  bool nothing_encoded() const { return idr == kNothingEncoded || idr == kNothingEncodedMode; }
  bool keyframe() const { return idr == 1; }
  bool operator==(const EncodeResult&) const = default;
};
using EncodeOutcome = std::expected<EncodeResult, StageError>;

// Success of a session-configuration change: whether the encoder was rebuilt (the encode loop
// then sends the parameter sets again).
struct ConfigChange {
  bool recreated = false;
  bool operator==(const ConfigChange&) const = default;
};
// Success of an AVC444 aux pause or resume: whether the state changed (after a resume the
// encode loop requests a key frame).
struct AuxPauseChange {
  bool changed = false;
  bool operator==(const AuxPauseChange&) const = default;
};
using StageResult = std::expected<void, StageError>;

// Changes whenever the encoder's rate state was reset or rebuilt.
struct RateGeneration {
  std::uint32_t resets = 0;    // resets of the current session to a new minimum bitrate
  std::uint32_t rebuilds = 0;  // rebuilds of the stage's encoder
  bool operator==(const RateGeneration&) const = default;
};

// Time spent in the encoder's sub-steps for the last frame, microseconds.
struct StageTimings {
  std::uint64_t device_wait_us = 0;
  std::uint64_t csc_us = 0;
  std::uint64_t map_us = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t event_wait_us = 0;
  std::uint64_t bitstream_us = 0;
  bool operator==(const StageTimings&) const = default;
};

// What the stage's encoder produces: the stream description of the media pipeline is built
// from it, not from the configuration (a fall-back to software gives H.264 4:2:0 whatever was
// configured).
struct StreamFormat {
  codec::VideoCodec codec = codec::VideoCodec::H264;
  codec::ChromaMode chroma = codec::ChromaMode::Yuv420;
  bool operator==(const StreamFormat&) const = default;
};

// The repeat modes of `encode_again_mode` ([video] warm_path).
enum class RepeatMode : std::uint8_t { Full = 0, Duplicate = 1, Csc = 2 };

class EncoderStage {
 public:
  virtual ~EncoderStage() = default;

  // Picture size the encoder currently produces.
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
  };
  virtual Size resolution() const = 0;
  // Slices per frame from the stage parameters.
  virtual std::uint8_t slices() const = 0;

  // Encodes one captured frame (a pool token of the capture texture pool) as frame number
  // `frame_id`. A token whose pool slot was reused fails with `StaleSlot`; a frame that is
  // not a pool token with `BadFrame`. On success the stage remembers the input for repeats.
  virtual EncodeOutcome encode(const capture::FrameEvent& frame, std::uint32_t frame_id,
                               bool force_idr, SliceList& out) = 0;
  // Encodes the stored last input again; `idr` = kNothingEncoded when nothing was encoded.
  virtual EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) = 0;
  // A warm-up repeat in mode `mode` (RepeatMode values; others count as Csc);
  // `idr` = kNothingEncodedMode when nothing was encoded.
  virtual EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                          SliceList& out) = 0;

  // Bitrate, frame rate and size. The stored values change even when the encoder refuses.
  virtual StageResult set_bitrate(std::uint32_t bps) = 0;
  virtual StageResult set_fps(std::uint32_t fps) = 0;
  virtual StageResult set_resolution(std::uint32_t width, std::uint32_t height) = 0;

  // The next frame is an IDR.
  virtual void request_idr() = 0;
  // One frame not encoded because the slice channel had no room, and that count.
  virtual void count_backpressure_skip() = 0;
  virtual std::uint64_t backpressure_skips() const = 0;
  // The last empty output was a skip the encoder declared (not a lost frame).
  virtual bool skip_declared() const { return false; }
  // SPS/PPS (and VPS for HEVC) of the stream.
  virtual std::expected<SharedBytes, StageError> parameter_sets() = 0;
  // "nvenc", "amf", "vpl" or "openh264".
  virtual std::string_view backend_name() const = 0;

  // Per-session state forgotten when streaming starts.
  virtual void reset_session_state() = 0;
  // Clears the LTR bookkeeping and switches LTR on or off for the session.
  virtual void reset_ltr(bool enable) = 0;
  // One-shot: the stage rebuilt its encoder by itself.
  virtual bool take_params_changed() { return false; }
  // Why the stage is not on its preferred path.
  virtual std::optional<std::string> fallback_reason() const { return std::nullopt; }
  // The runtime's minimum bitrate when it is above the target.
  virtual std::optional<std::uint32_t> bitrate_floor() const { return std::nullopt; }
  // The encoder keeps to the requested bitrate by itself (the rate guard stands down).
  virtual bool holds_bitrate() const { return true; }
  virtual RateGeneration rate_generation() const { return {}; }
  // Total keep-alive refine resets.
  virtual std::uint64_t refine_resets() const { return 0; }
  virtual StageTimings stage_timings() const = 0;
  // Lag of the AVC444 aux picture behind the main picture, microseconds.
  virtual std::optional<std::uint64_t> aux_lag() const { return std::nullopt; }

  // Long-term references: the slot count in use (2, or 0 when unsupported) and the entry
  // points of the viewer's acknowledgements and loss reports.
  virtual std::uint8_t ltr_supported() const = 0;
  virtual void set_rtt(std::chrono::nanoseconds rtt) = 0;
  virtual void note_rtt_time(MonoNs /*now*/) {}
  virtual std::optional<std::chrono::nanoseconds> ltr_on_ack(std::uint8_t slot,
                                                             std::uint32_t frame_id) = 0;
  virtual void ltr_invalidate(std::uint8_t slot, std::uint32_t frame_id) = 0;
  virtual std::optional<LtrVerdict> ltr_request_recovery(std::uint32_t lost,
                                                         std::uint32_t last_good,
                                                         std::uint8_t attempt) = 0;
  virtual std::optional<LtrVerdict> ltr_feedback(std::chrono::nanoseconds outage) = 0;
  virtual std::optional<LtrVerdict> ltr_on_resume() = 0;
  virtual std::optional<LtrVerdict> ltr_on_loss(std::uint32_t frame_id) = 0;
  virtual bool recovery_pending() const = 0;
  virtual LtrStats ltr_stats() const = 0;
  virtual LtrEncodeResult frame_ltr_record() const = 0;

  // Flags of the sequence header and of the session's chroma choice.
  virtual bool avc444_configured() const = 0;  // this stage may offer AVC444
  virtual bool is_nvenc() const { return false; }
  virtual bool is_pair() const = 0;          // the encoder is an AVC444 pair
  virtual bool yuv420_forced() const = 0;    // 4:4:4 was asked for, the stream is 4:2:0
  virtual bool hevc_configured() const = 0;  // the configured codec is HEVC

  // The viewer session's codec and chroma.
  virtual std::expected<ConfigChange, StageError> set_session_yuv420() = 0;
  virtual std::expected<ConfigChange, StageError> set_session_avc444(bool on) = 0;
  virtual std::expected<ConfigChange, StageError> set_session_codec(codec::VideoCodec codec) = 0;
  // A key frame of the AVC444 aux picture, at most one per 500 ms.
  virtual void request_aux_idr() = 0;
  virtual std::expected<AuxPauseChange, StageError> set_aux_paused(bool paused) = 0;

  // What the encoder produces now.
  virtual StreamFormat stream_format() const = 0;
};

// What every creator receives besides its parameters: the capture's frame device and its
// texture pool, one reference each, kept by the stage for its lifetime.
struct StageDevices {
  std::shared_ptr<capture::FrameDevice> device;
  std::shared_ptr<capture::TexturePool> pool;
};

using StageCreation = std::expected<std::unique_ptr<EncoderStage>, StageError>;

}  // namespace zv::host::agent
