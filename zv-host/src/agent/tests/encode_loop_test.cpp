/*
 * Runs the encode loop against a scripted clock and a fake stage and checks what is encoded, when,
 * and what leaves through the slice and event channels. A test first adjusts settings and the
 * stage, then schedules commands, frames and capture events at millisecond offsets and starts the
 * loop, which returns the reason it ended. Some scheduled entry has to end it, such as closing the
 * capture channel, and that time also decides how many keep-alives and window reports fit in. The
 * recorded calls, slices, events and log lines are read after the run.
 */
#include "agent/encode_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "loop_harness.hpp"
#include "zv/capture/backlog.hpp"

namespace zv::host::agent {
namespace {

namespace cmd = proto::agent_cmd;
using testing::Harness;
using testing::kMs;

// Copies out the events of type E in the order they were sent, so that a test can count and index
// them.
template <typename E>
std::vector<E> of_kind(const std::vector<ipc::AgentEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

TEST(EncodeLoop, ClosingTheCaptureChannelEndsTheLoopAfterTheStartAnnouncement) {
  Harness h;
  h.in.settings.first_frame_id = 500;
  // No frame is scheduled, so everything checked below comes from the start of the loop; the
  // header already names 500, the number the first frame would get.
  h.close_captures(10);
  EXPECT_EQ(h.run(), "канал захвата закрыт");
  EXPECT_EQ(h.stage->calls.front(), "request_idr") << "the first frame is a key frame";
  const auto events = h.events();
  const auto headers = of_kind<ipc::agent_event::SequenceHeader>(events);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].frame_id, 500u);
  EXPECT_EQ(headers[0].width, 1280u);
  EXPECT_TRUE(headers[0].not_nvenc);
  EXPECT_EQ(headers[0].parameter_sets, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67}));
  const auto status = of_kind<ipc::agent_event::EncoderStatus>(events);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].backend, "openh264");
}

TEST(EncodeLoop, CommandsArrivingTogetherApplyInOrderAndStopLeavesTheRestQueued) {
  Harness h;
  h.at(5, [&] {
    for (proto::AgentCommand c :
         {proto::AgentCommand{cmd::SetFps{30}}, proto::AgentCommand{cmd::SetBitrate{5'000'000}},
          proto::AgentCommand{cmd::RequestIdr{}}, proto::AgentCommand{cmd::Stop{}},
          proto::AgentCommand{cmd::SetBitrate{1}}, proto::AgentCommand{cmd::SetFps{5}}})
      ASSERT_TRUE(h.in.commands->try_send(std::move(c)));
  });
  EXPECT_EQ(h.run(), "");
  // Leaves out the first two recorded calls, which belong to the start of the loop, so that only
  // the effects of the commands are compared.
  std::vector<std::string> after_start(h.stage->calls.begin() + 2, h.stage->calls.end());
  EXPECT_EQ(after_start,
            (std::vector<std::string>{"set_fps(30)", "set_bitrate(5000000)", "request_idr"}));
  // Of six commands three are applied and Stop itself is consumed, which leaves two.
  EXPECT_EQ(h.in.commands->size(), 2u) << "the commands behind Stop stay unapplied";
}

TEST(EncodeLoop, ClosedCommandChannelEndsTheLoopOnlyWhileNoSessionStreams) {
  {
    Harness h;
    // No close of the capture channel is scheduled here, so this alone can end the run; the reason
    // is empty, as after Stop.
    h.at(30, [&] { h.in.commands->close(); });
    EXPECT_EQ(h.run(), "");
  }
  {
    Harness h;
    h.command(0, cmd::SetStreaming{true});
    h.at(30, [&] { h.in.commands->close(); });
    // Ends the run 470 ms later. The reason shows that this close, and not the one at 30 ms,
    // stopped the loop.
    h.close_captures(500);
    EXPECT_EQ(h.run(), "канал захвата закрыт") << "while streaming it goes unnoticed";
  }
}

