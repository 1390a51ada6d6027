// The keyframe windows' deadlines on explicit times, the auxiliary IDR request, the
// reaction to feedback that returns after an outage, SetRtt's pace and the parked command.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/keyframes.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

constexpr MonoNs kT0 = 100 * kSec;

proto::CcFeedbackReport report_with_rtt(std::chrono::microseconds rtt) {
  proto::CcFeedbackReport r;
  r.rtt = rtt;
  return r;
}

TEST(KeyframeWindows, RequestsWithinTheWindowBecomeOneIdrAtItsEnd) {
  MediaRig rig;
  auto media = rig.media();
  rig.session.idr_main.with([](IdrWindow& w) { w.last_idr_ns = kT0; });
  for (int i = 0; i < 10; ++i) {
    rig.session.idr_main.with(
        [&](IdrWindow& w) { idr_window_admit(w, kT0 + i * 10 * kMs, false); });
  }
  LogCapture logs;
  tick_idr_windows(media, kT0 + 499 * kMs);
  EXPECT_TRUE(rig.agent.sent.empty());
  tick_idr_windows(media, kT0 + 500 * kMs);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"RequestIdr"});
  EXPECT_EQ(logs.matching({"отложенный IDR передан энкодеру", "collapsed=10"}).size(), 1u);
  EXPECT_FALSE(rig.session.idr_main.get().pending());
  tick_idr_windows(media, kT0 + 600 * kMs);
  EXPECT_TRUE(rig.agent.sent.empty());
}

TEST(KeyframeWindows, BlockedQueueRetriesEvery20msAndWarnsEvery2s) {
  MediaRig rig;
  auto media = rig.media();
  rig.pacing.backlog_limit = 1000;
  rig.pacing.backlog = 5000;
  for (auto* w : {&rig.session.idr_main, &rig.session.idr_aux}) {
    w->with([](IdrWindow& w) { idr_window_admit(w, kT0, true); });
  }
  LogCapture logs("warn");
  MonoNs now = kT0;
  for (; now <= kT0 + 4500 * kMs; now += 20 * kMs) {
    tick_idr_windows(media, now);
    EXPECT_EQ(rig.session.idr_main.get().deadline_ns, now + 20 * kMs);
    EXPECT_EQ(rig.session.idr_aux.get().deadline_ns, now + 20 * kMs);
  }
  // 2 s and 4 s of waiting; the auxiliary window never warns.
  const auto warns = logs.matching({"отложенный IDR ждёт дольше 2 с"});
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("waited_ms=2000"), std::string::npos);
  EXPECT_NE(warns[1].find("waited_ms=4000"), std::string::npos);
  EXPECT_TRUE(rig.agent.sent.empty());

  rig.pacing.backlog = 0;
  tick_idr_windows(media, now);
  EXPECT_EQ(rig.agent.take(), (std::vector<std::string>{"RequestIdr", "RequestAuxIdr"}));
}

TEST(KeyframeWindows, AuxiliaryRequestPassesOrWaitsForItsOwnWindow) {
  MediaRig rig;
  auto media = rig.media();
  LogCapture logs;
  request_aux_idr(media, kT0, false, 41);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"RequestAuxIdr"});
  request_aux_idr(media, kT0 + 100 * kMs, false, 42);
  request_aux_idr(media, kT0 + 200 * kMs, false, 43);
  EXPECT_TRUE(rig.agent.sent.empty());
  EXPECT_EQ(logs.matching({"IdrRequest aux отложен", "last_good=43"}).size(), 1u);
  EXPECT_EQ(rig.aux_chain_losses, 3u);
  // The main window is not touched.
  EXPECT_FALSE(rig.session.idr_main.get().last_idr_ns.has_value());
  tick_idr_windows(media, kT0 + 500 * kMs);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"RequestAuxIdr"});
  EXPECT_EQ(logs.matching({"отложенный IDR aux передан", "collapsed=2"}).size(), 1u);

  // While the auxiliary stream is paused the request is no chain loss but still served.
  rig.video.aux_paused = true;
  request_aux_idr(media, kT0 + 2 * kSec, false, 44);
  EXPECT_EQ(rig.aux_chain_losses, 3u);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"RequestAuxIdr"});
}

TEST(OutageRecovery, LongTermReferencesRecoverShortOutagesWithoutAnIdr) {
  MediaRig rig;
  auto media = rig.media();
  rig.pacing.state.with([](auto& p) { p.ltr = true; });
  LogCapture logs;
  on_feedback_returned(media, kT0, report_with_rtt(std::chrono::milliseconds(20)), 3,
                       {true, kT0 - 2500 * kMs, 40});
  EXPECT_EQ(rig.agent.take(),
            (std::vector<std::string>{"SetRtt(20000)", "FeedbackReturned { silent_us: 2500000 }"}));
  EXPECT_EQ(logs.matching({"точка входа без запроса клиента", "silent_ms=2500", "outage_lost=40",
                           "entry=false"})
                .size(),
            1u);
  EXPECT_FALSE(rig.pacing.state.get().parked.has_value());
  EXPECT_FALSE(rig.pacing.state.get().outage.has_value());
}

