// The activity board and the worker's passes over it, on explicit times: what producers
// record, how the pass turns it into triggers and extensions, and what the worker waits for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "floor_fakes.hpp"
#include "service/gpu_floor/gpu_floor.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = FloorWait::Kind;

constexpr MonoNs kWindow = 2 * kSec;

struct Passes {
  zv::testing::TempDir tmp;
  MonoNs clock = 100 * kSec;
  ScriptedBackend* backend = nullptr;
  GpuFloorShared board;
  std::unique_ptr<GpuFloorWorker> worker;
  std::unique_ptr<FloorPasses> passes;
  LogCapture logs;
  std::string backend_name = "nvenc";

  Passes() {
    auto b = std::make_unique<ScriptedBackend>(&clock);
    backend = b.get();
    FloorEnv env;
    env.now = [this] { return clock; };
    env.counter_now = [] { return std::uint64_t{1}; };
    env.on_battery = [] { return false; };
    worker = std::make_unique<GpuFloorWorker>(GpuFloorConfig{kWindow, 0, 0, false}, std::move(b),
                                              FloorMarkerStore::in_dir(tmp.path()), env);
    passes = std::make_unique<FloorPasses>(board, *worker, [this] { return backend_name; });
  }
  FloorWait pass_at(MonoNs now) {
    clock = now;
    return passes->pass(now);
  }
  void input(MonoNs t) { board.note_activity_at(ActivitySource::Input, t, clock); }
  void session_start(MonoNs t) {
    clock = t;
    board.note_session_start_at(t);
  }
};

FloorWait until(MonoNs t) {
  return FloorWait{Kind::Until, t, false};
}
FloorWait activity(bool wake) {
  return FloorWait{Kind::Activity, 0, wake};
}

TEST(FloorBoard, ActivityIsRecordedOnlyDuringASession) {
  GpuFloorShared board;
  board.note_activity_at(ActivitySource::Input, 5 * kSec, 5 * kSec);
  EXPECT_EQ(board.pending_trigger.load(), 0u);
  EXPECT_EQ(board.activity_generation.load(), 0u);

  board.note_session_start_at(kSec);
  board.note_session_start_at(2 * kSec);  // repeated start: no second epoch
  EXPECT_EQ(board.session_epoch.load(), 1u);
  board.note_activity_at(ActivitySource::Input, 5 * kSec, 6 * kSec);
  EXPECT_EQ(board.pending_trigger.load(), (5 * kSec) << 2 | 1);
  board.note_session_end();
  board.note_session_end();
  EXPECT_EQ(board.session_epoch.load(), 2u);
  board.note_activity_at(ActivitySource::Input, 7 * kSec, 7 * kSec);
  EXPECT_EQ(board.input_notes.load(), 1u);
}

TEST(FloorBoard, TimesOfNotifications) {
  struct Case {
    const char* name;
    ActivitySource source;
    MonoNs t, now;
    MonoNs recorded;
  };
  const MonoNs kMax = (MonoNs{1} << 62) - 1;
  const Case cases[] = {
      {"cursor in range", ActivitySource::Cursor, 9700 * kMs, 10 * kSec, 9700 * kMs},
      {"cursor too old", ActivitySource::Cursor, 1 * kSec, 10 * kSec, 10 * kSec - 500 * kMs},
      {"cursor in the future", ActivitySource::Cursor, 11 * kSec, 10 * kSec, 10 * kSec},
      {"cursor without a time", ActivitySource::Cursor, 0, 10 * kSec, 10 * kSec},
      {"cursor early in the process", ActivitySource::Cursor, 0, 300 * kMs, 300 * kMs},
      {"cursor at the clock origin", ActivitySource::Cursor, 0, 0, 1},
      {"input at 0", ActivitySource::Input, 0, 10 * kSec, 1},
      {"input is not clamped", ActivitySource::Input, 1 * kSec, 10 * kSec, 1 * kSec},
      {"input beyond the word", ActivitySource::Input, MonoNs{1} << 63, 10 * kSec, kMax},
  };
  for (const auto& c : cases) {
    GpuFloorShared board;
    board.note_session_start_at(0);
    board.note_activity_at(c.source, c.t, c.now);
    EXPECT_EQ(board.pending_trigger.load() >> 2, c.recorded) << c.name;
    EXPECT_EQ(board.pending_trigger.load() & 3, static_cast<std::uint64_t>(c.source)) << c.name;
    EXPECT_EQ(board.latest_activity.load(), c.recorded) << c.name;
  }
}

