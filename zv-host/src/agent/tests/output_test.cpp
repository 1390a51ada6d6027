/*
 * Runs single frames through handle_encoded_output with a scripted stage and a hand-driven clock,
 * then checks what reached the slice channel, the counters, the window and the event channel. The
 * stage yields slices, a declared skip, an empty output or an error; the handler turns that into
 * an outcome, and on success queues the frame's slices whole or not at all. The outcome also
 * settles the frame number: NumberNotIssued leaves it free for the next frame, while Encoded is
 * returned even when nothing was queued. Two cases call frame_slices and frame_bytes directly,
 * because a main and an auxiliary picture sharing one list are counted apart.
 */
#include "agent/output.hpp"

#include <gtest/gtest.h>

#include "fake_stage.hpp"
#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

using testing::FakeStage;
namespace frame_flag = ipc::frame_flag;
namespace slice_flag = ipc::slice_flag;

constexpr std::uint64_t kOutputMs = 1'000'000;

// Both clock lambdas and the one in ctx capture this, so a copied or moved fixture would still
// read and advance the original's time. Use it in place, one per scenario.
struct OutputFixture {
  explicit OutputFixture(std::size_t capacity = 8) : slices(capacity) {
    stage.now = [this] { return now; };
    stage.advance_clock = [this](std::uint64_t d) { now += d; };
  }
  // Starts 10 ms after the frame's capture time of 4990 ms, so latencies come out as exact
  // numbers.
  std::uint64_t now = 5000 * kOutputMs;
  FakeStage stage;
  SliceChannel slices;
  std::shared_ptr<EventChannel> event_channel = std::make_shared<EventChannel>(16);
  EventSender events{event_channel};
  AgentEncodeStats stats;
  std::atomic<bool> streaming{true};
  EncodeWindow window;
  StallLimiter stall;
  // Members are initialised in declaration order, so ctx has to stay below everything it is built
  // from.
  OutputContext ctx{slices, events, stats, streaming, window, stall, [this] { return now; }};
  capture::FrameEvent frame{.dirty = {{0, 0, 10, 10}, {20, 20, 5, 5}},
                            .backing = capture::TextureBacking::opaque(3),
                            .width = 1280,
                            .height = 720,
                            .capture_ns = 4990 * kOutputMs,
                            .sequence = 17};

