#pragma once
// The session's frame records waiting for the viewer's `FrameReport`: the pacing thread queues
// each sent frame's host stages, the control stream stitches the viewer's stages into the
// record its report names, and records that get no report within a second, or are pushed out
// of a full queue, go on with the host stages only. The counters say how well that went.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "zv/metrics/frame_timings.hpp"
#include "zv/proto/hotpath/records.hpp"

namespace zv::host::service {

struct PendingFrameRecords {
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::uint64_t kMatureNs = 1'000'000'000;
  static constexpr std::uint64_t kDeviationLimitUs = 2000;

  struct Entry {
    std::uint64_t queued_ns = 0;
    metrics::FrameTimings record;
  };
  struct Counters {
    std::uint64_t pushes = 0;
    std::uint64_t merged = 0;
    std::uint64_t unmatched = 0;
    std::uint64_t orphan_reports = 0;
    std::uint64_t evicted = 0;
    std::uint64_t chain_complete = 0;
    std::uint64_t chain_partial = 0;
    std::uint64_t max_dev_us = 0;
    std::uint64_t dev_violations = 0;
    std::uint64_t e2e_sum_us = 0;
    std::uint64_t e2e_count = 0;
    std::uint64_t e2e_max_us = 0;
  };

  mutable std::mutex mu;
  std::deque<Entry> queue;  // under mu, oldest first
  Counters counters;        // under mu

  Counters snapshot() const {
    std::lock_guard lock(mu);
    return counters;
  }
};

// Queues `record` at `now_ns`; returns the oldest record when the queue was full.
std::optional<metrics::FrameTimings> push_pending_frame(PendingFrameRecords& q,
                                                        const metrics::FrameTimings& record,
                                                        std::uint64_t now_ns);
// The records, oldest first, queued more than a second before `now_ns`.
std::vector<metrics::FrameTimings> take_matured_frames(PendingFrameRecords& q,
                                                       std::uint64_t now_ns);
// The record the report names with the viewer's stages stitched in (their microseconds since
// the session epoch `epoch_ns` brought onto the host clock), or none when no record waits for
// that frame.
std::optional<metrics::FrameTimings> stitch_step(PendingFrameRecords& q,
                                                 const proto::FrameReport& report,
                                                 std::uint64_t epoch_ns);

}  // namespace zv::host::service
