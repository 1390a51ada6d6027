#pragma once
// The two reports of every frame the sender finishes: a `FrameMeta` to the viewer through the
// control outbox, and a `FrameTimings` record to the host's metrics, by way of the records
// that wait for the viewer's `FrameReport`. Frames that refer to a long-term reference feed
// the recovery size statistics: their size against the median of recent ordinary frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "service/stitch.hpp"
#include "service/video/pacing.hpp"
#include "zv/metrics/latency_histogram.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// The sizes of the last 60 frames that neither are key frames nor use a long-term reference.
struct LtrSizeWindow {
  static constexpr std::size_t kSlots = 60;
  std::array<std::uint32_t, kSlots> sizes{};
  std::uint8_t next = 0;
  std::uint8_t count = 0;
};
// Stores an ordinary frame's size; for a frame that uses a long-term reference, returns its
// size in parts per million of the window's median (none while the window is empty).
std::optional<std::uint64_t> track_ltr_frame_size(LtrSizeWindow& w, std::uint32_t bytes_total,
                                                  bool key, bool ltr_use) noexcept;

// The session's recovery size statistics, shared with the two-second records.
struct LtrFrameStats {
  std::mutex mu;
  LtrSizeWindow window;                  // under mu
  metrics::LatencyHistogram size_ratio;  // under mu; thousandths of the median as "ns"
  std::atomic<std::uint64_t> key_frame_mark{0};
};

// One message for the control stream. `FrameMeta`s are the ones a full outbox gives up first.
struct ControlOut {
  SharedBytes bytes;
  bool frame_meta = false;
};
using ControlOutbox = runtime::Channel<ControlOut>;
// Room for about four seconds of `FrameMeta` at 60 frames a second.
inline constexpr std::size_t kControlOutboxCapacity = 256;

// The `FrameMeta` of a finished frame; times in µs since `epoch_ns` (0 before it).
proto::FrameMeta frame_meta_of(const FrameRecord& r, std::uint8_t display, std::uint64_t epoch_ns,
                               std::uint64_t exit_ns, bool ltr_reporting) noexcept;
// The host's record of a finished frame; `exit_ns` 0 when none of its packets left.
metrics::FrameTimings frame_timings_of(const FrameRecord& r, std::uint8_t display,
                                       std::uint64_t exit_ns, bool ltr_reporting) noexcept;

// What the frame reports go to; each part is optional.
struct FrameReporting {
  std::shared_ptr<ControlOutbox> outbox;
  std::shared_ptr<PendingFrameRecords> pending;
  std::shared_ptr<LtrFrameStats> ltr = std::make_shared<LtrFrameStats>();
  Counter frame_meta_dropped;  // given up by a full outbox
  Counter frames_not_exited;   // accepted, but no packet left the pacer
  Counter metrics_ring_full;   // records the metrics ring had no room for
};

// Queues the `FrameMeta` of `r` (the frame's LTR statistics are fed here, once per frame).
void send_frame_meta(FrameReporting& out, const PacingSetup& setup, const FrameRecord& r,
                     std::uint64_t exit_ns);
// Both reports of a finished frame: its `FrameMeta` unless one went already, and its record,
// which waits for the viewer's report while records older than a second go on to the metrics.
void record_frame_metrics(FrameReporting& out, const PacingSetup& setup, const FrameRecord& r,
                          std::uint64_t exit_ns, std::uint64_t now_ns);

}  // namespace zv::host::service
