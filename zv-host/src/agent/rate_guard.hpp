#pragma once
// The encode loop's guard against an encoder that sends more than the congestion control's
// target: a hardware floor above a low target, or an encoder that overshoots for long. While
// either holds, every queued byte buys 8 / target seconds of silence (at most 750 ms ahead)
// and the loop leaves captures out until that time has passed. The self-gate pauses encoding
// after a single burst of bytes in the same way.
//
//   bool skip = prepare_rate_guard(guard, control, stats.queue_counters(), stage_rate_info,
//                                  now_ns, fps, report.self_gate_enabled);
//
// Pure logic on the encode thread: it takes the counters, the stage's answers and the time,
// and never blocks or reads a clock.
#include <cstdint>
#include <optional>

#include "agent/agent_stats.hpp"
#include "agent/loop_control.hpp"

namespace zv::host::agent {

// What the stage tells the guard for one evaluation.
struct StageRateInfo {
  std::optional<std::uint32_t> floor_bps;  // the runtime's minimum when above the target
  std::uint64_t generation = 0;            // changes when the rate state was reset or rebuilt
  bool holds_bitrate = true;               // the encoder's own rate control is trusted
};

struct RateGuard {
  explicit RateGuard(std::uint32_t initial_target_bps) : target_bps(initial_target_bps) {}

  bool initialised = false;
  std::uint64_t generation = 0;
  bool limited = false;  // the encoder's floor is above the target
  std::uint32_t floor_bps = 0;
  bool active = false;  // the output guard is engaged
  std::uint32_t engaged_output_bps = 0;
  std::optional<std::uint64_t> last_call_ns;
  std::uint64_t acc_bytes = 0;  // non-IDR output since the window start
  std::uint64_t acc_frames = 0;
  std::optional<std::uint64_t> window_start_ns;
  std::uint64_t debt_ns = 0;  // transmit debt
  std::uint64_t snap_bytes = 0;
  std::uint64_t snap_frames = 0;
  std::uint64_t snap_idr_bytes = 0;
  std::uint64_t snap_idr_frames = 0;
  std::uint32_t target_bps = 0;
  bool restart = false;  // one-shot: the next evaluation ignores the counter increases
};

// The most of silence one evaluation can buy, and the self-gate's threshold.
inline constexpr std::uint64_t kRateDebtCapNs = 750'000'000;
inline constexpr std::uint64_t kSelfGateMinNs = 30'000'000;

// Once per capture the loop considers encoding: true means leave this capture out.
bool prepare_rate_guard(RateGuard& guard, LoopControl& control, const QueueCounters& counters,
                        const StageRateInfo& stage, std::uint64_t now_ns, std::uint32_t fps,
                        bool self_gate_enabled);

// The output and floor guard with its transmit debt; true means skip.
bool guard_encoder_rate(RateGuard& guard, const StageRateInfo& stage, const QueueCounters& counters,
                        std::uint64_t now_ns, std::uint32_t fps);

// Streaming switched on: forget the debt and the window, take the current counters as seen.
void restart_rate_guard(RateGuard& guard, LoopControl& control, const QueueCounters& counters);
// A display-mode change: the same restart, keeping the counters last seen.
void restart_rate_guard(RateGuard& guard, LoopControl& control);

}  // namespace zv::host::agent
