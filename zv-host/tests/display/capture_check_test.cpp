// The check after a mode change, on explicit times: progress, silence, the lock screen and an
// unreadable desktop state.
#include "display_mode/capture_check.hpp"

#include "display_fakes.hpp"

namespace zv::host::display {
namespace {

using testing::kMs;
using testing::kSec;
using testing::LogCapture;
using Step = CaptureCheck::Step;

struct Rig {
  std::shared_ptr<CaptureProgress> word = std::make_shared<CaptureProgress>(0);
  int desktop = 0;
  CaptureCheck check{[this] { return desktop; }, word};
  MonoNs t = 100 * kSec;

  void events(int n) {
    for (int i = 0; i < n; ++i)
      count_capture_event(*word, capture::CaptureEvent{capture::IdleEvent{}});
  }
  void restart() { count_capture_event(*word, capture::CaptureEvent{capture::LostEvent{}}); }
  // Turns every 200 ms until a verdict or `until`; the time of the verdict.
  std::pair<Step, MonoNs> run(MonoNs until, int events_per_turn = 0) {
    for (; t <= until; t += 200 * kMs) {
      events(events_per_turn);
      const Step s = check.step(t);
      if (s == Step::Alive || s == Step::Silent) return {s, t};
    }
    return {Step::Waiting, t};
  }
};

TEST(CaptureProgressWord, CountsAndRestarts) {
  CaptureProgress w{0};
  count_capture_event(w, capture::CaptureEvent{capture::IdleEvent{}});
  count_capture_event(w, capture::CaptureEvent{capture::PointerPositionEvent{}});
  EXPECT_EQ(w.load(), 2u);
  count_capture_event(w, capture::CaptureEvent{capture::OutputChangedEvent{}});
  EXPECT_EQ(w.load(), std::uint64_t{1} << 32);
  w.store((std::uint64_t{3} << 32) | 0xFFFFFFFFu);
  count_capture_event(w, capture::CaptureEvent{capture::IdleEvent{}});
  EXPECT_EQ(w.load(), (std::uint64_t{3} << 32) | 0xFFFFFFFFu);  // saturated
}

TEST(CaptureCheck, AliveNeedsEightEventsAndTwoSecondsAfterTheBaseline) {
  LogCapture logs;
  Rig rig;
  EXPECT_EQ(rig.check.step(rig.t), Step::Idle);
  rig.check.arm(rig.t);
  EXPECT_EQ(rig.check.step(rig.t), Step::Waiting);  // baseline
  rig.events(8);
  rig.t += 1 * kSec;
  EXPECT_EQ(rig.check.step(rig.t), Step::Waiting);  // enough events, too early
  rig.t += 1 * kSec;
  EXPECT_EQ(rig.check.step(rig.t), Step::Alive);
  EXPECT_FALSE(rig.check.armed());
  const auto alive = logs.with("resolution: захват после смены режима жив");
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_NE(alive[0].find("after_ms=2000"), std::string::npos) << alive[0];
}

TEST(CaptureCheck, ARestartOfCountingTakesANewBaseline) {
  Rig rig;
  const MonoNs armed = rig.t;
  rig.check.arm(rig.t);
  rig.check.step(rig.t);
  rig.events(20);
  rig.t += 1500 * kMs;
  rig.restart();  // the mode change made the duplication lose access
  EXPECT_EQ(rig.check.step(rig.t), Step::Waiting);
  rig.t += 1 * kSec;
  rig.events(20);
  EXPECT_EQ(rig.check.step(rig.t), Step::Waiting);  // 1 s after the new baseline
  rig.t += 1 * kSec;
  EXPECT_EQ(rig.check.step(rig.t), Step::Alive);
  EXPECT_EQ(rig.t - armed, 3500 * kMs);
}

TEST(CaptureCheck, SilenceRestoresAtTheDeadline) {
  Rig rig;
  const MonoNs armed = rig.t;
  rig.check.arm(rig.t);
  // A short burst right after the change that stops does not count.
  rig.check.step(rig.t);
  rig.events(5);
  const auto [step, at] = rig.run(armed + 30 * kSec);
  EXPECT_EQ(step, Step::Silent);
  EXPECT_EQ(at - armed, 10 * kSec);
  EXPECT_FALSE(rig.check.armed());
}

TEST(CaptureCheck, LockScreenWaitsAsLongAsItLasts) {
  LogCapture logs;
  Rig rig;
  const MonoNs armed = rig.t;
  rig.check.arm(rig.t);
  rig.desktop = 1;
  auto [step, at] = rig.run(armed + 300 * kSec);
  EXPECT_EQ(step, Step::Waiting);
  EXPECT_EQ(
      logs.count("resolution: защищённый рабочий стол — проверка захвата после смены режима ждёт"),
      1u);
  // Unlocked: at most 10 s more.
  rig.desktop = 0;
  const MonoNs unlocked = rig.t;
  std::tie(step, at) = rig.run(unlocked + 30 * kSec);
  EXPECT_EQ(step, Step::Silent);
  EXPECT_LE(at - unlocked, 10 * kSec);
  EXPECT_GE(at - unlocked, 9 * kSec);
}

TEST(CaptureCheck, UnreadableDesktopWaitsAtMostItsCap) {
  LogCapture logs;
  Rig rig;
  const MonoNs armed = rig.t;
  rig.check.arm(rig.t);
  rig.desktop = 2;
  const auto [step, at] = rig.run(armed + 200 * kSec);
  EXPECT_EQ(step, Step::Silent);
  EXPECT_GE(at - armed, 60 * kSec);
  EXPECT_LE(at - armed, 70 * kSec);
  const auto warn = logs.with("resolution: состояние рабочего стола не прочитано");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("cap_s=60"), std::string::npos);
}

TEST(CaptureCheck, ArmingAgainStartsOver) {
  Rig rig;
  rig.check.arm(rig.t);
  rig.t += 9 * kSec;
  rig.check.step(rig.t);
  rig.check.arm(rig.t);
  EXPECT_EQ(rig.check.deadline(), rig.t + 10 * kSec);
  rig.check.disarm();
  EXPECT_EQ(rig.check.step(rig.t + 60 * kSec), Step::Idle);
}

}  // namespace
}  // namespace zv::host::display
