// The floor's decisions on explicit times: lock on the first activity of a window, extension
// by later activity, release, the retry schedule, failures that switch the floor off, the
// crash marker and the session summary.
#include "service/gpu_floor/floor_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "floor_fakes.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Floor {
  zv::testing::TempDir tmp;
  MonoNs clock = 10 * kSec;
  bool on_battery = false;
  int battery_checks = 0;
  ScriptedBackend* backend = nullptr;
  std::unique_ptr<GpuFloorWorker> worker;
  LogCapture logs;

  explicit Floor(GpuFloorConfig config = {2 * kSec, 0, 0, false}, fs::path data = {}) {
    auto b = std::make_unique<ScriptedBackend>(&clock);
    backend = b.get();
    FloorEnv env;
    env.now = [this] { return clock; };
    env.counter_now = [] { return std::uint64_t{777}; };
    env.on_battery = [this] {
      ++battery_checks;
      return on_battery;
    };
    worker = std::make_unique<GpuFloorWorker>(
        config, std::move(b), FloorMarkerStore::in_dir(data.empty() ? tmp / "data" : data), env);
  }
  fs::path marker() const { return tmp / "data" / "gpu-floor.json"; }
  GpuFloorWorker& w() { return *worker; }
  // A session with the NVENC backend, begun at the current clock.
  void begin() { worker->begin_session(clock, "nvenc"); }
  void trigger_at(MonoNs t, TriggerKind kind = TriggerKind::Input) {
    clock = std::max(clock, t);
    worker->trigger(t, kind, clock);
  }
};

TEST(FloorDecisions, FirstActivityLocksLaterActivityOnlyExtendsReleaseKeepsMarker) {
  // The configured values are only what the device range is chosen from; the lock uses the
  // range that open_device returned.
  Floor f({2 * kSec, 1000, 3000, false});
  f.backend->lock_call_ns = 300'000;
  f.begin();
  EXPECT_THAT(f.backend->calls(), ElementsAre("open 1000 3000"));
  ASSERT_EQ(f.logs.count("прогрев GPU (NVML): готов"), 1u) << f.logs.all();
  EXPECT_THAT(f.logs.with("готов")[0], HasSubstr("min_src=\"app_default\""));

  const MonoNs t0 = f.clock;
  f.clock = t0 + 2 * kMs;  // handled 2 ms after the input arrived
  f.w().trigger(t0, TriggerKind::Cursor, f.clock);
  EXPECT_THAT(f.backend->calls(), ElementsAre("open 1000 3000", "lock 1500 2100"));
  ASSERT_TRUE(f.w().held());
  EXPECT_EQ(f.w().held()->bus_id, "0000:01:00.0");
  EXPECT_EQ(*f.w().hold_until(), t0 + 2 * kSec);
  EXPECT_TRUE(fs::exists(f.marker()));
  const auto locked = f.logs.with("пол частоты установлен");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_THAT(locked[0], HasSubstr("trigger=\"cursor\""));
  EXPECT_THAT(locked[0], HasSubstr("lag_us=2300"));
  EXPECT_THAT(locked[0], HasSubstr("call_us=300"));
  EXPECT_THAT(locked[0], HasSubstr("min_mhz=1500 max_mhz=2100"));
  EXPECT_THAT(locked[0], HasSubstr("t_qpc=777"));

  // Inside the window: no driver call, the end moves out.
  f.backend->clear_calls();
  f.trigger_at(t0 + 1500 * kMs);
  EXPECT_TRUE(f.backend->calls().empty());
  EXPECT_EQ(*f.w().hold_until(), t0 + 3500 * kMs);

  f.clock = t0 + 3600 * kMs;
  EXPECT_TRUE(f.w().release(f.clock, "window"));
  EXPECT_THAT(f.backend->calls(), ElementsAre("reset"));
  EXPECT_FALSE(f.w().held());
  EXPECT_TRUE(fs::exists(f.marker())) << "the marker stays until no floor is held at the stop";
  EXPECT_THAT(f.logs.with("пол частоты снят")[0], HasSubstr("reason=\"window\""));
  EXPECT_THAT(f.logs.with("пол частоты снят")[0], HasSubstr("held_ms=3597"));

  // The next window locks again without writing the marker again.
  const auto marker_time = fs::last_write_time(f.marker());
  f.trigger_at(t0 + 5 * kSec);
  EXPECT_EQ(f.backend->count("lock"), 1u);
  EXPECT_EQ(fs::last_write_time(f.marker()), marker_time);

  f.w().stop(f.clock + kSec);
  EXPECT_FALSE(fs::exists(f.marker()));
  EXPECT_FALSE(f.w().session_active());
}

