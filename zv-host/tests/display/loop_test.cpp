// The display-mode thread's turns: coalesced requests, switches with resolution requests in
// one turn, the capture check, and the thread itself ending and restoring.
#include "display_switch/thread.hpp"

#include "display_fakes.hpp"

namespace zv::host::display {
namespace {

using testing::entry;
using testing::FakeClock;
using testing::kMs;
using testing::kSec;
using testing::lm;
using testing::LogCapture;
using testing::MemoryDisplayService;
using testing::ms;
using testing::RecordingSink;
using testing::ScriptedDisplays;

struct LoopRig {
  FakeClock clock;
  std::shared_ptr<ScriptedDisplays> api = std::make_shared<ScriptedDisplays>();
  std::shared_ptr<MemoryJournalStore> store = std::make_shared<MemoryJournalStore>();
  std::shared_ptr<MemoryDisplayService> service = std::make_shared<MemoryDisplayService>();
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<CaptureProgress> progress = std::make_shared<CaptureProgress>(0);
  FirstFrameMark mark;
  std::unique_ptr<DisplayModeLoop> loop;

  LoopRig() {
    const std::vector<ListedMode> modes = {lm(1920, 1080, 60), lm(1600, 900, 60), lm(1280, 720, 60),
                                           lm(1024, 768, 60)};
    api->displays["DP-1"] = {ms(1920, 1080, 60), false, modes};
    api->displays["DP-2"] = {ms(1920, 1080, 60), false, modes};
    service->table = {entry("DP-1", 0, 0, 0, 1), entry("DP-2", 1920, 0, 1, 2)};
    service->current = 0;
    DisplayModeSettings s;
    s.worker = WorkerSettings{api, store, {}, 60};
    s.service = service;
    s.clock = clock.clock();
    s.first_frame = &mark;
    loop = std::make_unique<DisplayModeLoop>(std::move(s), events, progress, nullptr);
    loop->start();
    events->clear();
  }
};

ResolutionRequest res(std::uint32_t id, std::uint32_t mode, std::uint32_t w = 0,
                      std::uint32_t h = 0) {
  return ResolutionRequest{id, mode, w, h, 0};
}

TEST(DisplayModeLoop, BurstOfResolutionRequestsCarriesOutOnlyTheNewest) {
  LoopRig rig;
  ASSERT_TRUE(rig.loop->handle({res(1, 1, 1600, 900), res(2, 1, 1280, 720), res(3, 1, 1024, 768)}));
  const auto results = rig.events->of<ResolutionResult>();
  ASSERT_EQ(results.size(), 3u);
  // The older ones answered at once with the mode in force before the turn.
  EXPECT_EQ(results[0], (ResolutionResult{1, 0, 1920, 1080, 60000, 4, "superseded"}));
  EXPECT_EQ(results[1], (ResolutionResult{2, 0, 1920, 1080, 60000, 4, "superseded"}));
  EXPECT_EQ(results[2], (ResolutionResult{3, 1, 1024, 768, 60000, 0, ""}));
  EXPECT_EQ(rig.api->sets.size(), 1u);
  EXPECT_TRUE(rig.loop->capture_check().armed());
  EXPECT_EQ(rig.loop->follower().resolution_target(),
            std::optional<ResolutionRequest>(res(3, 1, 1024, 768)));
}

TEST(DisplayModeLoop, TwoSwitchesInOneTurn) {
  LoopRig rig;
  ASSERT_TRUE(rig.loop->handle({SwitchRequest{10, 2}, SwitchRequest{11, 1}}));
  const auto outs = rig.events->of<SwitchOutcome>();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0], (SwitchOutcome{"superseded", 10, 1, 3}));
  EXPECT_EQ(outs[1], (SwitchOutcome{"unchanged", 11, 1, 0}));
}

