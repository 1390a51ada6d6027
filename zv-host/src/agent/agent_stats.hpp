#pragma once
// The agent's shared encode counters: written by the encode loop (atomic additions and
// maxima), read every second by the agent link's statistics task. Totals since the agent
// started; nothing here is ever reset.
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "agent/ltr.hpp"

namespace zv::host::agent {

// What the frame hand-off has queued so far, as the rate guard reads it.
struct QueueCounters {
  std::uint64_t bytes_queued = 0;
  std::uint64_t frames_queued = 0;
  std::uint64_t idr_bytes_queued = 0;
  std::uint64_t idr_frames_queued = 0;
  std::uint64_t last_queued_ns = 0;
};

struct AgentEncodeStats {
  std::atomic<std::uint64_t> frames_issued{0};      // frames encoded, fresh or repeated
  std::atomic<std::uint64_t> keepalives_queued{0};  // keep-alives whose slices were queued
  std::atomic<std::uint64_t> skipped_bp{0};         // captures and keep-alives skipped
  std::atomic<std::uint64_t> idr_total{0};          // key frames asked for or reported
  std::atomic<std::uint64_t> idr_no_slots{0};       // ... because no slot was acknowledged
  std::atomic<std::uint64_t> idr_refused{0};        // ... after a refused frame or no LTR
  std::atomic<std::uint64_t> idr_gap{0};            // ... because the reference was too far
  std::atomic<std::uint64_t> pool_misses{0};        // input slots reused before encoding
  std::atomic<std::uint64_t> dropped_fps{0};        // frames held for coming too early
  std::atomic<std::uint64_t> bytes_queued{0};
  std::atomic<std::uint64_t> frames_queued{0};
  std::atomic<std::uint64_t> idr_bytes_queued{0};
  std::atomic<std::uint64_t> idr_frames_queued{0};
  std::atomic<std::uint64_t> last_queued_ns{0};     // plain store: process clock
  std::atomic<std::uint64_t> frames_lost_empty{0};  // empty stage output, number used
  std::atomic<std::uint64_t> encode_max_us{0};
  std::atomic<std::uint64_t> encode_total_us{0};
  std::atomic<std::uint64_t> capture_to_encoded_max_us{0};
  std::atomic<std::uint64_t> longest_wait_us{0};
  std::atomic<std::uint64_t> warm_frames{0};
  std::atomic<std::uint64_t> warm_windows{0};
  std::atomic<std::uint64_t> warm_trig_input{0};
  std::atomic<std::uint64_t> warm_trig_cursor{0};
  std::atomic<std::uint64_t> warm_trig_session{0};
  // Display changes and losses in the high half, other capture events since the last of
  // them in the low half (plain store).
  std::atomic<std::uint64_t> capture_event_word{0};

  // The stage's LTR statistics of one moment, with the additions that depend on them.
  mutable std::mutex ltr_mutex;
  LtrStats ltr;  // under ltr_mutex

  QueueCounters queue_counters() const {
    return {bytes_queued.load(std::memory_order_relaxed),
            frames_queued.load(std::memory_order_relaxed),
            idr_bytes_queued.load(std::memory_order_relaxed),
            idr_frames_queued.load(std::memory_order_relaxed),
            last_queued_ns.load(std::memory_order_relaxed)};
  }
  LtrStats ltr_snapshot() const {
    std::lock_guard g(ltr_mutex);
    return ltr;
  }
};

inline void add(std::atomic<std::uint64_t>& c, std::uint64_t v) noexcept {
  std::uint64_t cur = c.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t next = cur > std::numeric_limits<std::uint64_t>::max() - v
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : cur + v;
    if (c.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}
inline void raise_to(std::atomic<std::uint64_t>& c, std::uint64_t v) noexcept {
  std::uint64_t cur = c.load(std::memory_order_relaxed);
  while (cur < v && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Replaces the LTR snapshot with the stage's current record and adds the growth of its first
// two counters to the key-frame counters (a value below its snapshot, after the stage was
// recreated, counts whole).
inline void publish_ltr_stats(AgentEncodeStats& stats, const LtrStats& now) {
  std::lock_guard g(stats.ltr_mutex);
  auto growth = [](std::uint64_t v, std::uint64_t was) { return v >= was ? v - was : v; };
  const std::uint64_t no_acked = growth(now.idr_no_acked_total, stats.ltr.idr_no_acked_total);
  const std::uint64_t gap = growth(now.idr_poc_gap_total, stats.ltr.idr_poc_gap_total);
  add(stats.idr_no_slots, no_acked);
  add(stats.idr_gap, gap);
  add(stats.idr_total, no_acked);
  add(stats.idr_total, gap);
  stats.ltr = now;
}

}  // namespace zv::host::agent