TEST(FloorDecisions, SummaryOfASession) {
  Floor f;
  f.backend->lock_call_ns = 200'000;
  f.backend->reset_call_ns = 100'000;
  f.begin();
  f.w().stats().trig_input = 5;
  f.w().stats().trig_cursor = 2;
  f.w().stats().trig_session = 1;
  f.trigger_at(f.clock, TriggerKind::Session);  // lag 200 µs
  f.clock += kSec;
  f.w().release(f.clock, "window");
  const MonoNs t = f.clock + 1500 * kMs;  // after the first window
  f.clock = t + kMs;
  f.w().trigger(t, TriggerKind::Input, f.clock);  // lag 1200 µs
  f.clock += 2 * kSec;
  f.w().end_session(f.clock);  // releases with "session_end"

  EXPECT_THAT(f.logs.with("пол частоты снят").back(), HasSubstr("reason=\"session_end\""));
  const auto summary = f.logs.with("итог сеанса");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0],
              HasSubstr("locks=2 resets=2 lag_us_avg=700 lag_us_max=1200 lock_us_avg=200 "
                        "lock_us_max=200 reset_us_avg=100 reset_us_max=100 held_ms=3000 "
                        "trig_input=5 trig_cursor=2 trig_session=1 battery=0 errors=0"));
  EXPECT_EQ(f.backend->calls().back(), "close");

  // A session without locks or resets prints zero averages.
  f.begin();
  f.w().end_session(f.clock);
  EXPECT_THAT(f.logs.with("итог сеанса").back(),
              HasSubstr("locks=0 resets=0 lag_us_avg=0 lag_us_max=0 lock_us_avg=0 lock_us_max=0 "
                        "reset_us_avg=0"));
}

TEST(FloorDecisions, OnlyTheNvencBackendWarms) {
  Floor f;
  f.w().begin_session(f.clock, "openh264");
  f.trigger_at(f.clock + kMs);
  EXPECT_TRUE(f.backend->calls().empty());
  EXPECT_TRUE(f.w().off_for_session());
  EXPECT_THAT(f.logs.with("недоступен")[0], HasSubstr("reason=\"backend\" detail=\"openh264\""));
  // The next session with NVENC warms again.
  f.begin();
  f.trigger_at(f.clock + kMs);
  EXPECT_EQ(f.backend->count("lock"), 1u);
}

TEST(FloorDecisions, BatteryCheckedOncePerWindow) {
  Floor f;
  f.on_battery = true;
  f.begin();
  const MonoNs t0 = f.clock;
  f.trigger_at(t0);
  f.trigger_at(t0 + 500 * kMs);
  f.trigger_at(t0 + 1900 * kMs);
  EXPECT_EQ(f.battery_checks, 1);
  EXPECT_EQ(f.w().stats().battery, 1u);
  EXPECT_EQ(f.backend->count("lock"), 0u);
  // After that window's end the battery is asked again; on mains the floor locks.
  f.on_battery = false;
  f.trigger_at(t0 + 2 * kSec);
  EXPECT_EQ(f.battery_checks, 2);
  EXPECT_EQ(f.backend->count("lock"), 1u);

  // With on_battery set the check is never made.
  Floor g({2 * kSec, 0, 0, true});
  g.on_battery = true;
  g.begin();
  g.trigger_at(g.clock);
  EXPECT_EQ(g.battery_checks, 0);
  EXPECT_EQ(g.backend->count("lock"), 1u);
}