TEST(DisplayModeLoop, SwitchAndResolutionInOneTurn) {
  LogCapture logs;
  LoopRig rig;
  ASSERT_TRUE(rig.loop->handle({res(1, 1, 1280, 720)}));
  ASSERT_EQ(rig.api->displays["DP-1"].current, ms(1280, 720, 60));
  rig.events->clear();
  rig.api->target = "DP-2";

  // The switch goes first and does not re-apply the old target: the new request follows.
  ASSERT_TRUE(rig.loop->handle({res(2, 1, 1600, 900), SwitchRequest{20, 2}}));
  ASSERT_EQ(rig.events->events.size(), 2u);
  EXPECT_EQ(std::get<SwitchOutcome>(rig.events->events[0]), (SwitchOutcome{"", 20, 2, 0}));
  EXPECT_EQ(std::get<ResolutionResult>(rig.events->events[1]),
            (ResolutionResult{2, 1, 1600, 900, 60000, 0, ""}));
  // DP-1 was given back its mode when capture left it; only DP-2 is changed now.
  EXPECT_EQ(rig.api->displays["DP-1"].current, ms(1920, 1080, 60));
  EXPECT_EQ(rig.api->displays["DP-2"].current, ms(1600, 900, 60));
  EXPECT_EQ(logs.count("display: цель разрешения сеанса — на новый дисплей"), 0u);

  // A switch on its own re-applies the session's target on the display capture moves to.
  rig.events->clear();
  rig.api->target = "DP-1";
  ASSERT_TRUE(rig.loop->handle({SwitchRequest{21, 1}}));
  EXPECT_EQ(rig.api->displays["DP-2"].current, ms(1920, 1080, 60));
  EXPECT_EQ(rig.api->displays["DP-1"].current, ms(1600, 900, 60));
  EXPECT_EQ(logs.count("display: цель разрешения сеанса — на новый дисплей"), 1u);
  EXPECT_TRUE(rig.loop->capture_check().armed());
}

TEST(DisplayModeLoop, HostModeClearsTheTargetAndDisarmsTheCheck) {
  LoopRig rig;
  ASSERT_TRUE(rig.loop->handle({res(1, 1, 1280, 720)}));
  ASSERT_TRUE(rig.loop->capture_check().armed());
  ASSERT_TRUE(rig.loop->handle({res(2, 0)}));
  EXPECT_FALSE(rig.loop->capture_check().armed());
  EXPECT_FALSE(rig.loop->follower().resolution_target());
  EXPECT_EQ(rig.api->displays["DP-1"].current, ms(1920, 1080, 60));
  // Nothing follows: no restore after the deadline.
  rig.clock.advance(20 * kSec);
  rig.events->clear();
  ASSERT_TRUE(rig.loop->check());
  EXPECT_TRUE(rig.events->events.empty());
}

TEST(DisplayModeLoop, SilentCaptureAfterAChangeIsRolledBack) {
  LoopRig rig;
  ASSERT_TRUE(rig.loop->handle({res(1, 1, 1280, 720)}));
  rig.events->clear();
  for (int i = 0; i < 49; ++i) {
    rig.clock.advance(200 * kMs);
    ASSERT_TRUE(rig.loop->check());
  }
  EXPECT_TRUE(rig.events->of<ResolutionResult>().empty());
  rig.clock.advance(200 * kMs);
  ASSERT_TRUE(rig.loop->check());
  const auto r = rig.events->of<ResolutionResult>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].request_id, kOwnRequestId);
  EXPECT_EQ(r[0].result, 3u);
  EXPECT_EQ(r[0].detail, "no frames");
  EXPECT_EQ(rig.api->displays["DP-1"].current, ms(1920, 1080, 60));
  EXPECT_FALSE(rig.loop->follower().resolution_target());
}

TEST(DisplayModeLoop, ClosedEventQueueEndsTheTurns) {
  LoopRig rig;
  rig.events->closed = true;
  EXPECT_FALSE(rig.loop->handle({res(1, 1, 1280, 720)}));
  EXPECT_FALSE(rig.loop->handle({SwitchRequest{1, 2}}));
  // Superseded answers that find the queue closed are dropped; the turn goes on to the newest
  // request, whose result cannot be sent either.
  LoopRig other;
  other.events->closed = true;
  EXPECT_FALSE(other.loop->handle({res(1, 1, 1280, 720), res(2, 1, 1280, 720)}));
}

