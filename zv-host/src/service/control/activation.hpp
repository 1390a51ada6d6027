#pragma once
// The session's activation: run once, when the state machine first becomes active. It
// decides the video profile (codec and chroma arrangement) from what the handshake agreed,
// the host's settings and the agent's encoder, tells the agent, starts the session's media
// (the bit-rate split with audio, long-term references, the first IDR, streaming), wakes the
// pacing thread, and then sends CodecSwitch at once or waits for parameter sets that fit.

#include <cstdint>
#include <optional>

#include "service/control/codec_agreement.hpp"
#include "service/control/session_audio.hpp"
#include "service/control/session_media.hpp"

namespace zv::host::service::control {

// The share of the session's bit rate audio takes: its rate plus 320,000 / frame ms of
// packet overhead; 0 without audio.
std::uint64_t audio_reservation_bps(const AudioSettings& audio) noexcept;
// The larger of (T − A, at most 64,000) and 0.9 × T − A, neither below 0.
std::uint32_t video_bitrate_cap(std::uint64_t target_bps, std::uint64_t audio_bps) noexcept;

// What activation asks of the session's other services.
class ActivationHooks {
 public:
  virtual ~ActivationHooks() = default;
  virtual void send_platform_status() = 0;
  // Handles the agent notices already queued, without waiting; `drained` counts them. An
  // outcome (a kept EncoderUnavailable report) ends the session.
  virtual std::optional<ControlOutcome> drain_agent_notices(std::size_t& drained) = 0;
  // Applies the session's bit-rate ceiling from the viewer's limits; the session target.
  virtual std::uint64_t apply_session_ceiling(const NegotiatedVideo& negotiated) = 0;
  // Starts the session's audio with its first mode (playback on when the session carries
  // audio).
  virtual void start_audio(const proto::AudioMode& mode) = 0;
  // The connection's round-trip time.
  virtual std::uint64_t rtt_us() = 0;
  // The clipboard and file directions of the session.
  virtual void run_session_start_handlers(const NegotiatedVideo& negotiated) = 0;
  // Sends the captured pointer shape, when one is stored.
  virtual void send_stored_cursor_shape() = 0;
  // Marks the session active in the registry, when it is registered.
  virtual void mark_session_active() = 0;
  // Counts the key frame the session forced at its start (the agent took the request).
  virtual void count_initial_key_frame() = 0;
  // Publishes the session's AVC444 aux-pause inputs for the pacing thread's controller: the
  // stream's pixel rate and whether AVC444 runs with an aux stream the viewer takes and the
  // sender carries; the settings and the loss baseline come from the media side.
  virtual void publish_aux_pause(std::uint64_t pixel_rate, bool aux_stream) = 0;
};

// The task's two wait clocks that activation starts or clears.
struct WaitClocks {
  std::optional<MonoNs>& header_wait_start;
  std::optional<MonoNs>& parameter_set_wait_start;
};

inline constexpr std::uint64_t kFeatAuxStream = 1ull << 52;

// An outcome ends the session.
std::optional<ControlOutcome> activate_session(SessionMedia& media,
                                               const NegotiatedVideo& negotiated,
                                               session::SessionState state, ActivationHooks& hooks,
                                               WaitClocks clocks, MonoNs now_ns);

}  // namespace zv::host::service::control
