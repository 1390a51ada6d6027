/*
 * Applies agent commands one at a time to a fake stage and checks the calls the stage records, the
 * counters and flags changed through the CommandContext, and the returned CommandFlow or error. A
 * refused frame rate or bitrate is logged and the loop goes on, whereas a refused chroma mode or
 * aux pause comes back as an error. Key frame requests meet in idr_pending, and the stage's
 * verdict decides whether apply_agent_command has to ask the stage for the key frame itself.
 */
#include "agent/commands.hpp"

#include <gtest/gtest.h>

#include "fake_stage.hpp"
#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

namespace cmd = proto::agent_cmd;
using testing::FakeStage;

struct Fixture {
  FakeStage stage;
  AgentEncodeStats stats;
  LoopControl control;
  std::uint32_t fps = 60;
  std::atomic<bool> streaming{false};
  bool idr_pending = false;
  // Refers to the members above, so it stays last: they must exist first, and the tests read the
  // results from them. The two empty entries are the display request senders, and the clock stands
  // still at 777.
  CommandContext ctx{stage, stats,     control,
                     fps,   streaming, idr_pending,
                     {},    {},        [] { return std::uint64_t{777}; }};
  CommandResult apply(const proto::AgentCommand& c) { return apply_agent_command(c, ctx); }
};

TEST(Commands, FrameRateOfZeroIsOne) {
  Fixture f;
  log_testing::LogCapture log("zv_host::agent=info");
  EXPECT_EQ(f.apply(cmd::SetFps{0}), CommandFlow::Continue);
  // The raised rate of 1 is what both the loop and the stage get.
  EXPECT_EQ(f.fps, 1u);
  EXPECT_EQ(f.stage.calls, std::vector<std::string>{"set_fps(1)"});
  EXPECT_EQ(log.count("video.fps применён живьём"), 1u);
  // A refusal keeps the new rate all the same.
  f.stage.fps_answer = std::unexpected(StageError::encoder("нет", proto::Severity::Recoverable));
  EXPECT_EQ(f.apply(cmd::SetFps{30}), CommandFlow::Continue);
  EXPECT_EQ(f.fps, 30u);
  EXPECT_EQ(log.count("fps не применён к энкодеру"), 1u);
}

TEST(Commands, BitrateGoesToTheStageAndToTheRateGuardUnclamped) {
  Fixture f;
  f.stage.bitrate_answer =
      std::unexpected(StageError::encoder("битрейт 0", proto::Severity::Recoverable));
  log_testing::LogCapture log("zv_host::agent=warn");
  EXPECT_EQ(f.apply(cmd::SetBitrate{0}), CommandFlow::Continue);
  // The zero is stored for the loop even though the stage refused it.
  EXPECT_EQ(f.control.pending_bitrate, 0u);
  EXPECT_EQ(f.stage.calls, std::vector<std::string>{"set_bitrate(0)"});
  EXPECT_NE(log.find("битрейт не применён").find("bps=0"), std::string::npos);
}

TEST(Commands, StreamingStartResetsTheSessionOnceAndStopClearsThePause) {
  Fixture f;
  f.apply(cmd::SetStreaming{true});
  // The repeat has no effect: the session state is reset only on the change from not streaming to
  // streaming.
  f.apply(cmd::SetStreaming{true});
  EXPECT_EQ(f.stage.count("reset_session_state"), 1u);
  EXPECT_TRUE(f.control.streaming_started);
  EXPECT_TRUE(f.streaming.load());
  f.apply(cmd::SetVideoPaused{true});
  EXPECT_TRUE(f.control.video_paused);
  // Stopping also lifts the pause, so a later session does not start paused.
  f.apply(cmd::SetStreaming{false});
  EXPECT_FALSE(f.control.video_paused);
  EXPECT_FALSE(f.streaming.load());
}

TEST(Commands, GatesAndOneShotFlags) {
  Fixture f;
  f.control.self_gate_on = true;
  f.apply(cmd::Gate{true, proto::MonoNs{500}});
  // The closing time is kept in two places because the opening gate empties service_gate but must
  // leave last_service_gate alone.
  EXPECT_EQ(f.control.service_gate, 500u);
  EXPECT_EQ(f.control.last_service_gate, 500u);
  EXPECT_FALSE(f.control.self_gate_on) << "a closing gate replaces the self-gate";
  f.apply(cmd::Gate{false, proto::MonoNs{900}});
  EXPECT_FALSE(f.control.service_gate);
  EXPECT_EQ(f.control.last_service_gate, 500u) << "an opening gate keeps the last closing time";
  f.apply(cmd::SkipFrame{});
  EXPECT_TRUE(f.control.skip_next);
  EXPECT_EQ(f.apply(cmd::Stop{}), CommandFlow::Stop);
  EXPECT_EQ(f.apply(cmd::Wake{}), CommandFlow::Continue);
  // These commands act on LoopControl or on the returned flow alone.
  EXPECT_TRUE(f.stage.calls.empty());
}