TEST(OutageRecovery, EntryPointWithoutLtrOrAfterThreeSecondsAndNoSecondOne) {
  struct Row {
    bool ltr;
    MonoNs outage_ns;
  };
  for (const auto& r : {Row{false, 2500 * kMs}, Row{true, 3000 * kMs}}) {
    SCOPED_TRACE(r.ltr);
    MediaRig rig;
    auto media = rig.media();
    rig.pacing.state.with([&](auto& p) { p.ltr = r.ltr; });
    LogCapture logs;
    const auto rtt = report_with_rtt(std::chrono::milliseconds(50));
    on_feedback_returned(media, kT0, rtt, 3, {true, kT0 - r.outage_ns, 40});
    EXPECT_EQ(rig.agent.take(), (std::vector<std::string>{"SetRtt(50000)", "RequestIdr"}));
    EXPECT_EQ(logs.matching({"IDR после обрыва — передаю энкодеру"}).size(), 1u);

    // Feedback that returns again within RTT + 30 ms of that IDR finds it.
    on_feedback_returned(media, kT0 + 60 * kMs, rtt, 2, {true, kT0 - r.outage_ns, 5});
    EXPECT_TRUE(rig.agent.sent.empty());
    EXPECT_EQ(logs.matching({"второго нет", "recent=true", "deferred=0"}).size(), 1u);
  }
}

TEST(OutageRecovery, ReturnRecordLivesFor300msAndNeedsLostPackets) {
  MediaRig rig;
  auto media = rig.media();
  const auto rtt = report_with_rtt(std::chrono::milliseconds(10));
  // Feedback came back without losses: the record stays for the reports that follow.
  on_feedback_returned(media, kT0, rtt, 0, {true, kT0 - kSec, 0});
  EXPECT_TRUE(rig.pacing.state.get().outage.has_value());
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"SetRtt(10000)"});
  // A loss report 301 ms later finds no record.
  on_feedback_returned(media, kT0 + 301 * kMs, rtt, 4, {});
  EXPECT_FALSE(rig.pacing.state.get().outage.has_value());
  EXPECT_TRUE(rig.agent.sent.empty());

  // One within 300 ms takes the record and asks for the entry point (LTR off).
  on_feedback_returned(media, kT0 + 2 * kSec, rtt, 0, {true, kT0 + kSec, 0});
  rig.agent.take();
  on_feedback_returned(media, kT0 + 2 * kSec + 300 * kMs, rtt, 4, {});
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"RequestIdr"});
}

TEST(OutageRecovery, EntryPointWaitsForTheWindowOrAPendingBatch) {
  MediaRig rig;
  auto media = rig.media();
  const auto rtt = report_with_rtt(std::chrono::milliseconds(10));
  rig.session.idr_main.with([](IdrWindow& w) { w.last_idr_ns = kT0 - 200 * kMs; });
  LogCapture logs;
  on_feedback_returned(media, kT0, rtt, 1, {true, kT0 - kSec, 1});
  EXPECT_EQ(logs.matching({"IDR после обрыва отложен до конца окна"}).size(), 1u);
  EXPECT_EQ(rig.session.idr_main.get().deadline_ns, kT0 + 300 * kMs);
  on_feedback_returned(media, kT0 + 200 * kMs, rtt, 1, {true, kT0, 1});
  EXPECT_EQ(logs.matching({"второго нет", "recent=false", "deferred=1"}).size(), 1u);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"SetRtt(10000)"});
}

TEST(SetRttPace, UnchangedAfter500msChangedAfter100ms) {
  PacingShared pacing;
  RecordingAgent agent;
  struct Step {
    MonoNs at_ms;
    std::uint64_t rtt_us;
    bool sent;
  };
  const Step steps[] = {
      {0, 20'000, true},    {99, 30'000, false},  {100, 30'000, true},
      {300, 30'000, false}, {599, 30'000, false}, {600, 30'000, true},
      {650, 1, false},      {700, 1, true},       {800, 5'000'000'000, true},  // saturates
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(maybe_send_set_rtt(pacing, agent, s.rtt_us, kT0 + s.at_ms * kMs), s.sent);
  }
  EXPECT_EQ(agent.sent.back(), "SetRtt(4294967295)");
  // A refused SetRtt is not recorded, so the next one is not held back by it.
  agent.full = true;
  EXPECT_FALSE(maybe_send_set_rtt(pacing, agent, 7, kT0 + 2 * kSec));
  agent.full = false;
  EXPECT_TRUE(maybe_send_set_rtt(pacing, agent, 7, kT0 + 2 * kSec + kMs));
}

TEST(ParkedCommand, WaitsForTheQueueAndSurvivesARefusal) {
  MediaRig rig;
  auto media = rig.media();
  rig.pacing.state.with(
      [](auto& p) { p.parked = proto::AgentCommand{proto::agent_cmd::FeedbackReturned{5}}; });
  rig.pacing.backlog_limit = 10;
  rig.pacing.backlog = 11;
  flush_parked_agent_command(media);
  EXPECT_TRUE(rig.agent.sent.empty());
  rig.pacing.backlog = 10;
  rig.agent.full = true;
  flush_parked_agent_command(media);
  EXPECT_TRUE(rig.pacing.state.get().parked.has_value());
  rig.agent.full = false;
  flush_parked_agent_command(media);
  EXPECT_EQ(rig.agent.take(), std::vector<std::string>{"FeedbackReturned { silent_us: 5 }"});
  EXPECT_FALSE(rig.pacing.state.get().parked.has_value());
}

}  // namespace
}  // namespace zv::host::service::control