TEST(EncodeLoop, AStaticDesktopGetsKeepAlivesAtTheFastThenTheIdleRate) {
  // The fast period works out to the divisor times the frame interval plus 0.5 ms: 2 times 16.667
  // plus 0.5 is 33.833 ms.
  Harness h;  // 60 fps, divisor 2, burst 1.5 s, idle 250 ms, refine 4096 bytes
  h.command(0, cmd::SetStreaming{true});
  h.frame(10);
  h.close_captures(3000);
  EXPECT_EQ(h.run(), "канал захвата закрыт");
  // The opening parenthesis is part of the text searched for, so encode_again( calls are not taken
  // for frames.
  const auto frames = h.encode_times("encode(");
  ASSERT_EQ(frames.size(), 1u);
  auto ka = h.encode_times("encode_again(");
  // The one before the frame found nothing to repeat.
  ASSERT_FALSE(ka.empty());
  EXPECT_LT(ka.front(), frames[0]);
  ka.erase(ka.begin());
  ASSERT_GT(ka.size(), 10u);
  // 33.833 ms apart for 1.5 s after the frame, then every 250 ms.
  std::vector<double> gaps;
  double prev = frames[0];
  for (double t : ka) {
    gaps.push_back(t - prev);
    prev = t;
  }
  std::size_t fast = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    // Gaps inside the burst are checked here, gaps that start after it in the branch below. The
    // one that spans the end of the burst, from 1488.7 ms to the first idle keep-alive, fits
    // neither branch.
    if (ka[i] - frames[0] <= 1500.0 + 34) {
      EXPECT_NEAR(gaps[i], 33.833, 0.001) << "keep-alive " << i;
      ++fast;
    } else if (i > 0 && ka[i - 1] - frames[0] > 1500.0) {
      EXPECT_NEAR(gaps[i], 250.0, 0.001) << "keep-alive " << i;
    }
  }
  // 44 times 33.833 is 1488.7 ms, still inside the burst, while a 45th at 1522.5 ms would be past
  // it.
  EXPECT_EQ(fast, 44u);  // within 1500 ms: 1500 / 33.833
  // The 44 fast ones and about six idle ones in the remaining 1.5 s make about 50.
  EXPECT_LT(ka.size(), 60u) << "not 60 encodes a second";
  // Keep-alives go out: one slice each, numbered after the frame.
  const auto out = h.slices();
  ASSERT_EQ(out.size(), 1 + ka.size());
  // Counting from 0 without a gap also shows that the early repeat, which found no picture, used
  // up no frame number.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].frame_id, i);
  EXPECT_EQ(h.in.stats->keepalives_queued.load(), ka.size());
}

TEST(EncodeLoop, KeepAliveThatStillRefinesKeepsTheFastRate) {
  Harness h;
  h.stage->slice_bytes = 5000;  // above the 4096-byte refine threshold
  h.command(0, cmd::SetStreaming{true});
  h.frame(10);
  h.close_captures(2500);
  h.run();
  const auto ka = h.encode_times("encode_again(");
  // 70 periods take 2368 ms of the 2490 ms after the frame. Falling back to 250 ms when the burst
  // ends would give only about 48 keep-alives.
  ASSERT_GE(ka.size(), 70u) << "2.5 s at 33.833 ms";
  EXPECT_NEAR(ka.back() - ka[ka.size() - 2], 33.833, 0.001);
}

TEST(EncodeLoop, EarlyFramesAreHeldAndSentInsteadOfTheNextKeepAlive) {
  Harness h;
  h.in.settings.fps = 30;  // interval 33.33 ms, keep-alive period 67.17 ms
  h.command(0, cmd::SetStreaming{true});
  h.frame(10, 1);
  h.frame(20, 2);  // 10 ms after the first: more than half an interval early
  h.close_captures(200);
  log_testing::LogCapture log("zv_host::agent=info");
  h.run();
  const auto frames = h.encode_times("encode(");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NEAR(frames[1] - frames[0], 67.167, 0.01) << "the held frame replaces the keep-alive";
  // Counted as dropped when it was held back, although it is sent later.
  EXPECT_EQ(h.in.stats->dropped_fps.load(), 1u);
  ASSERT_TRUE(h.stage->last_frame);
  // Sequence 2 shows that the newer picture was encoded and frame 1 was not repeated.
  EXPECT_EQ(h.stage->last_frame->sequence, 2u);
}