TEST(Commands, KeyFrameRequestsAndRoundTrips) {
  Fixture f;
  f.apply(cmd::RequestIdr{});
  EXPECT_TRUE(f.idr_pending);
  EXPECT_EQ(f.stats.idr_total.load(), 1u);
  // The stage gets the value times 1000, so 2500 becomes 2500000, followed by the time from the
  // context clock, 777.
  f.apply(cmd::SetRtt{2500});
  f.apply(cmd::SetSessionLtr{true});
  f.apply(cmd::LtrAck{proto::LtrSlot{1}, proto::FrameId{40}});
  f.apply(cmd::LtrInvalidate{proto::LtrSlot{0}, proto::FrameId{8}});
  EXPECT_EQ(f.stage.calls, (std::vector<std::string>{"request_idr", "set_rtt(2500000)",
                                                     "note_rtt_time(777)", "reset_ltr(true)",
                                                     "ltr_on_ack(1,40)", "ltr_invalidate(0,8)"}));
}

TEST(Commands, StagesWithoutLongTermReferencesAnswerRecoveriesWithAPlainIdr) {
  Fixture f;  // the fake answers no verdict
  // Without a verdict the handler has to force the key frame itself, hence the one request_idr
  // call, and it counts the recovery as refused.
  f.apply(cmd::Recover{proto::FrameId{90}, proto::FrameId{88}, 1});
  EXPECT_EQ(f.stats.idr_refused.load(), 1u);
  EXPECT_EQ(f.stats.idr_total.load(), 1u);
  EXPECT_EQ(f.stage.count("request_idr"), 1u);
  EXPECT_TRUE(f.idr_pending);
  // Cleared by hand so that the next check sees only what ResumeVideo sets.
  f.idr_pending = false;
  f.apply(cmd::ResumeVideo{});
  EXPECT_EQ(f.stats.idr_refused.load(), 1u) << "a resume is no refusal";
  EXPECT_EQ(f.stats.idr_total.load(), 2u);
  EXPECT_EQ(f.stage.count("request_idr"), 2u);
  EXPECT_TRUE(f.idr_pending);
}

TEST(Commands, VerdictsBecomeCountersAndKeyFrameRequests) {
  struct Case {
    std::optional<LtrVerdict> verdict;
    proto::AgentCommand command;
    // A key frame verdict raises the total and one cause: NeedIdr counts as no_slots after Recover
    // but as refused after FrameRefused, and NeedIdrGap counts as gap.
    std::uint64_t no_slots, refused, gap, total;
    // Also true for the Recover verdict, which raises none of the counters.
    bool idr_pending;
    // Zero in all rows: once the stage gives a verdict, the handler sends no request of its own.
    std::size_t request_idr;
  };
  const Case cases[] = {
      {LtrVerdict::Recover, cmd::Recover{proto::FrameId{5}, proto::FrameId{4}, 1}, 0, 0, 0, 0, true,
       0},
      {LtrVerdict::Duplicate, cmd::Recover{proto::FrameId{5}, proto::FrameId{4}, 1}, 0, 0, 0, 0,
       false, 0},
      {LtrVerdict::Absorbed, cmd::FrameRefused{proto::FrameId{5}}, 0, 0, 0, 0, false, 0},
      {LtrVerdict::NeedIdr, cmd::Recover{proto::FrameId{5}, proto::FrameId{4}, 1}, 1, 0, 0, 1, true,
       0},
      {LtrVerdict::NeedIdr, cmd::FrameRefused{proto::FrameId{5}}, 0, 1, 0, 1, true, 0},
      {LtrVerdict::NeedIdrGap, cmd::Recover{proto::FrameId{5}, proto::FrameId{4}, 1}, 0, 0, 1, 1,
       true, 0},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so the counters start from zero.
    Fixture f;
    f.stage.verdict = c.verdict;
    f.apply(c.command);
    const auto what = verdict_text(c.verdict);
    EXPECT_EQ(f.stats.idr_no_slots.load(), c.no_slots) << what;
    EXPECT_EQ(f.stats.idr_refused.load(), c.refused) << what;
    EXPECT_EQ(f.stats.idr_gap.load(), c.gap) << what;
    EXPECT_EQ(f.stats.idr_total.load(), c.total) << what;
    EXPECT_EQ(f.idr_pending, c.idr_pending) << what;
    EXPECT_EQ(f.stage.count("request_idr"), c.request_idr) << what << ": the stage forced it";
  }
}

