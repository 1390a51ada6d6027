#pragma once
// The timing rules of the encode loop while a session streams: the frame interval, the
// keep-alive period with its fast and slow phases, how long the loop may wait for the next
// capture event, when a new frame is too early, and the tests that leave a frame out (queue
// ceiling, commands, a full output channel, the encoder floor).
//
// At 60 fps and the default divisor 2 the keep-alive period is 16,666,666 ns × 2 + 0.5 ms =
// 33.833 ms. After a change on screen keep-alives run at that rate for `burst`, and longer
// while each still produces more than `refine_bytes`; then once per `idle`.
//
// Pure functions of explicit times; the loop keeps the state.
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/loop_control.hpp"

namespace zv::host::agent {

inline constexpr std::uint64_t kSecondNs = 1'000'000'000;
inline constexpr std::uint64_t kHalfMsNs = 500'000;
// A closed service gate holds frames for at most this long after its time stamp.
inline constexpr std::uint64_t kServiceGateHoldNs = 16'000'001;

struct KeepaliveSettings {
  std::uint64_t burst_ns = 1'500'000'000;  // [video] keepalive_burst_ms
  std::uint64_t idle_ns = 250'000'000;     // [video] keepalive_idle_ms; 0: never slower
  std::uint32_t fps_divisor = 2;           // [video] keepalive_fps_divisor; 0 behaves as 1
  std::uint32_t refine_bytes = 4096;       // [video] keepalive_refine_bytes
};

// 1 s at 1 fps (and for 0), otherwise 10^9 / fps ns.
constexpr std::uint64_t frame_interval_ns(std::uint32_t fps) noexcept {
  return fps <= 1 ? kSecondNs : kSecondNs / fps;
}

// What the keep-alive rules read of the loop's state.
struct KeepaliveView {
  bool frame_held = false;
  bool idr_pending = false;
  std::uint32_t last_keepalive_bytes = 0;
  std::optional<std::uint64_t> last_activity_ns;  // last new/held frame or key keep-alive
  std::optional<std::uint64_t> last_encode_ns;    // last frame or keep-alive attempt
};

// Every condition of the slow phase holds: keep-alives may fall to one per `idle`.
bool keepalive_slow_phase(const KeepaliveSettings& s, const KeepaliveView& v,
                          std::uint64_t now_ns) noexcept;

// interval × divisor + 0.5 ms, raised to `idle` in the slow phase (saturating).
std::uint64_t keepalive_period_ns(const KeepaliveSettings& s, std::uint64_t interval_ns,
                                  const KeepaliveView& v, std::uint64_t now_ns) noexcept;

// The warm-up frame the timeout must wake for: the window's next frame, not sooner than one
// frame interval (two after a sent frame) plus 0.5 ms after the last encode; none when it
// lies at or after the window's end.
struct WarmWake {
  std::uint64_t next_warm_ns = 0;
  std::uint64_t window_end_ns = 0;
  bool frame_sent_last_iteration = false;
};
std::optional<std::uint64_t> warm_candidate_ns(
    const WarmWake& w, std::uint64_t interval_ns,
    std::optional<std::uint64_t> last_encode_ns) noexcept;

// How long the loop waits for the next capture event: the rest of the keep-alive period (at
// least 0.5 ms), shortened to an open warm-up window's next frame.
std::uint64_t wait_timeout_ns(std::uint64_t period_ns, std::optional<std::uint64_t> last_encode_ns,
                              std::optional<std::uint64_t> warm_candidate,
                              std::uint64_t now_ns) noexcept;

// A new frame is too early when now + half an interval is still before `next_due`.
bool frame_too_early(std::optional<std::uint64_t> next_due_ns, std::uint32_t fps,
                     std::uint64_t now_ns) noexcept;

// `next_due` after encoding a frame: one interval on, or now + one interval when that is
// still in the past or nothing was due.
std::uint64_t advance_next_due(std::optional<std::uint64_t> next_due_ns, std::uint64_t interval_ns,
                               std::uint64_t now_ns) noexcept;

// The output side's report of its queue; all zero while nobody keeps it.
struct OutputQueueReport {
  std::uint64_t queue_us = 0;
  std::uint64_t cap_us = 0;
  std::uint64_t predicted_us = 0;
  std::uint64_t frame_id = 0;  // the frame number the report refers to
  bool full = false;
  bool self_gate_enabled = false;
};

// The last held frame handed to the output, and its number.
struct Handoff {
  std::uint64_t at_ns = 0;
  std::uint32_t frame_id = 0;
};

// The queue would be above its ceiling with this frame.
bool queue_above_cap(const OutputQueueReport& r, std::optional<Handoff> last_handoff,
                     std::uint64_t interval_ns, std::uint64_t now_ns) noexcept;

// A closed service gate younger than 16 ms holds frames.
bool service_gate_holds(const LoopControl& c, std::uint64_t now_ns) noexcept;
// When the service gate stops holding of itself, 16 ms after its close; none while open.
std::optional<std::uint64_t> service_gate_lapses_ns(const LoopControl& c) noexcept;

// A command holds frames: skip-next, the video paused, a closed service gate younger than
// 16 ms, or the self-gate until its time.
bool command_skip(const LoopControl& c, std::uint64_t now_ns) noexcept;

// The capture left out was held by the service gate alone (not a skip-next, nor the hidden
// video): it waits for the gate to open instead of for the next capture.
bool held_by_service_gate(const LoopControl& c, std::uint64_t now_ns) noexcept;

enum class SkipReason : std::uint8_t { QueueGate, Command, OutputFull, Floor };
std::string_view name_of(SkipReason r) noexcept;

// The first reason that applies, in this order; none: encode.
constexpr std::optional<SkipReason> skip_reason(bool above_cap, bool cmd_skip, bool output_full,
                                                bool floor) noexcept {
  if (above_cap) return SkipReason::QueueGate;
  if (cmd_skip) return SkipReason::Command;
  if (output_full) return SkipReason::OutputFull;
  if (floor) return SkipReason::Floor;
  return std::nullopt;
}

}  // namespace zv::host::agent
