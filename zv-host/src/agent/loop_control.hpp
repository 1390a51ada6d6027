#pragma once
// The encode loop's record of pending command effects: gates, the bitrate the rate guard has
// not taken over yet, and one-shot flags. Written by the command handling and the rate guard,
// read and cleared by the loop; it lives as long as the encode thread.
#include <cstdint>
#include <optional>

namespace zv::host::agent {

struct LoopControl {
  // The `at` of the latest closing gate while the service gate is closed.
  std::optional<std::uint64_t> service_gate;
  // The rate guard's self-gate after a burst of bytes, until `self_gate_until`.
  bool self_gate_on = false;
  std::uint64_t self_gate_until = 0;
  // The `at` of the latest closing gate; an opening gate leaves it.
  std::optional<std::uint64_t> last_service_gate;
  // The last target bitrate not yet taken over by the rate guard.
  std::optional<std::uint32_t> pending_bitrate;
  // The rate guard's view of the queued counters for the self-gate.
  std::uint64_t seen_bytes = 0;
  std::uint64_t seen_frames = 0;
  std::uint64_t seen_idr_bytes = 0;
  std::uint64_t seen_idr_frames = 0;
  bool skip_next = false;          // skip the next capture
  bool resend_params = false;      // the encoder was rebuilt: send the parameter sets again
  bool video_paused = false;       // the viewer hides the video
  bool streaming_started = false;  // the rate guard restarts
};

}  // namespace zv::host::agent
