#pragma once
// The encode loop's 2-second window of local counters, its structured reports, and the
// limiter of stall warnings. The window belongs to the encode thread; it is reported and
// zeroed every 2 s. Counters saturate; averages of an empty count are 0.
#include <array>
#include <cstdint>
#include <optional>

#include "agent/stage.hpp"
#include "agent/warm.hpp"
#include "zv/capture/stats.hpp"

namespace zv::host::agent {

struct EncodeWindow {
  static constexpr std::size_t kLagBuckets = 101;  // 100 µs each, the last for 10 ms and more

  std::uint64_t encode_total_ns = 0, encode_max_ns = 0;
  std::uint64_t keepalive_total_ns = 0, keepalive_max_ns = 0;
  std::uint64_t wait_total_ns = 0, wait_max_ns = 0;
  std::uint64_t queue_us = 0, queue_max_us = 0;
  StageTimings stage_sums{};  // µs
  std::uint32_t stage_n = 0;
  std::uint64_t stall_max_us = 0;
  std::uint32_t stall_count = 0;
  std::array<std::uint32_t, kLagBuckets> lag{};
  std::uint32_t lag_n = 0;
  std::uint32_t frames = 0, keepalive = 0, keepalive_idle = 0, keepalive_empty = 0,
                keepalive_failed = 0;
  std::uint32_t skipped_bp = 0, skipped_gate = 0, skipped_cmd = 0, skipped_media_full = 0,
                skipped_floor = 0;
  std::uint32_t floor_kbps = 0, target_kbps = 0;
  std::uint32_t dropped_fps = 0, held_sent = 0, held_start = 0, held_bp = 0, held_gate = 0;
  // Captures that a newer one, already queued when they were taken, replaced unencoded.
  std::uint32_t superseded = 0;
  std::uint32_t pool_misses = 0;
  std::uint32_t idle_captures = 0, warm = 0;

  void add_encode(std::uint64_t ns);
  void add_keepalive(std::uint64_t ns);
  void add_wait(std::uint64_t ns);
  void sample_queue(std::uint64_t us);
  void add_stage(const StageTimings& t);
  void add_lag(std::uint64_t lag_us);
  // The lag percentile p: the upper edge of the bucket where the running count reaches
  // max(1, ⌈n × p / 100⌉), in µs.
  std::uint64_t lag_percentile_us(std::uint32_t p) const;
};

// Saturating 32-bit counter step.
constexpr void bump(std::uint32_t& c, std::uint32_t by = 1) noexcept {
  c = c > UINT32_MAX - by ? UINT32_MAX : c + by;
}

// The five capture-thread counters the capture report shows.
struct CaptureCounters {
  std::uint64_t frames = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t cursor_only = 0;
  std::uint64_t cursor_dropped = 0;
  std::uint64_t cursor_shape_dropped = 0;
  static CaptureCounters read(const capture::CaptureStats& s);
};

// What the reports read besides the window at the moment they are written.
struct WindowReading {
  bool streaming = false;
  std::uint64_t total_pool_misses = 0;
  std::uint64_t pointer_updates = 0;
  std::uint64_t refine_resets = 0;
  std::uint64_t frames_lost_empty = 0;
  std::optional<CaptureCounters> capture;  // none: the capture report is not written
};

// Values of the previous report, so that counters report their growth.
struct WindowBaselines {
  std::uint64_t pointer_updates = 0;
  std::uint64_t refine_resets = 0;
  std::uint64_t frames_lost_empty = 0;
  CaptureCounters capture;
};

// Writes the window's records in their order, then zeroes the window and the warm-up
// counters and moves the baselines to the current values.
void write_window_reports(EncodeWindow& window, WarmState& warm, WindowBaselines& baselines,
                          const WindowReading& now);

// At most one stall warning per second, each with the number held back before it.
struct StallLimiter {
  std::optional<std::uint64_t> last_log_ns;
  std::uint32_t unreported = 0;
};

inline constexpr std::uint64_t kStallNs = 50'000'000;

// An encode or keep-alive that took longer than 50 ms counts as a stall.
void check_encode_stall(EncodeWindow& window, StallLimiter& limiter, std::uint64_t duration_ns,
                        std::uint32_t frame_id, bool keepalive, const StageTimings& timings,
                        std::uint64_t now_ns);

// The largest non-zero component's name (the later one on a tie), "unknown" when all are 0.
std::string_view stall_stage_name(const StageTimings& t) noexcept;

}  // namespace zv::host::agent
