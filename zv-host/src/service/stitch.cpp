/*
 * Holds each sent frame's host timings until the viewer's report for that frame arrives, then
 * joins both halves into one record and measures capture to vblank. A record enters through
 * push_pending_frame and leaves the queue exactly once: evicted by a later push, aged out by
 * take_matured_frames, or matched by stitch_step. All three take the queue's mutex for their whole
 * run, so the queue and its counters change together. Stamps are host-clock nanoseconds, and a
 * stamp of 0 means the stage is absent.
 */
#include "service/stitch.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include "zv/base/saturating.hpp"

namespace zv::host::service {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul_1000(std::uint64_t us) {
  return us > kU64Max / 1000 ? kU64Max : us * 1000;
}

// The viewer's wrapping microsecond counter brought next to the host's own count of
// microseconds since the epoch at capture.
std::uint64_t unwrap_arrival_us(std::uint32_t arrival_us, std::uint64_t capture_ns,
                                std::uint64_t epoch_ns) {
  // Without a capture stamp there is no reference to unwrap against, so the raw counter is used as
  // it is.
  if (capture_ns == 0) return arrival_us;
  const std::uint64_t h = sat_sub(capture_ns, epoch_ns) / 1000;
  // The 32-bit counter wraps after about 71 minutes. The signed difference picks the value nearest
  // the capture time, within about 35 minutes either way: with h = 4294967290 and an arrival of 4,
  // diff is 10 and the result 4294967300.
  const auto diff = static_cast<std::int32_t>(arrival_us - static_cast<std::uint32_t>(h));
  if (diff < 0) return sat_sub(h, static_cast<std::uint64_t>(-static_cast<std::int64_t>(diff)));
  return sat_add(h, static_cast<std::uint64_t>(diff));
}

}  // namespace

std::optional<metrics::FrameTimings> push_pending_frame(PendingFrameRecords& q,
                                                        const metrics::FrameTimings& record,
                                                        std::uint64_t now_ns) {
  std::lock_guard lock(q.mu);
  ++q.counters.pushes;
  std::optional<metrics::FrameTimings> out;
  // Evicting before the insert keeps the queue at 256 entries or fewer. The caller gets the
  // evicted record back and has to pass it on, as the queue no longer holds it.
  if (q.queue.size() >= PendingFrameRecords::kCapacity) {
    out = q.queue.front().record;
    q.queue.pop_front();
    ++q.counters.evicted;
  }
  q.queue.push_back({now_ns, record});
  return out;
}

std::vector<metrics::FrameTimings> take_matured_frames(PendingFrameRecords& q,
                                                       std::uint64_t now_ns) {
  std::lock_guard lock(q.mu);
  std::vector<metrics::FrameTimings> out;
  // Stopping at the first young entry relies on pushes arriving in time order. An entry exactly
  // one second old stays for a later call.
  while (!q.queue.empty() &&
         sat_sub(now_ns, q.queue.front().queued_ns) > PendingFrameRecords::kMatureNs) {
    out.push_back(q.queue.front().record);
    q.queue.pop_front();
    ++q.counters.unmatched;
  }
  return out;
}

std::optional<metrics::FrameTimings> stitch_step(PendingFrameRecords& q,
                                                 const proto::FrameReport& report,
                                                 std::uint64_t epoch_ns) {
  std::lock_guard lock(q.mu);
  auto& c = q.counters;
  const std::uint32_t frame_id = report.frame_id.get();
  const auto it = std::find_if(q.queue.begin(), q.queue.end(),
                               [&](const auto& e) { return e.record.frame_id == frame_id; });
  if (it == q.queue.end()) {
    ++c.orphan_reports;
    return std::nullopt;
  }
  metrics::FrameTimings r = it->record;
  // Once erased, the frame can't match again, so a second report for it counts as an orphan.
  q.queue.erase(it);

  const std::uint32_t arrival = report.t_first_arrival_us.get();
  // With either of these two arrival values the viewer's stages are not filled in, yet the record
  // still leaves the queue and counts as merged.
  if (arrival != 0 && arrival != std::numeric_limits<std::uint32_t>::max()) {
    r.t_first_arrival =
        sat_add(epoch_ns, sat_mul_1000(unwrap_arrival_us(arrival, r.t_capture, epoch_ns)));
    // Each offset counts from the first arrival, not from the stage before it. An offset of 0
    // stays 0, so the completeness check below sees the stage as missing.
    const auto after = [&](std::uint32_t d_us) {
      return d_us == 0 ? 0 : sat_add(r.t_first_arrival, sat_mul_1000(d_us));
    };
    r.t_frame_complete = after(report.d_frame_complete_us.get());
    r.t_dec_submit = after(report.d_dec_submit_us.get());
    r.t_dec_done = after(report.d_dec_done_us.get());
    r.t_present_queued = after(report.d_present_queued_us.get());
    r.t_vblank = after(report.d_vblank_us.get());
    const std::uint16_t f = report.flags.get();
    // The two report bits trade places: 0x2 becomes 0x4 and 0x4 becomes 0x2. Flags the host
    // already set are kept.
    r.flags = static_cast<std::uint8_t>(r.flags | ((f & 0x2) << 1) | ((f & 0x4) >> 1));
  }
  ++c.merged;

  // The order matters: the loop below walks the stages in sequence and skips the first arrival by
  // its index, 7.
  const std::array<std::uint64_t, 13> stamps{r.t_capture,
                                             r.t_ingest,
                                             r.t_csc_done,
                                             r.t_enc_submit,
                                             r.t_enc_slice_done_last,
                                             r.t_packetize_last,
                                             r.t_pacer_exit_last,
                                             r.t_first_arrival,
                                             r.t_frame_complete,
                                             r.t_dec_submit,
                                             r.t_dec_done,
                                             r.t_present_queued,
                                             r.t_vblank};
  if (std::find(stamps.begin(), stamps.end(), 0u) != stamps.end()) {
    ++c.chain_partial;
    return r;
  }
  // The timeline without the first arrival: each stage clamped at 0, so a stamp that goes
  // backwards shows as the deviation of the sum from the last stamp.
  u128 end = r.t_capture;
  std::uint64_t prev = r.t_capture;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    if (i == 7) continue;  // first arrival
    // Stamps of 100, 90 and 120 add 0 and then 30, giving an end of 130 against a last stamp of
    // 120: a deviation of 10. The sum is 128 bits wide because large stage lengths could overflow
    // 64.
    end += sat_sub(stamps[i], prev);
    prev = stamps[i];
  }
  const u128 vblank = r.t_vblank;
  const u128 dev_ns = end > vblank ? end - vblank : vblank - end;
  const u128 dev_us128 = dev_ns / 1000;
  const std::uint64_t dev_us =
      dev_us128 > kU64Max ? kU64Max : static_cast<std::uint64_t>(dev_us128);
  const std::uint64_t e2e_us = sat_sub(r.t_vblank, r.t_capture) / 1000;
  ++c.chain_complete;
  ++c.e2e_count;
  c.e2e_sum_us = sat_add(c.e2e_sum_us, e2e_us);
  c.e2e_max_us = std::max(c.e2e_max_us, e2e_us);
  c.max_dev_us = std::max(c.max_dev_us, dev_us);
  if (dev_us > PendingFrameRecords::kDeviationLimitUs) ++c.dev_violations;
  return r;
}

}  // namespace zv::host::service