TEST(EncodeLoop, AFrameWithoutRoomInTheSliceChannelIsNotSentAtAll) {
  Harness h(8);
  h.drain = false;
  // The channel holds 8 slices and nothing drains it, so these 5 leave 3 places, one too few for
  // the 4 slices of the frame.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.in.slices->try_send(ipc::EncodedSlice{}));
  h.stage->slices_per_frame = 4;
  h.command(0, cmd::SetStreaming{true});
  h.frame(10);
  h.close_captures(20);
  h.run();
  // Still 5: the room is checked for the frame as a whole, so the 3 free places are not filled
  // with part of it.
  EXPECT_EQ(h.in.slices->size(), 5u);
  EXPECT_EQ(h.in.stats->skipped_bp.load(), 1u);
  EXPECT_EQ(h.stage->count("count_backpressure_skip"), 1u);
}

TEST(EncodeLoop, WithoutASessionFramesAreEncodedOncePerSecondAndTheLastIsSentFirstOnStart) {
  Harness h;
  // Sequence numbers run from 0 to 11. The idle encodes take 0 and 10, and 11, captured at 1100
  // ms, stays held until the session starts.
  for (std::uint64_t t = 0; t <= 1100; t += 100) h.frame(t, static_cast<std::uint32_t>(t / 100));
  h.command(1150, cmd::SetStreaming{true});
  // 30 ms after the session starts, short of the 33.833 ms keep-alive period, so no repeat adds a
  // second slice.
  h.close_captures(1180);
  log_testing::LogCapture log("zv_host::agent=info");
  h.run();
  const auto frames = h.encode_times("encode(");
  // Two idle encodes (0 ms and 1000 ms), then the held frame once streaming starts.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NEAR(frames[0], 0, 1e-9);
  EXPECT_NEAR(frames[1], 1000, 1e-9);
  EXPECT_GE(frames[2], 1150);
  EXPECT_EQ(h.stage->last_frame->sequence, 11u) << "the frame captured last during the wait";
  const auto out = h.slices();
  ASSERT_EQ(out.size(), 1u) << "idle encodes are never sent";
  ASSERT_TRUE(out[0].block);
  EXPECT_EQ(out[0].block->t_capture, h.start() + static_cast<std::uint64_t>(frames[2] * kMs))
      << "restamped to when it was sent";
  EXPECT_EQ(out[0].frame_id, 2u) << "idle encodes used numbers 0 and 1";
  EXPECT_EQ(log.count("поток энкода ждёт сессию: кадры не кодируются"), 1u);
  EXPECT_EQ(log.count("поток энкода проснулся: сессия активна"), 1u);
}

TEST(EncodeLoop, PointerMoveWithMoreEventsQueuedDoesNotKeepAliveInBetween) {
  Harness h;
  h.command(0, cmd::SetStreaming{true});
  h.frame(10);
  // Much later (a keep-alive is due), a pointer move and a frame queued together.
  h.at(300, [&] {
    (void)h.in.captures->try_send(
        capture::CaptureEvent{capture::PointerPositionEvent{5, 6, h.clock->t, true}});
    (void)h.in.captures->try_send(capture::CaptureEvent{capture::FrameEvent{
        .backing = capture::TextureBacking::opaque(9), .capture_ns = h.clock->t, .sequence = 9}});
  });
  h.close_captures(310);
  h.run();
  const auto& enc = h.stage->encodes;
  // Finds the first encode from the moment both events were queued. If the loop checked for a due
  // keep-alive between the two events, this would be an encode_again( call with the old picture.
  auto it = std::find_if(enc.begin(), enc.end(),
                         [&](const auto& e) { return e.at_ns >= h.start() + 300 * kMs; });
  ASSERT_NE(it, enc.end());
  EXPECT_EQ(it->call.rfind("encode(", 0), 0u) << "the frame first: " << it->call;
  EXPECT_EQ(h.in.pointer->figures().updates, 1u);
}