TEST(DisplayModeLoop, TicksPollTheTableAtMostEveryTwoSeconds) {
  LoopRig rig;
  auto e = std::make_shared<int>(0);
  DisplayTable table([e](bool full) -> std::expected<std::vector<HostDisplay>, std::string> {
    if (full) ++*e;
    HostDisplay d;
    d.key = d.gdi = "DP-1";
    d.dxgi = 0;
    return std::vector<HostDisplay>{d};
  });
  DisplayModeSettings s;
  s.worker = WorkerSettings{rig.api, rig.store, {}, 60};
  s.table_poll = true;
  s.table = &table;
  s.clock = rig.clock.clock();
  s.first_frame = &rig.mark;
  auto events = std::make_shared<RecordingSink>();
  DisplayModeLoop loop(std::move(s), events, rig.progress, nullptr);
  loop.start();
  ASSERT_EQ(events->of<proto::DisplayList>().size(), 1u);  // the full poll at the start
  EXPECT_EQ(events->of<proto::DisplayList>()[0].displays[0].captured, true);
  rig.clock.advance(1500 * kMs);
  ASSERT_TRUE(loop.tick());
  EXPECT_EQ(rig.api->ticks, 1u);
  EXPECT_EQ(*e, 1);
  rig.clock.advance(500 * kMs);
  ASSERT_TRUE(loop.tick());  // due: a light poll that finds nothing changed
  EXPECT_EQ(*e, 1);
  EXPECT_EQ(events->of<proto::DisplayList>().size(), 1u);
}

TEST(DisplayModeThread, EndsWhenTheResolutionSenderGoesAndRestores) {
  auto api = std::make_shared<ScriptedDisplays>();
  api->displays["DP-1"] = {ms(1920, 1080, 60), false, {lm(1920, 1080, 60), lm(1280, 720, 60)}};
  auto store = std::make_shared<MemoryJournalStore>();
  auto ch = std::make_shared<zv::Channel<DisplayEvent>>(64);
  DisplayModeSettings s;
  s.worker = WorkerSettings{api, store, {}, 60};
  auto thread = spawn_display_mode_thread(std::move(s), std::make_shared<ChannelEventSink>(ch),
                                          std::make_shared<CaptureProgress>(0), nullptr);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->post_resolution(res(1, 1, 1280, 720)));
  auto r = ch->recv(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ResolutionResult>(*r).result, 0u);

  // Without the switch sender the thread goes on.
  thread->close_switch();
  EXPECT_FALSE(thread->post_switch(SwitchRequest{1, 1}));
  ASSERT_TRUE(thread->post_resolution(res(2, 1, 1920, 1080)));
  r = ch->recv(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ResolutionResult>(*r).request_id, 2u);
  ASSERT_TRUE(thread->post_resolution(res(3, 1, 1280, 720)));
  r = ch->recv(std::chrono::seconds(10));
  ASSERT_TRUE(r);

  // Dropping the resolution sender ends it with the originals put back.
  thread->close_resolution();
  thread->join();
  EXPECT_EQ(api->displays["DP-1"].current, ms(1920, 1080, 60));
  std::lock_guard lock(store->state()->mu);
  EXPECT_FALSE(store->state()->journal);
}

TEST(DisplayModeThread, StopEndsTheWaitAtOnce) {
  auto api = std::make_shared<ScriptedDisplays>();
  api->displays["DP-1"] = {ms(1920, 1080, 60), false, {lm(1920, 1080, 60), lm(1280, 720, 60)}};
  auto store = std::make_shared<MemoryJournalStore>();
  auto ch = std::make_shared<zv::Channel<DisplayEvent>>(64);
  DisplayModeSettings s;
  s.worker = WorkerSettings{api, store, {}, 60};
  auto thread = spawn_display_mode_thread(std::move(s), std::make_shared<ChannelEventSink>(ch),
                                          std::make_shared<CaptureProgress>(0), nullptr);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->post_resolution(res(1, 1, 1280, 720)));
  ASSERT_TRUE(ch->recv(std::chrono::seconds(10)));
  thread->request_stop();
  thread->join();
  EXPECT_EQ(api->displays["DP-1"].current, ms(1920, 1080, 60));
  EXPECT_FALSE(thread->post_resolution(res(2, 1, 1280, 720)));
}

}  // namespace
}  // namespace zv::host::display
