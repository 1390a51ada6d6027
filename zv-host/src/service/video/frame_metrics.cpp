/*
 * Derives two reports from one FrameRecord and one pacer exit time, so both describe the frame
 * alike. The intake may call send_frame_meta early; record_frame_metrics then sees the record's
 * flag and skips it, which also keeps the size statistics to one pass per frame. The metrics
 * record goes through the pending list when there is one and straight towards the ring otherwise.
 * A report that finds no room is counted instead of retried.
 */
#include "service/video/frame_metrics.hpp"

#include <algorithm>
#include <limits>

#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kFrameMetricsTarget = "zv_host::service::video";

// A stamp of 0 or one from before the epoch gives 0 instead of a huge unsigned difference.
// 5'000'000 ns after the epoch gives 5000; the result wraps after 2^32 µs, about 71.6 minutes.
std::uint32_t us_since(std::uint64_t t_ns, std::uint64_t epoch_ns) {
  if (t_ns < epoch_ns) return 0;
  const std::uint64_t us = (t_ns - epoch_ns) / 1000;
  return static_cast<std::uint32_t>(us);  // truncated to 32 bits, as the wire carries it
}

bool uses_ltr(const FrameBlock& b) {
  return b.flags & frame_flag::kLtrUse;
}
// Means something only when uses_ltr is true: a clear bit reads as slot 0 for frames without a
// reference too.
std::uint32_t ltr_use_slot(const FrameBlock& b) {
  return (b.flags & frame_flag::kLtrUseSlot) ? 1 : 0;
}

// The recovery size step: one pass per frame while the viewer reports long-term references.
void ltr_statistics(LtrFrameStats& s, const FrameBlock& b, bool ltr_reporting) {
  if (!ltr_reporting) return;
  std::optional<std::uint64_t> ratio;
  {
    // The window and the histogram change under one lock, so a reader holding it sees both from
    // the same frame.
    std::lock_guard lock(s.mu);
    ratio = track_ltr_frame_size(s.window, b.bytes_total, b.is_key(), uses_ltr(b));
    if (ratio) s.size_ratio.record(*ratio);
  }
  if (b.is_key()) s.key_frame_mark.store(1, std::memory_order_relaxed);
}

}  // namespace

std::optional<std::uint64_t> track_ltr_frame_size(LtrSizeWindow& w, std::uint32_t bytes_total,
                                                  bool key, bool ltr_use) noexcept {
  // Zero sizes must stay out of the window: they could make the median 0, which is the divisor
  // below.
  if (key || bytes_total == 0) return std::nullopt;
  if (!ltr_use) {
    w.sizes[w.next] = bytes_total;
    w.next = static_cast<std::uint8_t>((w.next + 1) % LtrSizeWindow::kSlots);
    w.count = static_cast<std::uint8_t>(std::min<std::size_t>(w.count + 1u, LtrSizeWindow::kSlots));
    return std::nullopt;
  }
  if (w.count == 0) return std::nullopt;
  // Sorting works on a copy because the window's own order decides which size is overwritten next.
  // The ring fills from index 0, so the first `count` entries are the valid ones even before it is
  // full.
  std::array<std::uint32_t, LtrSizeWindow::kSlots> sorted = w.sizes;
  std::sort(sorted.begin(), sorted.begin() + w.count);
  // With an even count this takes the upper middle: 10, 20, 30, 40 gives index 2, so 30.
  const std::uint64_t median = sorted[w.count / 2];
  // Widened to 64 bits before multiplying. 30'000 bytes against a median of 20'000 gives
  // 1'500'000.
  return static_cast<std::uint64_t>(bytes_total) * 1'000'000 / median;
}

proto::FrameMeta frame_meta_of(const FrameRecord& r, std::uint8_t display, std::uint64_t epoch_ns,
                               std::uint64_t exit_ns, bool ltr_reporting) noexcept {
  const FrameBlock& b = r.block;
  proto::FrameMeta m;
  m.display_id = display;
  m.frame_id = r.frame_id;
  m.t_capture_us = us_since(b.t_capture, epoch_ns);
  m.t_ingest_us = us_since(b.t_ingest, epoch_ns);
  m.t_csc_done_us = us_since(b.t_csc_done, epoch_ns);
  m.t_enc_submit_us = us_since(b.t_enc_submit, epoch_ns);
  m.t_last_slice_us = us_since(b.t_enc_slice_done_last, epoch_ns);
  m.t_pacer_exit_us = exit_ns == 0 ? 0 : us_since(exit_ns, epoch_ns);
  m.bytes_total = b.bytes_total;
  m.pkt_total = r.packets;
  m.qp_avg = 0;
  m.is_keyframe = b.is_key();
  m.dirty_rect_cnt = b.dirty_rect_cnt;
  m.coalesced = b.flags & frame_flag::kCoalesced;
  // The maximum value stands for "no slot marked" and also stays when reporting is off.
  m.ltr_marked_slot = std::numeric_limits<std::uint32_t>::max();
  if (ltr_reporting) {
    if (const std::uint8_t mark = b.ltr_mark(); mark != 255) m.ltr_marked_slot = mark;
    if (uses_ltr(b)) {
      // One bit per slot: slot 1 gives bitmap 2.
      m.ltr_use_bitmap = 1u << (ltr_use_slot(b) % 32);
      m.ltr_use_frame_id = b.ltr_use_frame_id;
    }
  }
  return m;
}