TEST(FloorDecisions, MarkerWriteFailureLeavesTheClocksAlone) {
  zv::testing::TempDir tmp;
  zv::testing::write_file(tmp / "file", "x");
  Floor f({2 * kSec, 0, 0, false}, tmp / "file" / "data");
  f.begin();
  f.trigger_at(f.clock);
  EXPECT_EQ(f.backend->count("lock"), 0u);
  EXPECT_TRUE(f.w().off_for_session());
  EXPECT_FALSE(f.w().device_open());
  const auto off = f.logs.with("недоступен");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_THAT(off[0], HasSubstr("reason=\"marker_write\""));
  EXPECT_THAT(off[0], HasSubstr("file"));
  // Further windows of this session do not try again.
  f.trigger_at(f.clock + 3 * kSec);
  EXPECT_EQ(f.backend->count("open"), 1u);
}

TEST(FloorDecisions, ReleaseRetrySchedule) {
  struct Case {
    MonoNs base;
    std::vector<MonoNs> delays;  // after failure 1, 2, …; 0 = no automatic retry
  };
  const Case cases[] = {
      {1 * kSec, {1, 2, 4, 8, 16, 32, 60, 60, 60, 0, 0}},
      {10 * kSec, {10, 20, 40, 60, 60, 60, 60, 60, 60, 0}},
      {100 * kSec, {100, 100, 100, 100, 100, 100, 100, 100, 100, 0}},
  };
  for (const auto& c : cases) {
    Floor f({c.base, 0, 0, false});
    f.begin();
    f.trigger_at(f.clock);
    ASSERT_TRUE(f.w().held());
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      f.backend->resets.push_back(std::unexpected(transient()));
      f.backend->bus_resets.push_back(std::unexpected(transient()));
      f.clock += kSec;
      EXPECT_FALSE(f.w().release(f.clock, "window"));
      ASSERT_TRUE(f.w().held());
      EXPECT_TRUE(f.w().held()->reset_failed);
      if (c.delays[i] == 0) {
        EXPECT_FALSE(f.w().retry_at()) << "base " << c.base << " failure " << i + 1;
      } else {
        ASSERT_TRUE(f.w().retry_at()) << "base " << c.base << " failure " << i + 1;
        EXPECT_EQ(*f.w().retry_at() - f.clock, c.delays[i] * kSec)
            << "base " << c.base << " failure " << i + 1;
      }
    }
  }
}

TEST(FloorDecisions, FailedReleaseRetriesByBusIdAndPermanentFailureStopsRetries) {
  Floor f;
  f.begin();
  f.trigger_at(f.clock);
  f.backend->resets.push_back(std::unexpected(transient()));
  f.backend->clear_calls();
  EXPECT_FALSE(f.w().release(f.clock, "window"));
  // The device is closed after a failed release; the next attempt names it by its bus id.
  EXPECT_THAT(f.backend->calls(), ElementsAre("reset", "close"));
  EXPECT_FALSE(f.w().device_open());
  EXPECT_THAT(f.logs.with("пол частоты не снят")[0],
              HasSubstr("reason=\"window\" error=\"nvml_error\""));

  f.backend->bus_resets.push_back(std::unexpected(permanent("no_permission")));
  f.clock += 2 * kSec;
  EXPECT_FALSE(f.w().release(f.clock, "window"));
  EXPECT_EQ(f.backend->calls().back(), "reset_bus 0000:01:00.0");
  EXPECT_FALSE(f.w().retry_at()) << "no automatic retry after a permanent failure";

  // The stop tries once more; success removes the marker.
  f.w().stop(f.clock);
  EXPECT_EQ(f.backend->calls().back(), "reset_bus 0000:01:00.0");
  EXPECT_FALSE(f.w().held());
  EXPECT_FALSE(fs::exists(f.marker()));
}

