// The frame reports: the recovery size statistics, the FrameMeta and FrameTimings contents,
// the bounded control outbox, and records going on to the metrics once they mature.
#include <gtest/gtest.h>

#include <variant>

#include "service/video/frame_metrics.hpp"
#include "zv/app/metrics.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kFrameMetricsMs = 1'000'000;

FrameRecord record(std::uint32_t id, std::uint32_t bytes, std::uint8_t flags, bool accepted) {
  FrameRecord r;
  r.frame_id = id;
  r.block.bytes_total = bytes;
  r.block.flags = static_cast<std::uint8_t>(frame_flag::kPresent | flags);
  r.block.slice_count = 2;
  r.block.t_capture = 2'000 * kFrameMetricsMs;
  r.queued_ns = 2'010 * kFrameMetricsMs;
  r.packets = 3;
  r.accepted = accepted;
  return r;
}

proto::FrameMeta decode_meta(const ControlOut& out) {
  auto view = proto::read_control_envelope(out.bytes.span());
  EXPECT_TRUE(view);
  auto m = proto::decode_control_envelope(view->msg_type, view->payload);
  EXPECT_TRUE(m);
  return std::get<proto::FrameMeta>(*m);
}

TEST(LtrFrameSize, RatioAgainstTheMedianOfOrdinaryFrames) {
  LtrSizeWindow w;
  EXPECT_FALSE(track_ltr_frame_size(w, 2'500, false, true));  // nothing to compare with yet
  EXPECT_FALSE(track_ltr_frame_size(w, 1'000, false, false));
  EXPECT_EQ(track_ltr_frame_size(w, 2'500, false, true), 2'500'000u);
  // Key frames and empty frames stay out of the window.
  EXPECT_FALSE(track_ltr_frame_size(w, 90'000, true, false));
  EXPECT_FALSE(track_ltr_frame_size(w, 0, false, false));
  EXPECT_EQ(w.count, 1);
  // The median of 1000, 3000, 2000 is 2000; the window keeps the last 60.
  track_ltr_frame_size(w, 3'000, false, false);
  track_ltr_frame_size(w, 2'000, false, false);
  EXPECT_EQ(track_ltr_frame_size(w, 4'000, false, true), 2'000'000u);
  for (int i = 0; i < 60; ++i) track_ltr_frame_size(w, 500, false, false);
  EXPECT_EQ(w.count, 60);
  EXPECT_EQ(track_ltr_frame_size(w, 500, false, true), 1'000'000u);
}

TEST(FrameReports, FlagsTimesAndReferences) {
  struct Case {
    std::uint8_t block_flags;
    bool accepted;
    std::uint64_t exit_ns;
    std::uint8_t flags;
  };
  for (const auto& c : {
           Case{frame_flag::kKey, false, 0, 0x11},  // a refused key frame
           Case{0, false, 0, 0x10},
           Case{0, true, 0, 0x20},  // accepted, nothing left the pacer
           Case{frame_flag::kKey, true, 2'020 * kFrameMetricsMs, 0x01},
       })
    EXPECT_EQ(
        frame_timings_of(record(1, 500, c.block_flags, c.accepted), 0, c.exit_ns, false).flags,
        c.flags);

  // A frame that marks slot 1 and uses slot 0 of frame 41.
  FrameRecord r = record(
      42, 7'000, frame_flag::kLtrMark | frame_flag::kLtrMarkSlot | frame_flag::kLtrUse, true);
  r.block.ltr_use_frame_id = 41;
  r.block.t_ingest = 500 * kFrameMetricsMs;  // before the epoch
  const std::uint64_t epoch = 1'000 * kFrameMetricsMs;
  auto m = frame_meta_of(r, 3, epoch, 2'020 * kFrameMetricsMs, true);
  EXPECT_EQ(m.display_id, 3u);
  EXPECT_EQ(m.t_capture_us, 1'000'000u);
  EXPECT_EQ(m.t_ingest_us, 0u);  // not a wrapped value
  EXPECT_EQ(m.t_pacer_exit_us, 1'020'000u);
  EXPECT_EQ(m.pkt_total, 3u);
  EXPECT_EQ(m.ltr_marked_slot, 1u);
  EXPECT_EQ(m.ltr_use_bitmap, 1u);
  EXPECT_EQ(m.ltr_use_frame_id, 41u);
  m = frame_meta_of(r, 3, epoch, 0, false);  // without LTR reporting
  EXPECT_EQ(m.t_pacer_exit_us, 0u);
  EXPECT_EQ(m.ltr_marked_slot, 0xFFFF'FFFFu);
  EXPECT_EQ(m.ltr_use_bitmap + m.ltr_use_frame_id, 0u);
  const auto t = frame_timings_of(r, 3, 2'020 * kFrameMetricsMs, true);
  EXPECT_EQ(t.ltr_mark, 1);
  EXPECT_EQ(t.ltr_use, 1);
  EXPECT_EQ(t.t_packetize_last, 2'010 * kFrameMetricsMs);
  EXPECT_EQ(frame_timings_of(r, 3, 0, false).ltr_mark, 255);
}

TEST(FrameReports, AViewerThatStopsReadingCostsOnlyOldFrameMetas) {
  PacingSetup setup;
  FrameReporting out;
  out.outbox = std::make_shared<ControlOutbox>(4);
  ASSERT_TRUE(out.outbox->try_send(ControlOut{SharedBytes(std::vector<std::uint8_t>{1}), false}));
  for (std::uint32_t f = 1; f <= 5; ++f) send_frame_meta(out, setup, record(f, 800, 0, true), 0);
  EXPECT_EQ(out.frame_meta_dropped.get(), 2u);
  std::vector<std::uint32_t> ids;
  bool other_kept = false;
  while (auto m = out.outbox->try_recv()) {
    if (m->frame_meta)
      ids.push_back(decode_meta(*m).frame_id);
    else
      other_kept = true;
  }
  EXPECT_TRUE(other_kept);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 4, 5}));
  // A closed outbox loses the message and nothing else happens.
  out.outbox->close();
  send_frame_meta(out, setup, record(6, 800, 0, true), 0);
}

TEST(FrameReports, EachFrameFeedsTheRecoveryStatisticsOnce) {
  PacingSetup setup;
  setup.counters->ltr_reporting = 1;
  FrameReporting out;
  record_frame_metrics(out, setup, record(1, 1'000, 0, true), 2'020 * kFrameMetricsMs,
                       2'030 * kFrameMetricsMs);
  EXPECT_EQ(out.ltr->window.count, 1);
  // A recovery frame told at admission is not counted again when it is recorded.
  FrameRecord r = record(2, 2'500, frame_flag::kLtrUse, true);
  send_frame_meta(out, setup, r, 0);
  r.frame_meta_sent = true;
  record_frame_metrics(out, setup, r, 2'040 * kFrameMetricsMs, 2'050 * kFrameMetricsMs);
  EXPECT_EQ(out.ltr->size_ratio.percentiles().count, 1u);
}

TEST(FrameReports, RecordsWaitForTheViewerThenGoToTheMetrics) {
  PacingSetup setup;
  setup.metrics = app::metrics_new({.ring_capacity = 64});
  app::metrics_set_field(*setup.metrics, true);
  FrameReporting out;
  out.pending = std::make_shared<PendingFrameRecords>();
  record_frame_metrics(out, setup, record(1, 900, 0, true), 0, 3'000 * kFrameMetricsMs);
  EXPECT_EQ(out.frames_not_exited.get(), 1u);
  EXPECT_TRUE(setup.metrics->frame_log().empty());  // waiting for the viewer's report
  record_frame_metrics(out, setup, record(2, 900, 0, true), 4'001 * kFrameMetricsMs,
                       4'001 * kFrameMetricsMs);
  const auto log = setup.metrics->frame_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].frame_id, 1u);
  EXPECT_EQ(log[0].flags, metrics::kFlagNoPacerExit);
}

}  // namespace
}  // namespace zv::host::service