TEST(Commands, FeedbackAfterSilenceLogsItsLengthAndAsksAPairForAnAuxKeyFrame) {
  Fixture f;
  f.stage.pair = true;
  f.stage.verdict = LtrVerdict::Recover;
  log_testing::LogCapture log("zv_host::agent=info");
  // The silence is given in microseconds: 2'500'000 is logged as 2500 ms and reaches the stage as
  // 2500000000 ns.
  f.apply(cmd::FeedbackReturned{2'500'000});
  const auto line = log.find("обратная связь вернулась после обрыва");
  EXPECT_NE(line.find("silent_ms=2500"), std::string::npos) << line;
  EXPECT_NE(line.find("action=Some(Recover)"), std::string::npos) << line;
  EXPECT_EQ(f.stage.count("ltr_feedback(2500000000)"), 1u);
  EXPECT_EQ(f.stage.count("request_aux_idr"), 1u);
  f.stage.verdict = LtrVerdict::Duplicate;
  f.apply(cmd::FeedbackReturned{1});
  EXPECT_EQ(f.stage.count("request_aux_idr"), 1u) << "nothing to repair";
}

TEST(Commands, RefusedFrameOnAPairAlsoAsksForAnAuxKeyFrame) {
  Fixture f;
  f.stage.pair = true;
  f.apply(cmd::FrameRefused{proto::FrameId{31}});
  // Comparing the full list fixes the order too: the stage hears of the loss first and, having
  // given no verdict, then gets the plain request and the one for the aux stream.
  EXPECT_EQ(f.stage.calls,
            (std::vector<std::string>{"ltr_on_loss(31)", "request_idr", "request_aux_idr"}));
  Fixture single;
  single.apply(cmd::FrameRefused{proto::FrameId{31}});
  EXPECT_EQ(single.stage.count("request_aux_idr"), 0u);
}

TEST(Commands, DisplayRequestsWithoutTheirThreadAreLoggedAndDropped) {
  Fixture f;
  log_testing::LogCapture log("zv_host::agent=warn");
  // Neither sender is set yet, so each request is dropped with a warning that carries its id.
  f.apply(cmd::StreamResolution{{.id = 41, .width = 1280, .height = 720}});
  f.apply(cmd::SwitchDisplay{{.id = 42, .display_id = 1}});
  EXPECT_NE(log.find("resolution: поток смены режима недоступен").find("request_id=41"),
            std::string::npos);
  EXPECT_NE(log.find("display: поток смены режима недоступен").find("request_id=42"),
            std::string::npos);
  std::vector<std::uint32_t> sent;
  f.ctx.send_resolution = [&](const proto::ResolutionRequest& r) {
    sent.push_back(r.id);
    return true;
  };
  f.ctx.send_display_switch = [](const proto::SwitchRequest&) { return false; };  // thread gone
  f.apply(cmd::StreamResolution{{.id = 43}});
  f.apply(cmd::SwitchDisplay{{.id = 44}});
  EXPECT_EQ(sent, std::vector<std::uint32_t>{43});
  // Two requests without a sender plus the one whose sender returned false; request 43 was
  // delivered and adds no warning.
  EXPECT_EQ(log.count("поток смены режима недоступен"), 3u);
}

TEST(Commands, SessionChromaAndCodec) {
  {
    Fixture f;  // configured for 4:2:0
    log_testing::LogCapture log("zv_host::agent=warn");
    // A rebuilt encoder needs its parameter sets sent again, which is why recreated turns into
    // resend_params.
    f.stage.config_answer = ConfigChange{.recreated = true};
    EXPECT_EQ(f.apply(cmd::SetSessionAvc444{true}), CommandFlow::Continue);
    EXPECT_EQ(f.stage.calls, std::vector<std::string>{"set_session_yuv420"});
    EXPECT_NE(log.find("AVC444 запрошен, но конфигурация агента его не просит")
                  .find("backend=\"openh264\""),
              std::string::npos);
    EXPECT_TRUE(f.control.resend_params);
  }
  {
    Fixture f;
    f.stage.avc444 = true;
    // Unlike a refused frame rate, this error is passed to the caller, and nothing is marked for
    // resending.
    f.stage.config_answer = std::unexpected(StageError::unavailable("AVC444 не поддержан"));
    const auto r = f.apply(cmd::SetSessionAvc444{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StageError::Kind::Unavailable);
    EXPECT_FALSE(f.control.resend_params);
  }
  {
    Fixture f;
    f.apply(cmd::SetSessionCodec{proto::VideoCodec::Hevc});
    EXPECT_EQ(f.stage.calls, std::vector<std::string>{"set_session_codec(1)"});
    EXPECT_FALSE(f.control.resend_params) << "not rebuilt";
  }
  {
    Fixture f;
    // The fake reports a change for both commands, so the direction decides: only the resume sets
    // idr_pending.
    f.stage.aux_answer = AuxPauseChange{.changed = true};
    f.apply(cmd::SetAuxPaused{true});
    EXPECT_FALSE(f.idr_pending) << "pausing needs no key frame";
    f.apply(cmd::SetAuxPaused{false});
    EXPECT_TRUE(f.idr_pending);
    f.stage.aux_answer = std::unexpected(StageError::encoder("x", proto::Severity::SessionFatal));
    EXPECT_FALSE(f.apply(cmd::SetAuxPaused{true}));
  }
}

}  // namespace
}  // namespace zv::host::agent