TEST(EncodeLoop, DisplayModeChangeResizesTheEncoderAndAnnouncesTheMode) {
  Harness h;
  h.command(0, cmd::SetStreaming{true});
  h.event(10, capture::CaptureEvent{capture::OutputChangedEvent{
                  {.width = 1920, .height = 1080, .refresh_mhz = 59940}}});
  h.close_captures(20);
  h.run();
  EXPECT_EQ(h.stage->count("set_resolution(1920x1080)"), 1u);
  const auto events = h.events();
  const auto modes = of_kind<ipc::agent_event::DisplayModeChanged>(events);
  ASSERT_EQ(modes.size(), 1u);
  // 59940 mHz becomes 59: the fraction is cut off, not rounded.
  EXPECT_EQ(modes[0].refresh_hz, 59u);
  const auto headers = of_kind<ipc::agent_event::SequenceHeader>(events);
  // One header comes from the start of the loop, the second from the resize.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].width, 1920u);
  const std::uint64_t word = h.in.display_mode_word->load();
  // The width takes 30 bits of the shared word, starting at bit 32.
  EXPECT_EQ((word >> 32) & ((1u << 30) - 1), 1920u);
  // The key frame asked for goes out at once as a keep-alive.
  EXPECT_GE(h.stage->count("encode_again("), 1u);
}

TEST(EncodeLoop, FailedResizeEndsTheLoopWithItsText) {
  Harness h;
  h.stage->resolution_answer =
      std::unexpected(StageError::encoder("размер не принят", proto::Severity::SessionFatal));
  // The failed resize itself has to end this run, as no close of the capture channel is scheduled.
  h.event(10, capture::CaptureEvent{capture::OutputChangedEvent{{.width = 8, .height = 8}}});
  const std::string reason = h.run();
  EXPECT_NE(reason.find("размер не принят"), std::string::npos) << reason;
  // The mode is announced only after the encoder has accepted it, so a refused size produces no
  // event.
  EXPECT_TRUE(of_kind<ipc::agent_event::DisplayModeChanged>(h.events()).empty());
}

TEST(EncodeLoop, CaptureLossWhileStreamingIsReportedAtOnceAndAsksForAKeyFrame) {
  Harness h;
  h.command(0, cmd::SetStreaming{true});
  h.event(10, capture::CaptureEvent{capture::LostEvent{
                  capture::LossKind::DeviceLost,
                  "устройство пропало capture_loss_id=77 capture_loss_streaming=true"}});
  h.close_captures(20);
  h.run();
  const auto lost = of_kind<ipc::agent_event::CaptureLost>(h.events());
  ASSERT_EQ(lost.size(), 1u);
  // The reason begins directly with the kind of loss. A loss that waits for its recovery record
  // would start with capture_loss_pending instead.
  EXPECT_EQ(lost[0].reason.rfind("GPU-устройство потеряно: устройство пропало", 0), 0u);
  EXPECT_EQ(h.in.stats->idr_total.load(), 1u);
  // The upper 32 bits read 1 after this one loss.
  EXPECT_EQ(h.in.stats->capture_event_word.load() >> 32, 1u);
}

TEST(EncodeLoop, WindowRecordsEveryTwoSecondsCarryTheCounters) {
  Harness h;
  auto counters = std::make_shared<capture::CaptureStats>();
  // Set before the loop starts, so these 7 frames are part of the starting value and the window
  // reports a growth of 0.
  counters->frames = 7;
  h.in.capture_stats = counters;
  h.command(0, cmd::SetStreaming{true});
  // Ten frames, from 10 ms to 910 ms, which the record must show as frames=10.
  for (std::uint64_t t = 10; t < 1000; t += 100) h.frame(t);
  // Past the end of the first two-second window and well before the second, so exactly one record
  // is written.
  h.close_captures(2100);
  log_testing::LogCapture log("zv_host::agent=info");
  h.run();
  ASSERT_EQ(log.count("поток энкода: окно 2 с"), 1u);
  const auto line = log.find("поток энкода: окно 2 с");
  for (const char* f : {"streaming=true", "frames=10", "keepalive=", "skipped_bp=0",
                        "held_sent=", "encode_avg_us=1000", "encode_max_us=1000",
                        "wait_max_us=", "stall_count=0", "total_pool_misses=0", "cursor_moved=0"})
    EXPECT_NE(line.find(f), std::string::npos) << f << " in " << line;
  EXPECT_EQ(log.count("поток энкода: разбивка по стадиям, среднее за окно"), 1u);
  EXPECT_EQ(log.count("поток захвата: окно 2 с"), 1u);
  EXPECT_NE(log.find("поток захвата").find("capture_frame=0"), std::string::npos)
      << "no growth since the start";
}

