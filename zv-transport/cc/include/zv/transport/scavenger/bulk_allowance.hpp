#pragma once
// Bulk admission: a less-than-best-effort rate controller with a 2 ms queueing-delay target
// that decides how fast clipboard and file chunks may flow beside the media.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::transport::scavenger {

enum class DelayReason : std::uint8_t {
  Queue = 0,
  Overuse = 1,
  Decrease = 2,
  Headroom = 3,
  Loss = 4,
  LongRtt = 5,
  None = 255
};
std::string_view to_string(DelayReason r);  // "queue", ..., "-" for none

enum class BulkPhaseKind : std::uint8_t { Ramp, Steady, Paused, Slowdown };

struct BulkPhase {
  BulkPhaseKind kind = BulkPhaseKind::Ramp;
  std::optional<std::uint32_t> resume;  // Ramp: the rate to return to
  std::uint32_t return_rate = 0;        // Slowdown
  std::uint64_t end = 0;                // Slowdown
};

struct BulkInputs {
  std::optional<std::uint64_t> sample_key;
  std::optional<std::uint32_t> relay_cap;
  std::uint64_t delay = 0;  // ns
  std::uint64_t rtt = 0;    // ns
  std::uint64_t alt_at = 0;
  std::optional<std::uint64_t> alt_delay;
  std::uint32_t floor = 192'000;
  bool writer_limited = false, no_increase = false, paused = false, eligible = false, loss = false;
  DelayReason delay_reason = DelayReason::None;
};

struct BulkAllowance {
  std::optional<std::uint64_t> eval_at, backoff_at, hold_until, eligible_since, ineligible_since,
      last_call, floor_since, loss_hold_until, last_cut;
  std::optional<std::uint64_t> sample_key;
  BulkPhase phase;
  std::uint64_t halvings = 0, slowdowns = 0, writer_limited_ns = 0, floor_ns = 0, paused_ns = 0,
                report_counted_ns = 0;
  DelayReason last_halve = DelayReason::None;
  std::uint64_t rtt10 = 0;
  std::uint64_t window = 0;
  std::uint32_t rate = 192'000;
  bool changed = false, on = false, holding = false;
};

/// One step of the allowance; returns the allowed bulk rate in bit/s.
std::uint32_t allowance_step(BulkAllowance& a, std::uint64_t now, const BulkInputs& in);

}  // namespace zv::transport::scavenger
