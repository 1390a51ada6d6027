#include "injection_rig.hpp"

namespace zv::input {
namespace {

using namespace zv::platform;
using namespace testing;
using ::testing::HasSubstr;

TEST(InjectionWorker, ChannelHoldsAtLeastEight) {
  for (const auto& [requested, want] :
       {std::pair<std::uint64_t, std::size_t>{0, 8}, {1, 8}, {8, 8}, {9, 9}, {256, 256}}) {
    EXPECT_EQ(injection_channel_capacity(requested), want) << requested;
  }
}

TEST(InjectionWorker, DesktopIsCheckedWhenAskedOrWhileInputFlows) {
  Rig rig;
  auto w = rig.start();
  ASSERT_EQ(rig.log.count("поток инъекции ввода запущен"), 1u);

  // The first turn binds even when it times out: the recheck flag starts set.
  w->turn(std::nullopt);
  EXPECT_EQ(rig.binds, 1);
  EXPECT_EQ(rig.stats->desktop_switches, 1u);
  EXPECT_EQ(rig.log.count("рабочий стол ввода переключён"), 1u);
  EXPECT_EQ(w->desktop().name, "Default");

  // Minutes without input: no desktop calls at all.
  for (int i = 0; i < 3000; ++i) {
    rig.advance(100ms);
    w->turn(std::nullopt);
  }
  EXPECT_EQ(rig.binds, 1);

  // The first batch after the pause checks; the next one within the interval does not.
  w->turn(rig.batch({MoveRel{65536, 0}}));
  EXPECT_EQ(rig.binds, 2);
  rig.advance(249ms);
  w->turn(rig.batch({MoveRel{65536, 0}}));
  EXPECT_EQ(rig.binds, 2);
  rig.advance(1ms);
  w->turn(rig.batch({MoveRel{65536, 0}}));
  EXPECT_EQ(rig.binds, 3);

  // A requested check runs on the next turn, batch or not.
  rig.flags->desktop_recheck = true;
  w->turn(std::nullopt);
  EXPECT_EQ(rig.binds, 4);
  EXPECT_FALSE(rig.flags->desktop_recheck);
  // Same desktop, same attachment: nothing released, nothing logged again.
  EXPECT_EQ(rig.stats->desktop_switches, 1u);
  EXPECT_EQ(rig.log.count("рабочий стол ввода переключён"), 1u);
}

TEST(InjectionWorker, SecureDesktopComesAndGoes) {
  Rig rig;
  auto w = rig.start();
  w->turn(rig.batch({Key{0x1D, 0x04, true}, Key{0x38, 0x14, true}}));  // Ctrl+Alt held
  rig.rec->batches.clear();

  // Locking: the check finds the secure desktop, releases Ctrl and Alt there and warns once.
  rig.desktop = "WINLOGON";
  rig.flags->desktop_recheck = true;
  w->turn(std::nullopt);
  EXPECT_TRUE(w->desktop().secure);
  EXPECT_EQ(rig.rec->all(), (std::vector{scan_up(0x1D), scan_up(0x38)}));
  EXPECT_EQ(rig.log.count("защищённый рабочий стол: инъекция ввода невозможна"), 1u);

  // Refused input there is expected: trace only, and no new check requested.
  rig.rec->accept_at_most = 0;
  for (int i = 0; i < 3; ++i) {
    w->turn(rig.batch({Key{0x1E, 0, true}}));
    EXPECT_FALSE(rig.flags->desktop_recheck);
  }
  EXPECT_EQ(rig.log.count("ввод не принят: защищённый рабочий стол"), 3u);
  EXPECT_EQ(rig.log.count("ОС не приняла ввод"), 0u);
  EXPECT_EQ(rig.stats->failed_batches, 3u);
  EXPECT_EQ(rig.stats->refused_batches, 3u);

  // Unlocking: the check after the interval finds the normal desktop and releases A.
  rig.rec->accept_at_most = UINT32_MAX;
  rig.rec->batches.clear();
  rig.desktop = "Default";
  rig.advance(250ms);
  w->turn(rig.batch({}));
  EXPECT_FALSE(w->desktop().secure);
  EXPECT_EQ(rig.rec->all(), (std::vector{scan_up(0x1E)}));
  EXPECT_EQ(rig.log.count("рабочий стол ввода переключён"), 2u);
  EXPECT_EQ(rig.stats->desktop_switches, 3u);
}

TEST(InjectionWorker, RefusedInputOnTheNormalDesktop) {
  const struct {
    std::uint32_t accept;
    std::uint32_t error;
    const char* hint;
    std::uint64_t refused;
  } cases[] = {
      {0, 5, "отказано в доступе: либо на переднем плане окно", 1},
      {1, 0, "ОС не назвала причину: обычно это BlockInput", 0},
      {0, 1450, "см. код ошибки", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    Rig rig;
    auto w = rig.start();
    w->turn(std::nullopt);
    rig.rec->accept_at_most = c.accept;
    rig.rec->error = c.error;
    w->turn(rig.batch({MoveRel{65536, 0}, MoveRel{65536, 0}}));
    EXPECT_TRUE(rig.flags->desktop_recheck);
    EXPECT_EQ(rig.log.count(std::string("ОС не приняла ввод; ") + c.hint), 1u);
    rig.flags->desktop_recheck = false;
    w->turn(rig.batch({MoveRel{65536, 0}, MoveRel{65536, 0}}));
    EXPECT_TRUE(rig.flags->desktop_recheck) << "every failure asks for a check";
    EXPECT_EQ(rig.log.count("ввод принят не полностью"), 1u) << "later failures log at debug";
    EXPECT_EQ(rig.log.count("ОС не приняла ввод"), 1u);
    EXPECT_EQ(rig.stats->failed_batches, 2u);
    EXPECT_EQ(rig.stats->refused_batches, 2 * c.refused);
  }
}

TEST(InjectionWorker, CountsFlushesAndLatency) {
  Rig rig;
  auto tracker = std::make_shared<InjectTracker>();
  auto c = Rig::config();
  c.inject_tracker = tracker;
  auto w = rig.start(c);

  // An empty batch still counts, and gives a latency sample.
  w->turn(rig.batch({}));
  EXPECT_EQ(rig.stats->batches, 1u);
  EXPECT_EQ(rig.stats->latency_samples, 1u);
  EXPECT_EQ(rig.stats->latency_buckets[0], 1u);
  EXPECT_TRUE(rig.rec->batches.empty());

  // A tick stamped in the future has latency 0; 300 µs is bucket 2; an hour is the last one.
  w->turn(rig.batch({}, rig.now_ns + ns(5ms)));
  w->turn(rig.batch(
      {MoveAbs{1, 1}, MoveRel{0, 0}, Button{true, 1}, Wheel{120, 0}, Key{0x1E, 0, true}, Text{"x"}},
      rig.now_ns - ns(300us)));
  w->turn(rig.batch({}, 1));
  EXPECT_EQ(rig.stats->latency_buckets[0], 2u);
  EXPECT_EQ(rig.stats->latency_buckets[2], 1u);
  EXPECT_EQ(rig.stats->latency_buckets[63], 1u);
  EXPECT_EQ(rig.stats->latency_max_us, static_cast<std::uint32_t>((ns(1h) - 1) / 1000));
  EXPECT_EQ(rig.stats->latency_samples, 4u);
  EXPECT_EQ(rig.stats->batches, 4u);
  EXPECT_EQ(rig.stats->events, 6u);
  EXPECT_EQ(rig.stats->moves, 2u);
  EXPECT_EQ(rig.stats->buttons, 1u);
  EXPECT_EQ(rig.stats->wheels, 1u);
  EXPECT_EQ(rig.stats->keys, 1u);
  EXPECT_EQ(rig.stats->texts, 1u);
  EXPECT_EQ(rig.rec->batches.size(), 1u) << "one send per batch";
  EXPECT_EQ(tracker->injected_batches, 4u);
  EXPECT_EQ(tracker->last_injected_ns, rig.now_ns);
}

TEST(InjectionWorker, StatisticsLineAtMostEveryFiveSeconds) {
  Rig rig;
  auto w = rig.start();
  rig.stats->dropped_batches = 7;  // counted by the feeder
  for (int i = 0; i < 60; ++i) {   // 6 s of input ticks
    rig.advance(100ms);
    w->turn(rig.batch({MoveRel{65536, 0}}));
  }
  EXPECT_EQ(rig.log.count("инъекция: тиков"), 1u);
  EXPECT_EQ(
      rig.log.count("инъекция: тиков 50 события 50: moves=50 buttons=0 wheel=0 keys=0 unicode=0; "
                    "потеряно тиков 7, не принято ОС 0 (целиком 0), смен стола 1, отказов стола 0"),
      1u);
  // Idle turns never write it.
  rig.advance(10s);
  w->turn(std::nullopt);
  EXPECT_EQ(rig.log.count("инъекция: тиков"), 1u);
}

TEST(InjectionWorker, StopReleasesWhatIsHeld) {
  {
    Rig rig;
    auto w = rig.start();
    w->turn(rig.batch({Key{0x1E, 0, true}, Button{true, 3}}));
    rig.rec->batches.clear();
    w->finish();
    EXPECT_EQ(rig.rec->all(),
              (std::vector{scan_up(0x1E), InputRecord::mouse(0, 0, 0, MOUSEEVENTF_MIDDLEUP)}));
    EXPECT_EQ(rig.log.count("поток инъекции ввода остановлен, тиков 1 события 2"), 1u);
  }
  {
    Rig rig;
    auto w = rig.start();
    w->turn(rig.batch({Key{0x1E, 0, true}, Key{0x1E, 0, false}}));
    rig.rec->batches.clear();
    w->finish();
    EXPECT_TRUE(rig.rec->batches.empty()) << "nothing held, nothing sent";
  }
  {
    Rig rig;
    auto w = rig.start();
    w->turn(rig.batch({Key{0x1E, 0, true}}));
    rig.rec->accept_at_most = 0;
    w->finish();
    EXPECT_EQ(rig.log.count("финальное отпускание клавиш не прошло"), 1u);
    EXPECT_EQ(rig.log.count("поток инъекции ввода остановлен"), 1u);
  }
}

TEST(InjectionWorker, FailedBindKeepsTheKeys) {
  Rig rig;
  auto w = rig.start();
  w->turn(rig.batch({Key{0x1D, 0x04, true}}));
  rig.rec->batches.clear();
  rig.bind_fails = true;
  rig.flags->desktop_recheck = true;
  w->turn(std::nullopt);
  EXPECT_EQ(rig.stats->desktop_bind_failures, 1u);
  EXPECT_EQ(rig.log.count("input desktop не привязан"), 1u);
  EXPECT_TRUE(rig.rec->batches.empty());
  EXPECT_TRUE(w->injector().keys().holds_anything());
  EXPECT_EQ(w->desktop().name, "Default");
}

TEST(InjectionWorker, WinlogonInAnyCase) {
  for (const char* n : {"winlogon", "WinLogon", "WINLOGON"}) EXPECT_TRUE(is_winlogon_desktop(n));
  for (const char* n : {"Default", "winlogon2", "", "winlogo"})
    EXPECT_FALSE(is_winlogon_desktop(n));
}

}  // namespace
}  // namespace zv::input