TEST(FloorDecisions, StopWithTheFloorStillHeldKeepsTheMarker) {
  Floor f;
  f.begin();
  f.trigger_at(f.clock);
  for (int i = 0; i < 2; ++i) f.backend->resets.push_back(std::unexpected(transient()));
  for (int i = 0; i < 2; ++i) f.backend->bus_resets.push_back(std::unexpected(transient()));
  f.w().stop(f.clock);
  // "stop" fails, then "session_end" tries once more.
  EXPECT_EQ(f.logs.count("пол частоты не снят"), 2u);
  EXPECT_EQ(f.logs.count("пол не снят при остановке — маркер оставлен"), 1u);
  EXPECT_TRUE(fs::exists(f.marker()));
}

TEST(FloorDecisions, SessionStartedWhileAnOldFloorIsHeldNeverLocks) {
  Floor f;
  f.begin();
  f.trigger_at(f.clock);
  f.backend->resets.push_back(std::unexpected(transient()));
  f.w().end_session(f.clock);  // "session_end" fails; the floor stays held
  ASSERT_TRUE(f.w().held());

  f.begin();
  EXPECT_TRUE(f.w().off_for_session());
  EXPECT_EQ(f.backend->count("open"), 1u) << "the session does not open the driver";
  // The old floor is released later in that session; still no new lock in it.
  f.clock = *f.w().retry_at();
  EXPECT_TRUE(f.w().release(f.clock, "window"));
  f.trigger_at(f.clock + 3 * kSec);
  EXPECT_EQ(f.backend->count("lock"), 1u);
  // The next session locks again.
  f.begin();
  f.trigger_at(f.clock + kMs);
  EXPECT_EQ(f.backend->count("lock"), 2u);
}

TEST(FloorDecisions, ThreeTransientFailuresInARowTurnTheSessionOff) {
  Floor f;
  f.begin();
  for (int i = 0; i < 2; ++i) f.backend->locks.push_back(std::unexpected(transient()));
  f.trigger_at(f.clock);             // failure 1
  f.trigger_at(f.clock + 3 * kSec);  // failure 2
  f.trigger_at(f.clock + 3 * kSec);  // success resets the run
  EXPECT_TRUE(f.w().held());
  EXPECT_EQ(f.w().stats().error_run, 0u);
  f.w().release(f.clock + 4 * kSec, "window");
  for (int i = 0; i < 3; ++i) f.backend->locks.push_back(std::unexpected(transient()));
  for (int i = 0; i < 3; ++i) f.trigger_at(f.clock + 3 * kSec);
  EXPECT_TRUE(f.w().off_for_session());
  EXPECT_EQ(f.w().stats().errors, 5u);
  EXPECT_THAT(f.logs.with("недоступен").back(), HasSubstr("reason=\"too_many_errors\""));
  const std::size_t locks = f.backend->count("lock");
  f.trigger_at(f.clock + 3 * kSec);
  EXPECT_EQ(f.backend->count("lock"), locks);
  // Each failure closed the driver; a new session opens it afresh and may lock.
  EXPECT_EQ(f.backend->count("close"), 5u);
  f.begin();
  f.trigger_at(f.clock + kMs);
  EXPECT_TRUE(f.w().held());

  // Only the first transient failure of the worker's life is a warning.
  EXPECT_EQ(f.logs.count("WARN"), 1u) << f.logs.all();
  EXPECT_EQ(f.logs.count("ошибка — повтор init на следующем окне"), 1u);
  EXPECT_EQ(f.logs.count("DEBUG"), 4u);
}