metrics::FrameTimings frame_timings_of(const FrameRecord& r, std::uint8_t display,
                                       std::uint64_t exit_ns, bool ltr_reporting) noexcept {
  const FrameBlock& b = r.block;
  metrics::FrameTimings t;
  t.frame_id = r.frame_id;
  t.display_id = display;
  t.slice_count = b.slice_count;
  t.bytes_total = b.bytes_total;
  t.flags = b.is_key() ? 0x01 : 0x00;
  // A refused frame has no exit time either, so this test comes first and the two flags exclude
  // each other.
  if (!r.accepted)
    t.flags |= metrics::kFlagNotSent;
  else if (exit_ns == 0)
    t.flags |= metrics::kFlagNoPacerExit;
  if (ltr_reporting) {
    t.ltr_mark = b.ltr_mark();
    t.ltr_use = uses_ltr(b) ? static_cast<std::uint8_t>(1u << (ltr_use_slot(b) % 8)) : 0;
  }
  t.t_capture = b.t_capture;
  t.t_ingest = b.t_ingest;
  t.t_csc_done = b.t_csc_done;
  t.t_enc_submit = b.t_enc_submit;
  t.t_enc_slice_done_last = b.t_enc_slice_done_last;
  t.t_packetize_last = r.queued_ns;
  t.t_pacer_exit_last = exit_ns;
  return t;
}

void send_frame_meta(FrameReporting& out, const PacingSetup& setup, const FrameRecord& r,
                     std::uint64_t exit_ns) {
  const bool ltr = setup.counters->ltr_reporting.load(std::memory_order_relaxed) != 0;
  // Runs before the outbox check, so the statistics are kept even when there is no viewer channel.
  ltr_statistics(*out.ltr, r.block, ltr);
  if (!out.outbox) return;
  const std::uint64_t epoch = setup.session_clock->load(std::memory_order_relaxed);
  auto bytes = proto::encode_control_envelope(
      proto::ControlMessage{frame_meta_of(r, setup.display, epoch, exit_ns, ltr)});
  if (!bytes) return;
  ControlOut msg{SharedBytes(std::move(*bytes)), true};
  // The predicate lets go of queued FrameMeta messages only and counts each one it gives up; other
  // control messages keep their place.
  const auto sent = out.outbox->try_send_evicting(std::move(msg), [&out](const ControlOut& q) {
    if (!q.frame_meta) return false;
    out.frame_meta_dropped.add();
    return true;
  });
  if (sent.status == runtime::SendStatus::closed)
    ZV_TRACE(kFrameMetricsTarget, "FrameMeta не отправлен: control-канал закрыт");
  else if (!sent)
    out.frame_meta_dropped.add();  // the outbox holds nothing but other messages
}

void record_frame_metrics(FrameReporting& out, const PacingSetup& setup, const FrameRecord& r,
                          std::uint64_t exit_ns, std::uint64_t now_ns) {
  if (!r.frame_meta_sent) send_frame_meta(out, setup, r, exit_ns);
  const bool ltr = setup.counters->ltr_reporting.load(std::memory_order_relaxed) != 0;
  const metrics::FrameTimings t = frame_timings_of(r, setup.display, exit_ns, ltr);
  if (r.accepted && exit_ns == 0) out.frames_not_exited.add();

  std::vector<metrics::FrameTimings> ready;
  if (out.pending) {
    if (auto evicted = push_pending_frame(*out.pending, t, now_ns)) ready.push_back(*evicted);
    for (auto& m : take_matured_frames(*out.pending, now_ns)) ready.push_back(m);
  } else {
    ready.push_back(t);
  }
  // Checked this late so that the pending list still advances without metrics; the ready records
  // are then discarded.
  if (!setup.metrics) return;
  for (const auto& m : ready)
    if (!app::metrics_push_event(*setup.metrics, m)) {
      out.metrics_ring_full.add();
      ZV_TRACE(kFrameMetricsTarget, "кольцо метрик переполнено, запись кадра отброшена");
    }
  app::metrics_push_frame(*setup.metrics, 256);
}

}  // namespace zv::host::service