TEST(FloorPasses, SessionStartLocksAndTheHoldEndsOneWindowAfterTheLastActivity) {
  Passes p;
  EXPECT_EQ(p.pass_at(p.clock), activity(false)) << "no session: nothing wakes the worker";

  const MonoNs s = p.clock + kSec;
  p.session_start(s);
  EXPECT_EQ(p.pass_at(s + kMs), until(s + kWindow));
  EXPECT_THAT(p.backend->calls(), ElementsAre("open 0 0", "lock 1500 2100"));
  EXPECT_EQ(p.worker->stats().trig_session, 1u);
  EXPECT_THAT(p.logs.with("установлен")[0], HasSubstr("trigger=\"session\""));

  // Two inputs while the worker waits for the deadline: the first is the pending trigger, the
  // second only raises the latest time. Neither asks to wake the worker.
  EXPECT_FALSE(p.board.wake_on_activity.load());
  p.clock = s + 500 * kMs;
  p.input(s + 500 * kMs);
  p.clock = s + 1200 * kMs;
  p.input(s + 1200 * kMs);
  EXPECT_EQ(p.board.pending_trigger.load() >> 2, s + 500 * kMs);
  EXPECT_EQ(p.board.latest_activity.load(), s + 1200 * kMs);

  // At the deadline both are taken in: the hold now ends a window after the second.
  EXPECT_EQ(p.pass_at(s + kWindow), until(s + 1200 * kMs + kWindow));
  EXPECT_EQ(p.backend->count("lock"), 1u);
  EXPECT_EQ(p.worker->stats().trig_input, 2u);
  EXPECT_EQ(p.board.pending_trigger.load(), 0u);

  // A window without activity: released, and the worker waits for activity, woken by it.
  EXPECT_EQ(p.pass_at(s + 1200 * kMs + kWindow), activity(true));
  EXPECT_EQ(p.backend->calls().back(), "reset");
  EXPECT_THAT(p.logs.with("снят")[0], HasSubstr("reason=\"window\""));
  EXPECT_THAT(p.logs.with("снят")[0], HasSubstr("held_ms=3199"));

  // The next input opens a new window and locks again.
  p.clock = s + 10 * kSec;
  p.input(s + 10 * kSec);
  EXPECT_EQ(p.pass_at(s + 10 * kSec + 3 * kMs), until(s + 10 * kSec + kWindow));
  EXPECT_EQ(p.backend->count("lock"), 2u);
  EXPECT_THAT(p.logs.with("установлен")[1], HasSubstr("trigger=\"input\""));
  EXPECT_THAT(p.logs.with("установлен")[1], HasSubstr("lag_us=3000"));
}

TEST(FloorPasses, LaterActivityAfterTheHoldEndedOpensAFreshWindow) {
  Passes p;
  const MonoNs s = p.clock;
  p.session_start(s);
  p.pass_at(s);
  // The first pending input falls inside the hold; the latest one after its end.
  p.clock = s + kSec;
  p.input(s + kSec);
  p.clock = s + 5 * kSec;
  p.input(s + 5 * kSec);
  // The held floor is kept: the second input opens a window on the existing floor.
  EXPECT_EQ(p.pass_at(s + 5 * kSec), until(s + 5 * kSec + kWindow));
  EXPECT_EQ(p.backend->count("lock"), 1u);
  EXPECT_EQ(p.backend->count("reset"), 0u);
}

