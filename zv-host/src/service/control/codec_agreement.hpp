#pragma once
// Keeping the viewer's decoder in step with the agent's encoder: the CodecSwitch that
// announces the encoder's stream, the check that the viewer can decode the codec the agent
// streams (Error 48 otherwise), the end of a session whose encoder does not start (Error 51),
// and the SetStreaming command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/control/session_media.hpp"
#include "zv/session/fsm.hpp"

namespace zv::host::service::control {

inline constexpr std::uint32_t kCloseNoCommonCodec = 48;
inline constexpr std::uint32_t kCloseEncoderUnavailable = 51;
inline constexpr std::uint32_t kSwitchReasonNewStream = 3;
inline constexpr std::uint32_t kSwitchReasonNewSize = 4;

// What the handshake agreed about the video.
struct NegotiatedVideo {
  std::optional<proto::CodecProfile> chosen;
  std::optional<proto::Capabilities> client;
  std::uint32_t ltr_slots = 0;
  std::uint64_t features = 0;
  std::uint32_t client_max_bitrate_bps = 0;
  std::uint32_t client_min_bitrate_bps = 0;
  std::uint64_t permissions = 0;

  static NegotiatedVideo from(const session::SessionFsm& fsm);
};

// The number CodecSwitch gives the agent's encoder back end: "nvenc" 1, "amf" 2, "vpl" 3,
// "openh264" 4, "videotoolbox" 5, anything else (or no status) 0.
std::uint32_t host_encoder_number(std::string_view backend) noexcept;

// Builds the CodecSwitch for the stored header (or the capture size without one), updates the
// announced size, the pacing pixel rate and the display-switch mark, and queues it.
proto::CodecSwitch build_codec_switch(SessionMedia& media);
void send_codec_switch(SessionMedia& media);

// Continue (none) unless the agent streams parameter sets of another codec than the chosen
// one that the viewer did not declare for 4:2:0; then Error 48 and the session's end.
std::optional<ControlOutcome> check_stream_codec(SessionMedia& media,
                                                 const NegotiatedVideo& negotiated);

// Error 51 and the session's end. The viewer learns the detail only once authenticated.
ControlOutcome close_for_encoder_unavailable(SessionMedia& media, std::string_view detail,
                                             session::SessionState state);

// Offers SetStreaming without waiting; a refusal is logged and not retried.
void send_set_streaming(AgentCommands& agent, bool on);

}  // namespace zv::host::service::control