TEST(EncodeLoop, SkipFrameLeavesOneCaptureOutAndHoldsIt) {
  Harness h;
  h.command(0, cmd::SetStreaming{true});
  h.command(5, cmd::SkipFrame{});
  h.frame(10, 1);
  h.close_captures(200);
  h.run();
  // A skipped frame shares this counter with frames that find no room in the slice channel.
  EXPECT_EQ(h.in.stats->skipped_bp.load(), 1u);
  // The held frame goes out at the next keep-alive time instead.
  const auto frames = h.encode_times("encode(");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(h.stage->last_frame->sequence, 1u);
}

TEST(EncodeLoop, ACaptureTheGateHeldIsEncodedWhenTheGateOpensBeforeTheNextCapture) {
  // 30 fps: captures 33 ms apart, a keep-alive period of 67.17 ms. The service closes its
  // gate by repeating the close every 8 ms and opens it with one open; a close also stops
  // holding 16 ms after its stamp.
  struct Case {
    const char* what;
    std::vector<std::uint64_t> closes;  // ms
    std::optional<std::uint64_t> open;  // ms
    std::vector<double> frames;         // ms of the frame encodes
    std::uint32_t last_sequence;        // of the last frame encoded
    // Follows the held frames that get encoded, not the captures that were held: it is 1 even in
    // the last row, where the captures at 43, 76 and 109 ms all fall into the closed time and only
    // the newest goes out.
    std::uint32_t held_gate;
  };
  // In the third row the close stamped 40 ms holds until 56, so the capture from 43 goes out then.
  // The next one, at 76, comes 20 ms later, more than half of the 33.33 ms interval, and so is not
  // held back as early. In the fourth row the capture from 76 replaces the one from 43 and goes
  // out when the gate opens at 80.
  const Case cases[] = {
      {"the gate stays open: every capture at its time", {}, {}, {10, 43, 76, 109}, 4, 0},
      {"the gate opens 7 ms after the capture it held", {40}, 50, {10, 50, 76, 109}, 4, 1},
      {"the close lapses 16 ms after its stamp", {40}, {}, {10, 56, 76, 109}, 4, 1},
      {"the next capture comes first and takes the held one's place",
       {40, 48, 56, 64, 72},
       80,
       {10, 80, 109},
       4,
       1},
      {"two captures while closed: only the newest is encoded, once",
       {40, 48, 56, 64, 72, 80, 88, 96, 104},
       112,
       {10, 112},
       4,
       1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.in.settings.fps = 30;
    h.command(0, cmd::SetStreaming{true});
    // Each close carries its own time as its stamp, so the repeats every 8 ms renew the 16 ms
    // before they run out.
    for (const std::uint64_t ms : c.closes)
      h.command(ms, cmd::Gate{true, proto::MonoNs{h.start() + ms * kMs}});
    if (c.open) h.command(*c.open, cmd::Gate{false, proto::MonoNs{h.start() + *c.open * kMs}});
    std::uint32_t seq = 1;
    for (const std::uint64_t ms : {10, 43, 76, 109}) h.frame(ms, seq++);
    // Runs past two seconds so that the window record with held_gate is written.
    h.close_captures(2100);
    log_testing::LogCapture log("zv_host::agent=info");
    h.run();
    const auto frames = h.encode_times("encode(");
    // The number of encodes has to match as well, which rules out a held frame being sent a second
    // time.
    ASSERT_EQ(frames.size(), c.frames.size()) << c.what;
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_NEAR(frames[i], c.frames[i], 1.01) << c.what << ", frame " << i;
    ASSERT_TRUE(h.stage->last_frame) << c.what;
    EXPECT_EQ(h.stage->last_frame->sequence, c.last_sequence) << c.what;
    const auto line = log.find("поток энкода: окно 2 с");
    // The space after the number keeps held_gate=1 from matching held_gate=10.
    EXPECT_NE(line.find("held_gate=" + std::to_string(c.held_gate) + " "), std::string::npos)
        << c.what << ": " << line;
  }
}

TEST(EncodeLoop, SessionStartOpensAWarmUpWindowWhoseFramesRepeatTheLastInput) {
  Harness h;
  // Here 300 is the window in ms, 40 the start delay in ms and 6000 the skip threshold in
  // microseconds. With the session starting at 100 ms, warm-up frames fall between 140 and 400 ms,
  // and an encode of 8 ms stays above the threshold.
  h.in.settings.warm =
      WarmSettings::from_config("activity", 300, 40, 6000, false, RepeatMode::Duplicate);
  h.stage->encode_ns = 8 * kMs;  // slower than the skip threshold: the whole window runs
  h.frame(0);                    // idle: encoded once, held
  h.command(100, cmd::SetStreaming{true});
  h.close_captures(600);
  log_testing::LogCapture log("zv_host::agent=info");
  h.run();
  const auto warm = h.encode_times("encode_again_mode(");
  ASSERT_GE(warm.size(), 3u);
  EXPECT_GE(warm.front(), 140.0) << "after the start delay";
  EXPECT_LT(warm.back(), 400.0) << "within the window";
  for (const auto& e : h.stage->encodes) {
    if (e.call.rfind("encode_again_mode(", 0) == 0) {
      // The last argument of the recorded call is the repeat mode, 1 for Duplicate.
      EXPECT_NE(e.call.find(",1)"), std::string::npos) << "the duplicate path";
    }
  }
  EXPECT_EQ(h.in.stats->warm_frames.load(), warm.size());
  EXPECT_EQ(h.in.stats->warm_trig_session.load(), 1u);
  EXPECT_EQ(log.count("прогрев GPU: окно открыто"), 1u);
}

TEST(EncodeLoop, AFastFirstWarmUpFrameSkipsTheRestOfTheWindow) {
  Harness h;
  h.in.settings.warm =
      WarmSettings::from_config("activity", 300, 40, 6000, false, RepeatMode::Full);
  // 1 ms is below the threshold of 6000 microseconds, so the window ends after its first frame
  // although the run goes on well beyond it.
  h.stage->encode_ns = 1 * kMs;
  h.frame(0);
  h.command(100, cmd::SetStreaming{true});
  h.close_captures(600);
  h.run();
  EXPECT_EQ(h.encode_times("encode_again_mode(").size(), 1u);
}

// A capture thread on the loop's clock: a frame every interval, pushed into the real backlog
// in front of the capture channel and offered to the channel then and every millisecond, the
// way the capture thread does. Captures that fall inside a slow encode come as the encode
// moves the clock on.
struct CaptureModel {
  Harness& h;
  capture::CaptureBacklog backlog{2};
  capture::ChannelCaptureSender sender;
  std::map<std::uint32_t, std::uint64_t> captured_at;  // sequence → capture time
  // Replaces the way the stage lets encode time pass: instead of jumping ahead, an encode runs the
  // scripted entries that fall inside it. The hook keeps a pointer to this object, so the model
  // must outlive the run.
  explicit CaptureModel(Harness& harness) : h(harness), sender(*harness.in.captures) {
    h.stage->advance_clock = [this](std::uint64_t d) {
      // Worked out before the loop, because running the entries moves the clock.
      const std::uint64_t end = h.clock->t + d;
      while (!h.clock->script.empty() && h.clock->script.begin()->first <= end) {
        // Taken out of the script before it is run, so that no entry runs twice.
        auto node = h.clock->script.extract(h.clock->script.begin());
        // An entry that is already overdue must not turn the clock back.
        h.clock->t = std::max(h.clock->t, node.key());
        node.mapped()();
      }
      // Brings the clock to the full length of the encode even if the last entry came earlier.
      h.clock->t = end;
    };
  }
  void frames(std::uint64_t from_ms, std::uint64_t to_ms, double interval_ms) {
    std::uint32_t seq = 0;
    // Counted in fractions of a millisecond so that an interval of 16.667 ms does not drift: from
    // 10 ms on, the captures come at 10, 26.667 and 43.333.
    for (double at = double(from_ms); at < double(to_ms); at += interval_ms) {
      const std::uint64_t t = h.start() + static_cast<std::uint64_t>(at * double(kMs));
      const std::uint32_t s = ++seq;
      h.clock->script.emplace(t, [this, s] {
        // Read when the entry runs, so it equals the capture_ns of the frame pushed below.
        captured_at[s] = h.clock->t;
        backlog.push(capture::CaptureEvent{
            capture::FrameEvent{.backing = capture::TextureBacking::opaque(3 + s),
                                .capture_ns = h.clock->t,
                                .sequence = s}});
        (void)backlog.flush(sender);
      });
    }
    // Goes on for 50 ms after the captures end, so that a frame left in the backlog by a full
    // channel is still offered once there is room.
    for (std::uint64_t ms = from_ms; ms < to_ms + 50; ++ms)
      h.at(ms, [this] { (void)backlog.flush(sender); });
  }
};

TEST(EncodeLoop, FramesCapturedDuringASlowEncodeGiveWayToTheNewest) {
  // 60 fps captures and an encode of 40 ms: two or three captures come during each encode.
  // Each encode takes the newest capture the channel holds (one newer may still wait in the
  // capture's backlog while the channel was full), so a frame is at most an encode and two
  // intervals old when its encode starts; encoding the queue in turn, each frame waited for
  // the four before it (about 100 ms).
  Harness h;
  h.stage->encode_ns = 40 * kMs;
  CaptureModel capture(h);
  h.command(0, cmd::SetStreaming{true});
  capture.frames(10, 1010, 1000.0 / 60);
  h.close_captures(2100);  // after the first window report
  log_testing::LogCapture log("zv_host::agent=info");
  h.run();
  const auto& encoded = h.stage->frames_encoded;
  // Encodes of 40 ms back to back fit about 25 times into the 1000 ms of captures.
  ASSERT_GE(encoded.size(), 20u);
  std::uint32_t prev = 0;
  for (const auto& [seq, at] : encoded) {
    // One encode of 40 ms and two intervals of 16.667 ms make 73.3 ms, rounded up to 74.
    EXPECT_LE(at - capture.captured_at.at(seq), 74 * kMs) << "frame " << seq;
    EXPECT_GT(seq, prev) << "newer frames only";
    prev = seq;
  }
  // About 60 frames are captured in all.
  EXPECT_GE(encoded.back().first, 55u) << "the last encode takes one of the last captures";
  const auto line = log.find("поток энкода: окно 2 с");
  // The window record must not show a zero here, as frames were passed over for newer ones.
  EXPECT_EQ(line.find("superseded=0 "), std::string::npos) << line;
}

TEST(EncodeLoop, ADisplayChangeQueuedBehindAFrameIsHandledAfterIt) {
  // While the newest frame is looked for, a display change stops the search: the frame taken
  // so far is encoded, then the change is handled, and the frame behind the change after it.
  Harness h;
  // Frame 1 keeps the encoder busy from 10 to 40 ms, so the frame and the display change queued at
  // 20 ms wait in the channel together.
  h.stage->encode_ns = 30 * kMs;
  h.command(0, cmd::SetStreaming{true});
  h.frame(10, 1);
  h.at(20, [&] {
    (void)h.in.captures->try_send(capture::CaptureEvent{capture::FrameEvent{
        .backing = capture::TextureBacking::opaque(5), .capture_ns = h.clock->t, .sequence = 2}});
    (void)h.in.captures->try_send(capture::CaptureEvent{
        capture::OutputChangedEvent{{.width = 1920, .height = 1080, .refresh_mhz = 60000}}});
  });
  h.close_captures(300);
  h.run();
  // Keeps only frame encodes and resizes, whose order matters here, and leaves keep-alives out.
  std::vector<std::string> order;
  for (const auto& c : h.stage->calls)
    if (c.rfind("encode(", 0) == 0 || c.rfind("set_resolution", 0) == 0) order.push_back(c);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0].rfind("encode(", 0), 0u);
  EXPECT_EQ(order[1].rfind("encode(", 0), 0u) << "the frame queued before the change";
  EXPECT_EQ(order[2], "set_resolution(1920x1080)");
}

TEST(EncodeLoop, StopFromTheThreadsStopTokenEndsTheLoop) {
  Harness h;
  std::stop_source stop;
  // No command and no channel close is scheduled, so the stop token alone ends the loop, with the
  // same empty reason as a Stop command.
  h.at(50, [&] { stop.request_stop(); });
  EXPECT_EQ(encode_thread_main(h.in, stop.get_token()), "");
}

}  // namespace
}  // namespace zv::host::agent
