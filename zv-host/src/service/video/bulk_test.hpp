#pragma once
// The diagnostic bulk test of a session (`[diag] bulk_duration_s` not 0): the session runs
// normally for `bulk_start_after_s` seconds (phase base), then for `bulk_duration_s` seconds
// the pacing thread sends filler on the Files stream 9/0xFFFF through the pacer's bulk lane
// (phase bulk), then it runs normally again (phase after). The input-latency windows count
// each phase apart and judge what the bulk traffic did to input; the pacing thread's
// two-second bulk record measures the share the bulk stream got while the video was
// saturated.
//
// Cores on explicit times and readings: the phase clock, and the bulk record's figures with
// the saturation share.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/input_window.hpp"

namespace zv::host::service {

// The phase at `elapsed_ms` since activation: base before the start delay, bulk for the test
// length after it (after once the test was stopped early), after from then on.
constexpr std::uint8_t bulk_phase_at(std::uint64_t elapsed_ms, std::uint64_t start_after_ms,
                                     std::uint64_t duration_s, bool stopped) noexcept {
  if (elapsed_ms < start_after_ms) return kPhaseBase;
  const std::uint64_t length_ms = duration_s > (UINT64_MAX / 1000) ? UINT64_MAX : duration_s * 1000;
  const std::uint64_t end_ms =
      start_after_ms > UINT64_MAX - length_ms ? UINT64_MAX : start_after_ms + length_ms;
  if (elapsed_ms < end_ms) return stopped ? kPhaseAfter : kPhaseBulk;
  return kPhaseAfter;
}

struct BulkPhaseChange {
  std::uint8_t from = kPhaseBase;
  std::uint8_t to = kPhaseBase;
  std::uint64_t elapsed_ms = 0;
};

// The test's clock: it starts at the first step on which the session is active, writes the
// phase and elapsed cells of the state on every step after that, and reports each change of
// the phase (which only moves forward).
class BulkPhaseClock {
 public:
  explicit BulkPhaseClock(BulkTestState state) : state_(std::move(state)) {}
  // `stopped`: the test was stopped early (the stream did not open, a write failed, the byte
  // limit was used up).
  std::optional<BulkPhaseChange> step(std::uint64_t now_ns, bool active, bool stopped);
  std::uint8_t phase() const noexcept { return phase_; }
  bool started() const noexcept { return started_at_.has_value(); }
  const BulkTestState& state() const noexcept { return state_; }

 private:
  BulkTestState state_;
  std::optional<std::uint64_t> started_at_;
  std::uint8_t phase_ = kPhaseBase;
};

// Why the bulk stream was stopped, from the stop cause (the pacing thread's bulk run state:
// 1 a write failed, 2 the byte limit) or else the end of the bulk phase or of the session.
std::string_view bulk_stop_reason(std::uint8_t cause, bool session_end) noexcept;
// The bulk record's `stop` field from the same cause.
std::string_view bulk_record_stop(std::uint8_t cause) noexcept;

// The bulk record's figures of one window from the bytes each of the pacer's eight queues
// released in it (among them the video's and the Files stream's) and the P7 packets released.
struct BulkWindowFigures {
  std::uint64_t p7_bytes = 0, video_bytes = 0, total_bytes = 0;
  double p7_mbps = 0.0;
  double p7_share_pct = 0.0;
  bool video_saturated = false;
};
BulkWindowFigures bulk_window_figures(const std::array<std::uint64_t, 8>& released,
                                      std::uint64_t p7_packets, double window_s) noexcept;

// The P7 share while the video was saturated, summed over the bulk phase's saturated windows.
struct BulkSaturationShare {
  std::uint64_t p7_bytes = 0, total_bytes = 0;
  // Adds a window when it was saturated in the bulk phase; returns the share cell's new value
  // (permille) then.
  std::optional<std::uint32_t> add(const BulkWindowFigures& w, std::uint8_t phase) noexcept;
};

// The share cell as the records print it: percent with one decimal, −1 while none exists.
constexpr double share_cell_pct(std::uint32_t permille) noexcept {
  return permille == UINT32_MAX ? -1.0 : permille / 10.0;
}

}  // namespace zv::host::service
