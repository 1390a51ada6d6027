// Capture following a display: requests, output changes, the fallback when the display goes
// and the return to the start display, over displays in memory and a scripted clock.
#include "display_switch/follower.hpp"

#include <future>
#include <thread>

#include "display_fakes.hpp"
#include "display_mode/current_output.hpp"

namespace zv::host::display {
namespace {

using testing::entry;
using testing::FakeClock;
using testing::kMs;
using testing::kSec;
using testing::LogCapture;
using testing::MemoryDisplayService;
using testing::RecordingSink;

struct FollowerRig {
  FakeClock clock;
  std::shared_ptr<MemoryDisplayService> service = std::make_shared<MemoryDisplayService>();
  std::shared_ptr<DisplaySnapshot> snap = std::make_shared<DisplaySnapshot>();
  FirstFrameMark mark;
  RecordingSink events;
  std::unique_ptr<DisplayFollower> follower;

  // Three displays: 1 at the origin (captured at the start), 2 to its right, 3 without output.
  FollowerRig() {
    service->table = {entry("DP-1", 0, 0, 0, 1), entry("DP-2", 1920, 0, 1, 2),
                      entry("VIRT", 3840, 0, std::nullopt, 3)};
    service->current = 0;
    follower = std::make_unique<DisplayFollower>(service, snap, clock.clock(), mark);
    follower->start(events);
  }
  std::optional<SwitchOutcome> check(bool light = true) {
    return follower->follow_output_change(events, light);
  }
};

SwitchOutcome outcome(std::string detail, std::uint32_t id, std::uint32_t display,
                      std::uint32_t result) {
  return SwitchOutcome{std::move(detail), id, display, result};
}

TEST(DisplayFollower, StartsOnTheCapturedDisplayAndPublishesTheSnapshot) {
  FollowerRig rig;
  EXPECT_EQ(rig.follower->start_name(), std::optional<std::string>("DP-1"));
  EXPECT_EQ(rig.follower->current_name(), std::optional<std::string>("DP-1"));
  const auto c = rig.snap->read();
  EXPECT_EQ(c.captured, std::optional<std::uint8_t>(1));
  ASSERT_EQ(c.displays.size(), 3u);
  EXPECT_EQ(c.displays[2], (DisplayLayoutEntry{3840, 0, 1920, 1080, 60000, 3}));
  const std::uint64_t changes = rig.snap->changes();
  rig.follower->publish_display_snapshot();
  EXPECT_EQ(rig.snap->changes(), changes);  // the same content is not stored again
}

TEST(DisplayFollower, SwitchRequests) {
  LogCapture logs;
  FollowerRig rig;
  EXPECT_EQ(rig.follower->handle_switch_display(1, 1, rig.events), outcome("unchanged", 1, 1, 0));
  EXPECT_TRUE(rig.service->switches.empty());
  EXPECT_EQ(rig.follower->handle_switch_display(2, 9, rig.events), outcome("not found", 2, 1, 5));
  EXPECT_EQ(logs.count("display: номера нет в таблице"), 1u);
  EXPECT_EQ(rig.follower->handle_switch_display(3, 3, rig.events),
            outcome("not an output", 3, 1, 2));

  // Another display: capture moves, the first-frame mark is set, the follower no longer
  // follows the start display.
  EXPECT_EQ(rig.follower->handle_switch_display(4, 2, rig.events), outcome("", 4, 2, 0));
  EXPECT_EQ(rig.service->switches, (std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(rig.follower->follow_start());
  EXPECT_EQ(rig.follower->current_name(), std::optional<std::string>("DP-2"));
  EXPECT_EQ(rig.snap->read().captured, std::optional<std::uint8_t>(2));
  EXPECT_EQ(logs.count("display: захват переведён"), 1u);

  // Display 0 (the session ended): back to the start display, following it again.
  EXPECT_EQ(rig.follower->handle_switch_display(5, 0, rig.events), outcome("", 5, 1, 0));
  EXPECT_TRUE(rig.follower->follow_start());
  // The start display by its number keeps following it.
  rig.follower->handle_switch_display(6, 2, rig.events);
  EXPECT_EQ(rig.follower->handle_switch_display(7, 1, rig.events).result, 0u);
  EXPECT_TRUE(rig.follower->follow_start());

  // A failing move: the previous output stays, the snapshot's counter moves so readers look again.
  rig.service->fail_switch = "timeout";
  const std::uint64_t before = rig.snap->changes();
  EXPECT_EQ(rig.follower->handle_switch_display(8, 2, rig.events), outcome("timeout", 8, 1, 2));
  EXPECT_EQ(rig.service->current, std::optional<std::uint8_t>(0));
  EXPECT_GT(rig.snap->changes(), before);
  EXPECT_EQ(logs.count("display: захват не переведён"), 1u);
}

TEST(DisplayFollower, WithoutServiceEverythingIsUnsupported) {
  FakeClock clock;
  RecordingSink events;
  DisplayFollower f(nullptr, nullptr, clock.clock());
  f.start(events);
  EXPECT_EQ(f.handle_switch_display(1, 2, events), outcome("unsupported", 1, 0, 1));
  EXPECT_FALSE(f.follow_output_change(events, false));
  EXPECT_TRUE(events.events.empty());
}

TEST(DisplayFollower, FollowsTheDisplayToANewOutputIndexSilently) {
  FollowerRig rig;
  rig.follower->handle_switch_display(1, 2, rig.events);
  // After a driver restart DP-2 is output 0 and DP-1 output 1.
  rig.service->table[0].dxgi = 1;
  rig.service->table[1].dxgi = 0;
  rig.clock.advance(2 * kSec);
  EXPECT_FALSE(rig.check());
  EXPECT_EQ(rig.service->current, std::optional<std::uint8_t>(0));
  EXPECT_EQ(rig.follower->current_name(), std::optional<std::string>("DP-2"));
}

TEST(DisplayFollower, LightChecksWaitForTheirTime) {
  FollowerRig rig;
  const std::uint32_t polls = rig.service->polls;
  rig.clock.advance(1500 * kMs);
  EXPECT_FALSE(rig.check());
  EXPECT_EQ(rig.service->polls, polls);
  rig.check(false);  // a full check runs whenever asked
  EXPECT_EQ(rig.service->polls, polls + 1);
  rig.clock.advance(1999 * kMs);
  rig.check();
  EXPECT_EQ(rig.service->polls, polls + 1);
  rig.clock.advance(1 * kMs);
  rig.check();
  EXPECT_EQ(rig.service->polls, polls + 2);
}

TEST(DisplayFollower, GoneDisplayFallsBackAfterItSettles) {
  LogCapture logs;
  FollowerRig rig;
  rig.follower->handle_switch_display(1, 2, rig.events);
  rig.service->table.erase(rig.service->table.begin() + 1);  // DP-2 unplugged
  rig.clock.advance(2 * kSec);
  EXPECT_FALSE(rig.check());  // first seen missing
  rig.clock.advance(400 * kMs);
  EXPECT_FALSE(rig.check());  // the settle time shortened the next check
  rig.clock.advance(100 * kMs);
  const auto out = rig.check();
  ASSERT_TRUE(out);
  // Not following the start display: the primary one (at the origin).
  EXPECT_EQ(*out, outcome("display gone", kOwnRequestId, 1, 0));
  EXPECT_EQ(rig.service->current, std::optional<std::uint8_t>(0));
  EXPECT_EQ(logs.count("display: дисплей потока ушёл — захват возвращается на основной"), 1u);
}

TEST(DisplayFollower, StartDisplayComesBackWithBackOff) {
  LogCapture logs;
  FollowerRig rig;
  // The start display goes away while followed: capture falls back to DP-2 (at the origin now).
  auto dp1 = rig.service->table[0];
  rig.service->table = {entry("DP-2", 0, 0, 1, 2)};
  rig.clock.advance(2 * kSec);
  rig.check();
  rig.clock.advance(500 * kMs);
  ASSERT_EQ(rig.check(), outcome("display gone", kOwnRequestId, 2, 0));
  EXPECT_TRUE(rig.follower->follow_start());

  // It comes back; after 0.5 s capture tries to return, and fails four times.
  rig.service->table = {dp1, entry("DP-2", 1920, 0, 1, 2)};
  rig.service->fail_switch = "timeout";
  rig.clock.advance(2 * kSec);
  EXPECT_FALSE(rig.check());
  std::vector<MonoNs> tries;
  for (int i = 0; i < 200 && tries.size() < 6; ++i) {
    rig.clock.advance(100 * kMs);
    const std::size_t before = rig.service->switches.size();
    EXPECT_FALSE(rig.check());
    if (rig.service->switches.size() > before) tries.push_back(*rig.clock.now);
  }
  ASSERT_EQ(tries.size(), 4u);  // then no more
  // Waits between them: 1 s, 2 s, 4 s.
  EXPECT_EQ(tries[1] - tries[0], 1 * kSec);
  EXPECT_EQ(tries[2] - tries[1], 2 * kSec);
  EXPECT_EQ(tries[3] - tries[2], 4 * kSec);
  EXPECT_EQ(logs.count("display: возврат на стартовый дисплей не удался"), 4u);

  // A viewer request resets the count; the next return succeeds, and none follows for 30 s.
  rig.service->fail_switch.reset();
  EXPECT_EQ(rig.follower->handle_switch_display(9, 1, rig.events).result, 0u);
  EXPECT_EQ(rig.follower->current_name(), std::optional<std::string>("DP-1"));
  rig.follower->handle_switch_display(10, 2, rig.events);
  rig.follower->handle_switch_display(11, 0, rig.events);  // follow the start display again
  EXPECT_EQ(rig.follower->current_name(), std::optional<std::string>("DP-1"));
}

TEST(DisplayFollower, ReturnsToTheStartDisplayOnceAndPausesAfterward) {
  FollowerRig rig;
  auto dp1 = rig.service->table[0];
  rig.service->table = {entry("DP-2", 0, 0, 1, 2)};
  rig.clock.advance(2 * kSec);
  rig.check();
  rig.clock.advance(500 * kMs);
  ASSERT_TRUE(rig.check());
  rig.service->table = {dp1, entry("DP-2", 1920, 0, 1, 2)};
  rig.clock.advance(2 * kSec);
  EXPECT_FALSE(rig.check());
  rig.clock.advance(500 * kMs);
  const auto back = rig.check();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, outcome("display back", kOwnRequestId, 1, 0));

  // It goes and comes back again within 30 s: capture falls back but does not return yet.
  rig.service->table = {entry("DP-2", 0, 0, 1, 2)};
  rig.clock.advance(2 * kSec);
  rig.check();
  rig.clock.advance(500 * kMs);
  ASSERT_TRUE(rig.check());
  rig.service->table = {dp1, entry("DP-2", 1920, 0, 1, 2)};
  for (int i = 0; i < 20; ++i) {
    rig.clock.advance(1 * kSec);
    EXPECT_FALSE(rig.check()) << i;
  }
  rig.clock.advance(10 * kSec);
  rig.check();
  rig.clock.advance(500 * kMs);
  EXPECT_EQ(rig.check(), outcome("display back", kOwnRequestId, 1, 0));
}

TEST(DisplayFollower, RetargetsTheSessionResolutionAfterAMove) {
  FollowerRig rig;
  auto api = std::make_shared<testing::ScriptedDisplays>();
  api->displays["DP-1"] = {testing::ms(1920, 1080, 60),
                           false,
                           {testing::lm(1920, 1080, 60), testing::lm(1280, 720, 60)}};
  api->displays["DP-2"] = {testing::ms(1920, 1080, 60), false, {}};
  api->displays["DP-2"].fail_list = DisplayModeError::os("нет списка");
  auto store = std::make_shared<MemoryJournalStore>();
  DisplayModeWorker worker(WorkerSettings{api, store, {}, 60});
  ASSERT_EQ(worker.apply_request({1, 1, 1280, 720, 0}).result, 0u);
  rig.follower->set_resolution_target(ResolutionRequest{1, 1, 1280, 720, 0});

  // Nothing moved: nothing to do.
  EXPECT_EQ(rig.follower->retarget_session_resolution(worker, rig.events, true),
            (std::pair<std::optional<ResolutionResult>, bool>{std::nullopt, false}));

  // Capture moves to DP-2, whose modes cannot be read: DP-1 gets its mode back and the target
  // is dropped with a failure for the service.
  api->target = "DP-2";
  rig.follower->handle_switch_display(2, 2, rig.events);
  auto [failure, changed] = rig.follower->retarget_session_resolution(worker, rig.events, true);
  EXPECT_EQ(api->displays["DP-1"].current, testing::ms(1920, 1080, 60));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->request_id, kOwnRequestId);
  EXPECT_EQ(failure->result, 3u);
  EXPECT_EQ(failure->detail, "display switch: ОС отказала: нет списка");
  EXPECT_FALSE(rig.follower->resolution_target());
}

TEST(HandleDisplayService, MovesCaptureThroughTheSlotAndPicksUpLateSwitches) {
  LogCapture logs;
  auto handle = std::make_shared<DisplayModeHandle>();
  handle->slot = std::make_shared<capture::SwitchRequestSlot>(std::chrono::milliseconds(1));
  DisplayTable table([](bool) -> std::expected<std::vector<HostDisplay>, std::string> {
    HostDisplay a;
    a.key = a.gdi = "DP-1";
    a.dxgi = 0;
    HostDisplay b;
    b.key = b.gdi = "DP-2";
    b.origin_x = 1920;
    b.dxgi = 1;
    return std::vector<HostDisplay>{a, b};
  });
  HandleDisplayService service(handle, table, std::chrono::milliseconds(50));
  set_current_output(0);

  // Nobody takes the request: the previous output stays.
  EXPECT_EQ(service.switch_output(1).error(), "timeout");
  EXPECT_EQ(service.current_output(), std::optional<std::uint8_t>(0));

  // A capture thread that answers.
  std::jthread capture([slot = handle->slot](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto r = slot->take()) slot->complete_switch(r->generation, {});
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(service.switch_output(1));
  EXPECT_EQ(service.current_output(), std::optional<std::uint8_t>(1));
  capture.request_stop();
  capture.join();

  // A switch taken but answered after the requester gave up: the next table poll marks it.
  std::promise<void> gave_up;
  std::jthread late([slot = handle->slot, done = gave_up.get_future()]() mutable {
    std::optional<capture::SwitchRequestSlot::Request> r;
    while (!(r = slot->take())) std::this_thread::yield();
    done.wait();
    slot->complete_switch(r->generation, {});
  });
  EXPECT_FALSE(service.switch_output(0));
  gave_up.set_value();
  late.join();
  EXPECT_EQ(service.current_output(), std::optional<std::uint8_t>(1));
  const auto list = service.poll_table(false, CaptureMark{true, 1});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->displays[0].captured);
  EXPECT_EQ(service.current_output(), std::optional<std::uint8_t>(0));
  EXPECT_EQ(logs.count("display: захват переведён после тайм-аута ожидания"), 1u);
  set_current_output(std::nullopt);
}

TEST(FirstFrameMark, LogsTheFirstFrameAfterASwitchOnce) {
  LogCapture logs;
  FirstFrameMark mark;
  mark.log_first_frame(5 * kSec);  // nothing marked
  mark.begin(1 * kSec, 2);
  mark.log_first_frame(2 * kSec);  // not armed yet: the encode side has not seen the change
  mark.arm_if_marked();
  mark.log_first_frame(1 * kSec + 250 * kMs);
  mark.arm_if_marked();
  mark.log_first_frame(3 * kSec);
  const auto lines = logs.with("display: первый кадр нового дисплея");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("display_switch_ms=250"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zv::host::display