  // Time is read before the stage runs, so the value passed as ingest time is the moment the
  // encode began, not when it ended.
  std::expected<FrameOutcome, std::string> encode(std::uint32_t id, bool excluded = false) {
    return handle_encoded_output(stage, frame, id, now, excluded, ctx);
  }
  // Empties the channel, which also gives its room back to later frames in the same test.
  std::vector<ipc::EncodedSlice> drain() {
    std::vector<ipc::EncodedSlice> out;
    while (auto r = slices.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<ipc::AgentEvent> drain_events() {
    std::vector<ipc::AgentEvent> out;
    while (auto r = event_channel->try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST(Output, AFrameGoesOutWholeWithItsRecordOnTheLastSlice) {
  OutputFixture f;
  f.stage.slices_per_frame = 3;
  // Each part of this record shows up in the flags expected below: the marking as kLtrMark, the
  // reference as kLtrUse, and its slot 1 as kLtrUseSlot.
  f.stage.ltr_record = {
      .use_ref = 1, .ref_slot = 1, .ref_frame = 90, .marked = true, .marked_slot = 0};
  const std::uint64_t started = f.now;
  ASSERT_EQ(f.encode(100), FrameOutcome::Encoded);
  const auto out = f.drain();
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].frame_id, 100u);
    EXPECT_EQ(out[i].slice_index, i);
    EXPECT_EQ(out[i].slice_count, 3u);
    EXPECT_EQ(out[i].flags, slice_flag::kKey | slice_flag::kProtect);
    // The record travels once per frame, on the final slice.
    EXPECT_EQ(out[i].block.has_value(), i == 2);
  }
  const auto& b = *out[2].block;
  EXPECT_EQ(b.t_capture, 4990 * kOutputMs);
  EXPECT_EQ(b.t_ingest, started);
  EXPECT_EQ(b.bytes_total, 3000u);
  EXPECT_EQ(b.slice_count, 3u);
  EXPECT_EQ(b.dirty_rect_cnt, 2u);
  EXPECT_EQ(b.flags, frame_flag::kPresent | frame_flag::kKey | frame_flag::kLtrMark |
                         frame_flag::kLtrUse | frame_flag::kLtrUseSlot);
  EXPECT_EQ(b.ltr_use_frame_id, 90u);
  EXPECT_EQ(f.stats.frames_issued.load(), 1u);
  EXPECT_EQ(f.stats.frames_queued.load(), 1u);
  EXPECT_EQ(f.stats.bytes_queued.load(), 3000u);
  EXPECT_EQ(f.stats.idr_frames_queued.load(), 1u);
  EXPECT_EQ(f.stats.idr_bytes_queued.load(), 3000u);
  EXPECT_EQ(f.stats.last_queued_ns.load(), f.now);
  EXPECT_EQ(f.window.frames, 1u);
  EXPECT_EQ(f.window.encode_max_ns, 1 * kOutputMs);
  // Captured at 4990 ms, ingested at 5000 ms, and the encode moves the clock by 1 ms: 5001 - 4990
  // = 11 ms.
  EXPECT_EQ(f.stats.capture_to_encoded_max_us.load(), 11'000u);
}

TEST(Output, AFrameThatDoesNotFitIsNotSentAtAll) {
  OutputFixture f;
  // Five of the eight places are taken, so three are free and a frame of four slices must be
  // dropped whole instead of leaving three slices behind.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.slices.try_send(ipc::EncodedSlice{}));
  f.stage.slices_per_frame = 4;
  log_testing::LogCapture log("zv_host::agent=trace");
  ASSERT_EQ(f.encode(7), FrameOutcome::Encoded) << "the number is used all the same";
  EXPECT_EQ(f.slices.size(), 5u);
  EXPECT_EQ(f.stats.skipped_bp.load(), 1u);
  EXPECT_EQ(f.stage.count("count_backpressure_skip"), 1u);
  EXPECT_EQ(f.stats.frames_queued.load(), 0u);
  const auto line = log.find("кадр не отправлен целиком");
  EXPECT_NE(line.find("queued=5"), std::string::npos) << line;
  EXPECT_NE(line.find("cap=8"), std::string::npos) << line;
  // A frame of exactly the free room goes in whole.
  f.stage.slices_per_frame = 3;
  ASSERT_EQ(f.encode(8), FrameOutcome::Encoded);
  EXPECT_EQ(f.slices.size(), 8u);
  EXPECT_EQ(f.stats.frames_queued.load(), 1u);
}

TEST(Output, AuxSlicesAreCountedWithinTheirOwnPicture) {
  SliceList list;
  auto slice = [](bool aux, bool key) {
    return codec::CodedSlice{
        .data = SharedBytes(std::vector<std::uint8_t>(10)), .keyframe = key, .aux = aux};
  };
  list.push(slice(false, true));
  list.push(slice(false, true));
  list.push(slice(true, false));
  // Index and count restart for the auxiliary picture, giving 0 of 2, 1 of 2, then 0 of 1. The
  // record still goes on the last slice of the whole list, here the auxiliary one.
  const auto out = frame_slices(5, list, 3, ipc::FrameBlock{}, {});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].slice_count, 2u);
  EXPECT_EQ(out[1].slice_index, 1u);
  EXPECT_EQ(out[2].slice_count, 1u);
  EXPECT_EQ(out[2].slice_index, 0u);
  EXPECT_EQ(out[2].flags, slice_flag::kAux);
  EXPECT_FALSE(out[0].block);
  EXPECT_FALSE(out[1].block);
  EXPECT_TRUE(out[2].block);
  // The aux bytes count as key-frame bytes only when an aux slice is a key slice.
  EXPECT_EQ(frame_bytes(list, true).key, 20u);
  list.push(slice(true, true));
  // One auxiliary key slice makes both auxiliary slices count: 20 main bytes + 20 auxiliary = 40,
  // not 30.
  EXPECT_EQ(frame_bytes(list, true).key, 40u);
  EXPECT_EQ(frame_bytes(list, false).key, 20u);
}

TEST(Output, ReusedPoolSlotIsRepeatedFromThePreviousInputOrNotNumbered) {
  OutputFixture f;
  // A scripted result serves one encode; the next call with the same number 3 succeeds normally.
  f.stage.scripted.push_back(
      std::unexpected(StageError::stale_slot("слот пула для кадра 17 уже переиспользован")));
  EXPECT_EQ(f.encode(3), FrameOutcome::NumberNotIssued) << "nothing to repeat";
  EXPECT_EQ(f.stats.pool_misses.load(), 1u);
  EXPECT_EQ(f.window.pool_misses, 1u);
  EXPECT_EQ(f.slices.size(), 0u);
  EXPECT_EQ(f.stats.frames_issued.load(), 0u);

  ASSERT_EQ(f.encode(3), FrameOutcome::Encoded);  // the stage now holds an input
  f.drain();
  f.stage.scripted.push_back(
      std::unexpected(StageError::stale_slot("слот пула для кадра 18 уже переиспользован")));
  const std::uint64_t before = f.now;
  ASSERT_EQ(f.encode(4), FrameOutcome::Encoded);
  EXPECT_EQ(f.stats.pool_misses.load(), 2u);
  const auto out = f.drain();
  ASSERT_EQ(out.size(), 1u);
  const auto& b = *out[0].block;
  EXPECT_TRUE(b.flags & frame_flag::kRepeated);
  EXPECT_TRUE(b.flags & frame_flag::kCoalesced);
  // The frame event lists two dirty rectangles, but a repeat shows the earlier picture, so none
  // are reported.
  EXPECT_EQ(b.dirty_rect_cnt, 0u);
  EXPECT_EQ(b.t_capture, b.t_ingest);
  EXPECT_EQ(b.t_capture, before + 1 * kOutputMs) << "the time of the repeat";
}

TEST(Output, EmptyOutputIsASkipWhenDeclaredElseALostFrame) {
  OutputFixture f;
  f.stage.slices_per_frame = 0;
  f.stage.declare_skips = true;
  EXPECT_EQ(f.encode(1), FrameOutcome::NumberNotIssued);
  EXPECT_EQ(f.stats.skipped_bp.load(), 1u);
  f.stage.declare_skips = false;
  log_testing::LogCapture log("zv_host::agent=warn");
  // Nine losses, numbers 2 to 10, give four log lines: the warning appears when the total reaches
  // a power of two, so the ninth adds none.
  for (std::uint32_t id = 2; id < 11; ++id) EXPECT_EQ(f.encode(id), FrameOutcome::Lost);
  EXPECT_EQ(f.stats.frames_lost_empty.load(), 9u);
  const auto lines = log.lines();
  std::vector<std::string> totals;
  for (const auto& l : lines)
    if (l.find("пустой выход стадии") != std::string::npos)
      totals.push_back(l.substr(l.find("total=")));
  EXPECT_EQ(totals, (std::vector<std::string>{"total=1", "total=2", "total=4", "total=8"}));
}

TEST(Output, FrameOfASessionThatEndedDuringTheEncodeIsNotQueued) {
  OutputFixture f;
  // The stage calls this hook while encoding, so the session ends after the frame was accepted but
  // before its slices are queued.
  f.stage.advance_clock = [&](std::uint64_t d) {
    f.now += d;
    f.streaming = false;
  };
  EXPECT_EQ(f.encode(9), FrameOutcome::Encoded);
  EXPECT_EQ(f.slices.size(), 0u);
  // The number counts as issued, yet the drop is not booked as backpressure.
  EXPECT_EQ(f.stats.frames_issued.load(), 1u);
  EXPECT_EQ(f.stats.skipped_bp.load(), 0u);
}

TEST(Output, EncodeErrorsSkipTheFrameOrStopThePipeline) {
  struct Case {
    StageError error;
    bool skip;
  };
  const Case cases[] = {
      {StageError::encoder("сбой", proto::Severity::Recoverable), true},
      {StageError::encoder("сбой", proto::Severity::SessionFatal), false},
      {StageError::bad_frame("кадр"), true},
      {StageError::unavailable("нет"), false},
      {StageError::from_capture(capture::CaptureError::access_lost("AcquireNextFrame", 1, "x")),
       true},
      {StageError::from_capture(capture::CaptureError::thread_gone()), false},
  };
  // A skipped frame leaves one warning and no event. A stop returns the error text and sends the
  // same text in a single CaptureLost event.
  for (const auto& c : cases) {
    OutputFixture f;
    log_testing::LogCapture log("zv_host::agent=warn");
    f.stage.scripted.push_back(std::unexpected(c.error));
    const auto r = f.encode(1);
    const auto events = f.drain_events();
    if (c.skip) {
      EXPECT_EQ(r, FrameOutcome::Lost) << c.error.message();
      EXPECT_EQ(log.count("кадр пропущен"), 1u);
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_FALSE(r) << c.error.message();
      EXPECT_EQ(r.error(), c.error.message());
      EXPECT_EQ(log.count("медиа-конвейер остановлен"), 1u);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(std::get<ipc::agent_event::CaptureLost>(events[0]).reason, c.error.message());
    }
    EXPECT_EQ(f.window.frames, 1u) << "the attempt is counted also after an error";
  }
}

TEST(Output, LtrStagesRecoverFromAFrameTheChannelHadNoRoomFor) {
  // With room for one slice, a frame of two can never fit.
  OutputFixture f(1);
  f.stage.ltr_slots = 2;
  f.stage.pair = true;
  f.stage.slices_per_frame = 2;
  ASSERT_EQ(f.encode(44), FrameOutcome::Encoded);
  // The stage hears which frame was lost, and a paired stage is also asked for an auxiliary key
  // frame.
  EXPECT_EQ(f.stage.count("ltr_on_loss(44)"), 1u);
  EXPECT_EQ(f.stage.count("request_aux_idr"), 1u);
}

TEST(Output, LtrCountersGrowWithTheStagesRecord) {
  OutputFixture f;
  f.stage.stats.idr_no_acked_total = 2;
  f.stage.stats.idr_poc_gap_total = 1;
  ASSERT_EQ(f.encode(1), FrameOutcome::Encoded);
  EXPECT_EQ(f.stats.idr_no_slots.load(), 2u);
  EXPECT_EQ(f.stats.idr_gap.load(), 1u);
  EXPECT_EQ(f.stats.idr_total.load(), 3u);
  // The stage's total falls from 2 to 1, so no difference can be taken; the 1 is added whole, 2 +
  // 1 = 3. The unchanged gap total adds nothing, so the overall count goes from 3 to 4.
  f.stage.stats.idr_no_acked_total = 1;  // the stage was recreated: the value counts whole
  ASSERT_EQ(f.encode(2), FrameOutcome::Encoded);
  EXPECT_EQ(f.stats.idr_no_slots.load(), 3u);
  EXPECT_EQ(f.stats.idr_total.load(), 4u);
  // The snapshot keeps the stage's latest raw value, unlike the accumulated counters above.
  EXPECT_EQ(f.stats.ltr_snapshot().idr_no_acked_total, 1u);
}

}  // namespace
}  // namespace zv::host::agent
