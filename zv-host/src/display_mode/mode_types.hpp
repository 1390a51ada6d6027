#pragma once
// The vocabulary of display-mode changes: modes, the viewer's resolution requests and their
// answers, the limits within which modes are chosen, and the reasons for a restore.
#include <cstdint>
#include <string>
#include <string_view>

#include "zv/proto/records/agent.hpp"

namespace zv::host::display {

// A display mode: size in pixels, refresh in whole hertz, bits per pixel.
struct ModeSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bits = 0;
  bool operator==(const ModeSpec&) const = default;
};

// A mode as a display lists it.
struct ListedMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bits = 0;
  bool interlaced = false;
  bool operator==(const ListedMode&) const = default;
};

// "1920x1080@60" (the bits are not shown).
std::string mode_text(const ModeSpec& m);

// What the viewer asks for: 0 the display's own mode, 1 fit the viewer, 2 a size of the user's.
enum class ResolutionMode : std::uint32_t { Host = 0, Client = 1, Custom = 2 };
// "host", "client", "custom", "?" for any other value.
std::string_view resolution_mode_name(std::uint32_t mode) noexcept;

enum class ResolutionOutcome : std::uint32_t {
  Ok = 0,
  Nearest = 1,
  Unsupported = 2,
  Failed = 3,
  Superseded = 4,
  Invalid = 5,
};
// "ok", "nearest", "unsupported", "failed", "superseded", "invalid", "?" above 5.
std::string_view resolution_outcome_name(std::uint32_t result) noexcept;

// One request: `id` as the requester chose it (0 with mode host: the session ended).
using ResolutionRequest = proto::ResolutionRequest;
// One display-switch request: `display_id` 0 names the start display.
using SwitchRequest = proto::SwitchRequest;

// The request id of an answer the display side gives on its own (after a change that left
// capture without frames, or a failed re-application after a display switch).
inline constexpr std::uint32_t kOwnRequestId = 4294967295u;

struct ResolutionResult {
  std::uint32_t request_id = 0;
  std::uint32_t mode = 0;  // the mode now in force
  std::uint32_t width = 0, height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t result = 0;
  std::string detail;
  bool operator==(const ResolutionResult&) const = default;
};

// Hertz as millihertz; 4294967295 when the product does not fit.
constexpr std::uint32_t hz_to_mhz(std::uint32_t hz) noexcept {
  return hz > 4294967u ? 4294967295u : hz * 1000u;
}

enum class RestoreTrigger : std::uint8_t {
  Request = 0,
  SessionEnd = 1,
  AgentStart = 2,
  AgentStop = 3,
  NoFrames = 4,
  DisplaySwitch = 5,
};
// "request", "session_end", "agent_start", "agent_stop", "no_frames", "display_switch".
std::string_view restore_trigger_name(RestoreTrigger t) noexcept;

// The modes that may ever be chosen.
struct FitLimits {
  std::uint64_t max_pixels = 8'294'400;  // 3840 × 2160
  std::uint32_t min_width = 640;
  std::uint32_t min_height = 480;
  std::uint32_t max_width = 4096;
  std::uint32_t max_height = 4096;
};

}  // namespace zv::host::display
