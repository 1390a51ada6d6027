// The frame records waiting for the viewer's reports: the bounded queue, maturing, and the
// stitching of the viewer's stages onto the host clock.
#include <gtest/gtest.h>

#include "service/stitch.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kEpochNs = 1'000'000'000;

metrics::FrameTimings host_record(std::uint32_t frame_id, std::uint64_t capture_ns) {
  metrics::FrameTimings r;
  r.frame_id = frame_id;
  r.t_capture = capture_ns;
  r.t_ingest = capture_ns + 1'000'000;
  r.t_csc_done = capture_ns + 2'000'000;
  r.t_enc_submit = capture_ns + 3'000'000;
  r.t_enc_slice_done_last = capture_ns + 6'000'000;
  r.t_packetize_last = capture_ns + 7'000'000;
  r.t_pacer_exit_last = capture_ns + 10'000'000;
  return r;
}

proto::FrameReport report(std::uint32_t frame_id, std::uint32_t arrival_us,
                          std::uint32_t complete_us = 2'000, std::uint16_t flags = 0) {
  proto::FrameReport r{};
  r.frame_id.set(frame_id);
  r.flags.set(flags);
  r.t_first_arrival_us.set(arrival_us);
  r.d_frame_complete_us.set(complete_us);
  r.d_dec_submit_us.set(complete_us + 500);
  r.d_dec_done_us.set(complete_us + 3'000);
  r.d_present_queued_us.set(complete_us + 3'500);
  r.d_vblank_us.set(complete_us + 9'000);
  return r;
}

TEST(PendingFrames, TheQueueHoldsAtMost256AndMaturesAfterASecond) {
  PendingFrameRecords q;
  for (std::uint32_t f = 0; f < 256; ++f)
    EXPECT_FALSE(push_pending_frame(q, host_record(f, 0), 5'000 + f));
  const auto evicted = push_pending_frame(q, host_record(256, 0), 6'000);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->frame_id, 0u);
  EXPECT_EQ(q.snapshot().evicted, 1u);
  EXPECT_EQ(q.snapshot().pushes, 257u);

  // Queued at 5001: exactly a second later it stays, a nanosecond more and it goes.
  EXPECT_TRUE(take_matured_frames(q, 5'001 + PendingFrameRecords::kMatureNs).empty());
  const auto matured = take_matured_frames(q, 5'002 + PendingFrameRecords::kMatureNs);
  ASSERT_EQ(matured.size(), 1u);
  EXPECT_EQ(matured[0].frame_id, 1u);
  EXPECT_EQ(q.snapshot().unmatched, 1u);
}

TEST(PendingFrames, AReportStitchesTheViewerStagesOntoTheHostClock) {
  PendingFrameRecords q;
  const std::uint64_t capture = kEpochNs + 100'000'000;  // 100 ms into the session
  push_pending_frame(q, host_record(7, capture), 0);
  push_pending_frame(q, host_record(8, capture + 16'000'000), 0);
  // The first arrival 12 ms after capture: a monotonic timeline.
  const auto r = stitch_step(q, report(7, 112'000, 2'000, 0x2), kEpochNs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->t_first_arrival, capture + 12'000'000);
  EXPECT_EQ(r->t_frame_complete, capture + 14'000'000);
  EXPECT_EQ(r->t_vblank, capture + 23'000'000);
  EXPECT_EQ(r->flags, 0x4);  // the viewer's bit 1 becomes bit 2
  auto c = q.snapshot();
  EXPECT_EQ(c.merged, 1u);
  EXPECT_EQ(c.chain_complete, 1u);
  EXPECT_EQ(c.max_dev_us, 0u);
  EXPECT_EQ(c.e2e_max_us, 23'000u);
  EXPECT_EQ(q.queue.size(), 1u);

  // Again for the same frame: an orphan.
  EXPECT_FALSE(stitch_step(q, report(7, 112'000), kEpochNs));
  EXPECT_EQ(q.snapshot().orphan_reports, 1u);
}

TEST(PendingFrames, MissingArrivalsAndViewerClockErrors) {
  PendingFrameRecords q;
  const std::uint64_t capture = kEpochNs + 100'000'000;
  // No first arrival: merged, but partial.
  push_pending_frame(q, host_record(1, capture), 0);
  const auto bare = stitch_step(q, report(1, 0), kEpochNs);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->t_vblank, 0u);
  EXPECT_EQ(q.snapshot().chain_partial, 1u);

  // The viewer's frame completes 3 ms before the host's last datagram left: the negative
  // stage counts as 0 and the timeline is off by 3 ms, a violation.
  push_pending_frame(q, host_record(2, capture), 0);
  ASSERT_TRUE(stitch_step(q, report(2, 100'000 + 5'000, 2'000), kEpochNs));
  auto c = q.snapshot();
  EXPECT_EQ(c.max_dev_us, 3'000u);
  EXPECT_EQ(c.dev_violations, 1u);

  // The viewer's counter wrapped: capture 2^32 µs + 5 µs after the epoch, arrival 10.
  const std::uint64_t late = kEpochNs + (4'294'967'296ull + 5) * 1000;
  push_pending_frame(q, host_record(3, late), 0);
  const auto wrapped = stitch_step(q, report(3, 10), kEpochNs);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->t_first_arrival, kEpochNs + 4'294'967'306ull * 1000);
}

}  // namespace
}  // namespace zv::host::service
