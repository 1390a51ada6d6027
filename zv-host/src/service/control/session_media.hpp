#pragma once
// Everything the control stream's handlers reach of one running session: its record, its
// video state, the pacing thread's shared state, the display-switch and stream-resolution
// request states, the host's video settings, the process-wide record of what the agent last
// announced, and the two outputs (agent commands, control messages).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "service/control/session.hpp"
#include "service/control/session_video.hpp"
#include "zv/proto/messages.hpp"

namespace zv::host::service::control {

// The host's audio settings as the session starts its audio.
struct AudioSettings {
  bool on = false;  // [audio] enabled
  std::uint32_t bitrate_bps = 0;
  std::uint32_t frame_ms = 0;
  bool fec = false;
  std::uint8_t expected_loss = 0;  // percent
  bool mute_host = false;          // mute the host's speakers while sound is captured
};

// The host's video settings as the session keeps them.
struct HostVideoConfig {
  proto::CodecProfile profile{.codec = proto::CodecKind::H264,
                              .chroma = proto::ChromaFormat::Yuv420};
  std::uint32_t fps = 60;
  std::uint32_t width = 0;  // the capture size
  std::uint32_t height = 0;
  AudioSettings audio;

  std::uint8_t configured_codec() const noexcept {
    return static_cast<std::uint8_t>(profile.codec);
  }
  bool configured_444() const noexcept { return profile.chroma == proto::ChromaFormat::Yuv444; }
};

// A display-switch request of the viewer.
struct SwitchRequestIds {
  std::uint32_t request_id = 0;
  std::uint32_t display_id = 0;
  friend bool operator==(const SwitchRequestIds&, const SwitchRequestIds&) = default;
};

// The session's display-switch requests: the one at the agent, the one queued behind it.
struct DisplaySwitchForward {
  std::uint64_t features = 0;
  std::optional<SwitchRequestIds> in_flight;
  std::optional<SwitchRequestIds> queued;
  bool detached = false;
  bool display_switched = false;  // the next CodecSwitch announces a new picture
};

// The session's stream-resolution requests.
struct ResolutionForward {
  std::optional<proto::ResolutionRequest> in_flight;
  std::optional<proto::ResolutionRequest> queued;
  bool wants_state = false;
  bool detached = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size;  // announced to the viewer
};

// The service's display table: the agent's last list and its generation.
struct DisplayTableCell {
  std::optional<proto::DisplayList> table;
  std::uint32_t generation = 0;
  bool poisoned = false;  // a holder failed while holding it: read as no table
};

// What the agent last announced, kept by the service across sessions.
struct AgentAnnouncements {
  Guarded<std::optional<ipc::agent_event::EncoderStatus>> encoder_status;
  Guarded<std::optional<ParameterSetClass>> header_class;
  std::atomic<bool> header_avc444{false};
  Guarded<DisplayTableCell> display_table;
};

struct SessionMedia {
  ControlSession& session;
  SessionVideoState& video;
  PacingShared& pacing;
  Guarded<DisplaySwitchForward>& display_switch;
  Guarded<ResolutionForward>& resolution;
  AgentAnnouncements& agent_cache;
  const HostVideoConfig& config;
  AgentCommands& agent;
  ControlOutput& output;
  // The AVC444 aux-pause controller of the pacing thread is told of a new picture size (its
  // pixel rate) and of an aux picture the viewer lost while aux runs (none: nobody listens).
  std::function<void(std::uint64_t)> on_pixel_rate = {};
  std::function<void()> on_aux_chain_loss = {};
};

}  // namespace zv::host::service::control