TEST(FloorDecisions, FailuresOfOpeningTheDevice) {
  {
    // A permanent failure keeps NVML off for the worker's life.
    Floor f;
    f.backend->opens.push_back(std::unexpected(
        NvmlFailure{"libnvidia-ml.so.1: not found", "no_nvml", FailureKind::Permanent}));
    f.begin();
    f.trigger_at(f.clock);
    f.begin();
    f.trigger_at(f.clock + 3 * kSec);
    EXPECT_EQ(f.backend->count("open"), 1u);
    EXPECT_TRUE(f.w().off_for_process());
    EXPECT_THAT(f.logs.with("недоступен")[0], HasSubstr("reason=\"no_nvml\""));
  }
  {
    // A per-session failure is tried again at the next session.
    Floor f;
    f.backend->opens.push_back(std::unexpected(
        NvmlFailure{"устройств NVML: 2 — …", "multi_device", FailureKind::PerSession}));
    f.begin();
    f.trigger_at(f.clock);
    EXPECT_EQ(f.backend->count("lock"), 0u);
    f.begin();
    f.trigger_at(f.clock + 3 * kSec);
    EXPECT_EQ(f.backend->count("open"), 2u);
    EXPECT_EQ(f.backend->count("lock"), 1u);
  }
  {
    // A transient failure at the open is tried again at the next window of the session.
    Floor f;
    f.backend->opens.push_back(std::unexpected(transient()));
    f.begin();
    f.trigger_at(f.clock);
    EXPECT_EQ(f.backend->count("open"), 2u) << "the trigger opened again";
    EXPECT_EQ(f.backend->count("lock"), 1u);
  }
}

TEST(FloorDecisions, PermanentLockFailureRemovesTheMarker) {
  Floor f;
  f.backend->locks.push_back(std::unexpected(permanent()));
  f.begin();
  f.trigger_at(f.clock);
  EXPECT_TRUE(f.w().off_for_process());
  EXPECT_FALSE(f.w().held());
  EXPECT_FALSE(fs::exists(f.marker()));
  EXPECT_FALSE(f.w().marker_written());
}

TEST(FloorDecisions, CrashMarkerIsResetAndRemoved) {
  {
    Floor f;
    FloorMarkerStore::in_dir(f.tmp / "data").write({"0000:02:00.0", 1500, 2100, 42, 1700000000});
    f.w().recover_from_marker(f.clock);
    EXPECT_THAT(f.backend->calls(), ElementsAre("reset_bus 0000:02:00.0"));
    EXPECT_FALSE(fs::exists(f.marker()));
    EXPECT_FALSE(f.w().held());
    EXPECT_THAT(f.logs.with("маркер пола после сбоя")[0],
                HasSubstr("pci=\"0000:02:00.0\" pid=42 unix_s=1700000000"));
    EXPECT_THAT(f.logs.with("пол частоты снят")[0], HasSubstr("reason=\"recover\""));
  }
  {
    // An empty marker resets the only device; a failed reset keeps the floor and the marker.
    Floor f;
    fs::create_directories(f.tmp / "data");
    zv::testing::write_file(f.marker(), "");
    f.backend->bus_resets.push_back(std::unexpected(transient()));
    f.w().recover_from_marker(f.clock);
    EXPECT_THAT(f.backend->calls(), ElementsAre("reset_bus "));
    ASSERT_TRUE(f.w().held());
    EXPECT_TRUE(f.w().held()->from_marker);
    EXPECT_TRUE(f.w().retry_at());
    EXPECT_TRUE(fs::exists(f.marker()));
  }
  {
    // No marker: nothing to do.
    Floor f;
    f.w().recover_from_marker(f.clock);
    EXPECT_TRUE(f.backend->calls().empty());
  }
}

TEST(FloorDecisions, MarkerThatCannotBeRemovedIsRetriedAtTheStop) {
  Floor f;
  f.begin();
  f.trigger_at(f.clock);
  f.w().end_session(f.clock + kSec);
  // Something made the marker's name a non-empty folder: removing it fails.
  fs::remove(f.marker());
  fs::create_directories(f.marker() / "x");
  f.w().stop(f.clock + kSec);
  EXPECT_EQ(f.logs.count("маркер пола не удалён"), 1u);
  EXPECT_TRUE(f.w().marker_written());
  fs::remove_all(f.marker());
  f.w().stop(f.clock + kSec);
  EXPECT_FALSE(f.w().marker_written());
}

}  // namespace
}  // namespace zv::host::service