TEST(FloorPasses, SessionEndReleasesAndCountsTheNotes) {
  Passes p;
  const MonoNs s = p.clock;
  p.session_start(s);
  p.pass_at(s);
  p.input(s + 100 * kMs);
  p.board.note_activity_at(ActivitySource::Cursor, s + 200 * kMs, s + 200 * kMs);
  p.board.note_activity_at(ActivitySource::Cursor, s + 300 * kMs, s + 300 * kMs);
  p.board.note_session_end();
  EXPECT_EQ(p.pass_at(s + 400 * kMs), activity(false));
  EXPECT_THAT(p.logs.with("снят")[0], HasSubstr("reason=\"session_end\""));
  EXPECT_THAT(p.logs.with("итог сеанса")[0],
              HasSubstr("trig_input=1 trig_cursor=2 trig_session=1"));
  EXPECT_EQ(p.backend->calls().back(), "close");

  // Activity of the next session counts there, whether or not it opened a window.
  p.session_start(s + kSec);
  p.pass_at(s + kSec);
  p.input(s + kSec + kMs);
  p.input(s + kSec + 2 * kMs);
  p.pass_at(s + kSec + 3 * kMs);
  EXPECT_EQ(p.worker->stats().trig_input, 2u);
  EXPECT_EQ(p.worker->stats().trig_session, 1u);
}

TEST(FloorPasses, OneWakeUpPerActivityWhileNoFloorIsHeld) {
  Passes p;
  p.backend_name = "openh264";  // the session never warms
  p.session_start(p.clock);
  EXPECT_EQ(p.pass_at(p.clock), activity(false)) << "off for the session: activity is not wanted";

  Passes q;
  q.backend->opens.push_back(std::unexpected(transient()));
  q.backend->opens.push_back(std::unexpected(transient()));
  q.session_start(q.clock);
  // The opens at the session start and at its first window failed; the session is still
  // warm, so activity wakes the worker.
  EXPECT_EQ(q.pass_at(q.clock), activity(true));
}

TEST(FloorPasses, FailedReleaseWaitsForTheRetryThenWithoutActivityWakeUps) {
  Passes p;
  const MonoNs s = p.clock;
  p.session_start(s);
  p.pass_at(s);
  p.backend->resets.push_back(std::unexpected(transient()));
  // The release at the hold's end fails: retry after one window.
  EXPECT_EQ(p.pass_at(s + kWindow), until(s + 2 * kWindow));
  // Activity meanwhile extends the window; the worker waits for the later of the two.
  p.clock = s + kWindow + 500 * kMs;
  p.input(p.clock);
  EXPECT_EQ(p.pass_at(s + kWindow + 600 * kMs), until(s + 2 * kWindow + 500 * kMs));

  // A permanent failure leaves no automatic retry: wait without activity wake-ups.
  p.backend->bus_resets.push_back(std::unexpected(permanent("no_permission")));
  EXPECT_EQ(p.pass_at(s + 2 * kWindow + 500 * kMs), activity(false));
  EXPECT_EQ(p.backend->calls().back(), "reset_bus 0000:01:00.0");
  ASSERT_TRUE(p.worker->held());

  // The session ends: "session_end" tries again and succeeds.
  p.board.note_session_end();
  EXPECT_EQ(p.pass_at(s + 10 * kSec), activity(false));
  EXPECT_FALSE(p.worker->held());
}

TEST(FloorPasses, FloorFromACrashMarkerIsRetriedAsRecover) {
  Passes p;
  FloorMarkerStore::in_dir(p.tmp.path()).write({"0000:03:00.0", 1, 2, 3, 4});
  p.backend->bus_resets.push_back(std::unexpected(transient()));
  p.worker->recover_from_marker(p.clock);
  ASSERT_TRUE(p.worker->held());
  EXPECT_EQ(p.pass_at(p.clock), until(p.clock + kWindow));
  EXPECT_EQ(p.pass_at(p.clock + kWindow), activity(false));
  EXPECT_EQ(p.logs.count("reason=\"recover\""), 2u) << p.logs.all();
  EXPECT_EQ(p.backend->calls().back(), "reset_bus 0000:03:00.0");
}

}  // namespace
}  // namespace zv::host::service
