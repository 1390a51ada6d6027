#pragma once
// Commands to the agent's encode loop, their payload records, where a captured frame's
// pixels are, and the Windows session-change notice. Plain values moved between threads
// and processes; the pipe encoding belongs to the agent pipe.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zv/proto/records/scalars.hpp"

namespace zv::proto {

struct ResolutionRequest {
  std::uint32_t id = 0;
  std::uint32_t mode = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;  // millihertz
  bool operator==(const ResolutionRequest&) const = default;
};

struct SwitchRequest {
  std::uint32_t id = 0;
  std::uint32_t display_id = 0;
  bool operator==(const SwitchRequest&) const = default;
};

struct AudioMode {
  bool on = false;
  bool keepalive = false;
  std::uint8_t frame_ms = 0;
  std::uint16_t bitrate_kbps = 0;
  bool mute_host = false;
  bool operator==(const AudioMode&) const = default;
};

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2, Passthrough = 3 };

namespace agent_cmd {
struct SetBitrate {
  std::uint32_t bps;
  bool operator==(const SetBitrate&) const = default;
};
struct SetFps {
  std::uint32_t fps;
  bool operator==(const SetFps&) const = default;
};
struct RequestIdr {
  bool operator==(const RequestIdr&) const = default;
};
// Only inside one process: the agent pipe has no encoding for it.
struct Wake {
  bool operator==(const Wake&) const = default;
};
struct SkipFrame {
  bool operator==(const SkipFrame&) const = default;
};
struct Gate {
  bool closed;
  MonoNs at;
  bool operator==(const Gate&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct SetStreaming {
  bool on;
  bool operator==(const SetStreaming&) const = default;
};
struct SetSessionLtr {
  bool on;
  bool operator==(const SetSessionLtr&) const = default;
};
struct LtrAck {
  LtrSlot slot;
  FrameId frame_id;
  bool operator==(const LtrAck&) const = default;
};
struct LtrInvalidate {
  LtrSlot slot;
  FrameId frame_id;
  bool operator==(const LtrInvalidate&) const = default;
};
struct Recover {
  FrameId lost_frame_id;
  FrameId last_good_frame_id;
  std::uint8_t attempt;
  bool operator==(const Recover&) const = default;
};
struct FeedbackReturned {
  std::uint32_t silent_us;
  bool operator==(const FeedbackReturned&) const = default;
};
struct ResumeVideo {
  bool operator==(const ResumeVideo&) const = default;
};
struct FrameRefused {
  FrameId frame_id;
  bool operator==(const FrameRefused&) const = default;
};
struct SetRtt {
  std::uint32_t rtt;
  bool operator==(const SetRtt&) const = default;
};
struct StreamResolution {
  ResolutionRequest request;
  bool operator==(const StreamResolution&) const = default;
};
struct SwitchDisplay {
  SwitchRequest request;
  bool operator==(const SwitchDisplay&) const = default;
};
struct SetSessionAvc444 {
  bool on;
  bool operator==(const SetSessionAvc444&) const = default;
};
struct SetSessionYuv420 {
  bool operator==(const SetSessionYuv420&) const = default;
};
struct RequestAuxIdr {
  bool operator==(const RequestAuxIdr&) const = default;
};
struct SetSessionCodec {
  VideoCodec codec;
  bool operator==(const SetSessionCodec&) const = default;
};
struct SetAuxPaused {
  bool paused;
  bool operator==(const SetAuxPaused&) const = default;
};
struct SetVideoPaused {
  bool paused;
  bool operator==(const SetVideoPaused&) const = default;
};
struct SetAudio {
  AudioMode mode;
  bool operator==(const SetAudio&) const = default;
};
}  // namespace agent_cmd

// Variant order is fixed: the variant's position is its number.
using AgentCommand =
    std::variant<agent_cmd::SetBitrate, agent_cmd::SetFps, agent_cmd::RequestIdr, agent_cmd::Wake,
                 agent_cmd::SkipFrame, agent_cmd::Gate, agent_cmd::Stop, agent_cmd::SetStreaming,
                 agent_cmd::SetSessionLtr, agent_cmd::LtrAck, agent_cmd::LtrInvalidate,
                 agent_cmd::Recover, agent_cmd::FeedbackReturned, agent_cmd::ResumeVideo,
                 agent_cmd::FrameRefused, agent_cmd::SetRtt, agent_cmd::StreamResolution,
                 agent_cmd::SwitchDisplay, agent_cmd::SetSessionAvc444, agent_cmd::SetSessionYuv420,
                 agent_cmd::RequestAuxIdr, agent_cmd::SetSessionCodec, agent_cmd::SetAuxPaused,
                 agent_cmd::SetVideoPaused, agent_cmd::SetAudio>;

// Where a captured frame's pixels are.
namespace texture {
struct System {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};
struct Opaque {
  std::uint64_t value;
};
struct D3d11 {
  const void* texture;
  std::uint32_t subresource;
};
}  // namespace texture
using TextureBacking = std::variant<texture::System, texture::Opaque, texture::D3d11>;

// A session notification of the service control manager, with the Windows session id.
struct SessionChange {
  enum class Kind : std::uint8_t {
    Logon,
    Logoff,
    Lock,
    Unlock,
    ConsoleConnect,
    ConsoleDisconnect,
    Other
  };
  Kind kind = Kind::Other;
  std::uint32_t session_id = 0;
  bool operator==(const SessionChange&) const = default;

  // From the reason code Windows delivers (WTS_CONSOLE_CONNECT = 1 ... WTS_SESSION_UNLOCK = 8).
  static SessionChange from_windows_reason(std::uint32_t reason, std::uint32_t session_id) noexcept;
};

// Diagnostic text forms: SetFps(60), RequestIdr,
// Recover { lost_frame_id: FrameId(90), last_good_frame_id: FrameId(88), attempt: 1 }.
std::string to_string(const AgentCommand& c);
std::string to_string(const TextureBacking& t);
std::string to_string(const SessionChange& s);  // ConsoleConnect(1)
std::string_view name_of(VideoCodec c) noexcept;

}  // namespace zv::proto
