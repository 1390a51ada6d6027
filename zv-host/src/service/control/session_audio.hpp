#pragma once
// The session's side of audio: the audio mode from the settings, the negotiated features and
// the viewer's playback switch; delivering it to the capture (the frame queue's control, and
// the agent's with SetAudio when the capture runs in the agent process); and the log of the
// viewer's playback statistics.
#include <cstdint>

#include "audio/frame_queue.hpp"
#include "service/control/session_media.hpp"
#include "service/control/session_video.hpp"
#include "zv/proto/messages.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::host::service::control {

// Bit 19: audio is carried in this session; bit 37: the viewer accepts keepalive frames.
inline constexpr std::uint64_t kFeatAudio = 1ull << 19;
inline constexpr std::uint64_t kFeatAudioKeepalive = 1ull << 37;

// on = playback and enabled; keepalive = bit 37; frame_ms below 256 or else 5; kbit/s from a
// bit rate below 65 536 000 or else 128; mute_host only while on.
proto::AudioMode derive_audio_mode(const AudioSettings& settings, std::uint64_t features,
                                   bool playback) noexcept;

// Stores the mode into `control` (waking the capture thread), sends SetAudio when the capture
// runs in a separate agent, and logs the mode.
void send_set_audio(AgentCommands& agent, audio::AudioControl& control, bool separate_agent,
                    const proto::AudioMode& mode);

// The viewer's AudioPlayback: skipped outside a session with audio; a switch that changes
// nothing sends nothing.
void handle_audio_playback(bool host_active, std::uint64_t features, bool enabled,
                           const AudioSettings& settings, AgentCommands& agent,
                           audio::AudioControl& control, bool separate_agent);

// The viewer's AudioStats: logged at info when something is notable, else at debug.
void handle_client_audio_window(bool host_active, const proto::AudioStats& stats);

}  // namespace zv::host::service::control
