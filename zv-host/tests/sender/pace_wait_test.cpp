// The pacing thread's tick sources on real threads: the metronome "zv-pace-tick" on the
// platform timer and the timed receive, what ends a wait, several ready events, closed
// channels, a timer that fails, the start-up measurement and the wake slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.hpp"
#include "service/pace_wait.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using Kind = PaceEvent::Kind;
using Clock = std::chrono::steady_clock;

bool tick_thread_running() {
  for (const auto& t : runtime::live_edge_threads())
    if (t.name == "zv-pace-tick") return true;
  return false;
}

EncodedSlice slice(std::uint32_t frame) {
  EncodedSlice s;
  s.frame_id = frame;
  return s;
}

struct Sources {
  std::string_view name;
  std::function<std::unique_ptr<PaceWait>()> open;
};
const Sources kSources[] = {
    {kMetronomeName, [] { return open_pace_wait(1ms); }},
    {kTimedRecvName, [] { return make_timed_recv_wait(1ms); }},
};

TEST(PaceWait, TheMetronomeRunsOnItsOwnThreadUntilDropped) {
  auto source = open_pace_wait(1ms);
  ASSERT_EQ(source->name(), kMetronomeName);
  EXPECT_TRUE(tick_thread_running());
  SliceChannel slices(2);
  WakeChannel wake(1);
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(source->wait(slices, wake).kind, Kind::Tick);
  // Twenty ticks of 1 ms; generous for a loaded machine, but not a timed receive of 1 s.
  EXPECT_LT(Clock::now() - start, 2s);
  source.reset();
  EXPECT_FALSE(tick_thread_running());
}

// The next event other than a tick.
PaceEvent next_event(PaceWait& source, SliceChannel& slices, WakeChannel& wake) {
  for (;;) {
    auto e = source.wait(slices, wake);
    if (e.kind != Kind::Tick) return e;
  }
}

TEST(PaceWait, ASliceOrAWakeUpEndsTheWait) {
  for (const auto& src : kSources) {
    SCOPED_TRACE(src.name);
    // The timed receive with a long period: only the slice or the wake-up can end its wait.
    auto source = src.name == kMetronomeName ? src.open() : make_timed_recv_wait(10s);
    SliceChannel slices(2);
    WakeChannel wake(1);
    const auto start = Clock::now();
    std::jthread producer([&] {
      std::this_thread::sleep_for(20ms);
      slices.try_send(slice(7));
    });
    auto e = next_event(*source, slices, wake);
    ASSERT_EQ(e.kind, Kind::Slice);
    EXPECT_EQ(e.slice->frame_id, 7u);
    EXPECT_LT(Clock::now() - start, 5s);
    producer.join();

    std::jthread waker([&] {
      std::this_thread::sleep_for(20ms);
      wake.try_send(Signal{});
    });
    EXPECT_EQ(next_event(*source, slices, wake).kind, Kind::Wake);
    waker.join();

    slices.close();
    EXPECT_EQ(next_event(*source, slices, wake).kind, Kind::SlicesClosed);
  }
}

TEST(PaceWait, SeveralReadyEventsComeOneAtATimeAndNoneIsLost) {
  for (const auto& src : kSources) {
    SCOPED_TRACE(src.name);
    auto source = src.open();
    for (int round = 0; round < 20; ++round) {
      SliceChannel slices(4);
      WakeChannel wake(1);
      slices.try_send(slice(1));
      slices.try_send(slice(2));
      wake.try_send(Signal{});
      std::vector<std::uint32_t> frames;
      int wakes = 0;
      for (int i = 0; i < 10 && (frames.size() < 2 || wakes < 1); ++i) {
        auto e = source->wait(slices, wake);
        if (e.kind == Kind::Slice) frames.push_back(e.slice->frame_id);
        if (e.kind == Kind::Wake) ++wakes;
      }
      EXPECT_EQ(frames, (std::vector<std::uint32_t>{1, 2}));
      EXPECT_EQ(wakes, 1);
      EXPECT_EQ(slices.size(), 0u);
    }
  }
}

TEST(PaceWait, AClosedWakeChannelNeverEndsAWait) {
  for (const auto& src : kSources) {
    SCOPED_TRACE(src.name);
    auto source = src.open();
    SliceChannel slices(2);
    WakeChannel wake(1);
    wake.close();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(source->wait(slices, wake).kind, Kind::Tick);
    slices.try_send(slice(3));
    EXPECT_EQ(source->wait(slices, wake).kind, Kind::Slice);
  }
}

// A timer that serves `good` waits and then fails.
class FailingTimer final : public DeadlineTimer {
 public:
  explicit FailingTimer(int good) : good_(good) {}
  std::expected<void, std::error_code> wait_until(Clock::time_point deadline) override {
    if (good_-- <= 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::this_thread::sleep_until(deadline);
    return {};
  }

 private:
  int good_;
};

TEST(PaceWait, AFailedTimerLeavesTimedReceives) {
  testing::LogCapture log;
  auto source = start_metronome(1ms, [] { return std::make_unique<FailingTimer>(3); });
  ASSERT_NE(source, nullptr);
  SliceChannel slices(2);
  WakeChannel wake(1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(source->wait(slices, wake).kind, Kind::Tick);
  EXPECT_EQ(log.count("метроном потока пейсинга остановился: такт по recv_timeout"), 1u)
      << log.all();
  EXPECT_FALSE(tick_thread_running());
  EXPECT_EQ(source->name(), kMetronomeName);
  // From then on a slice still ends the wait.
  slices.try_send(slice(4));
  EXPECT_EQ(source->wait(slices, wake).kind, Kind::Slice);

  // Without a timer there is no metronome, and the pacing thread gets the timed receive.
  EXPECT_EQ(start_metronome(1ms, [] { return nullptr; }), nullptr);
  EXPECT_FALSE(tick_thread_running());
  EXPECT_EQ(open_pace_wait(1ms, [] { return nullptr; })->name(), kTimedRecvName);
}

// A timer that sleeps and counts its waits.
class CountingTimer final : public DeadlineTimer {
 public:
  explicit CountingTimer(std::shared_ptr<std::atomic<int>> waits) : waits_(std::move(waits)) {}
  std::expected<void, std::error_code> wait_until(Clock::time_point deadline) override {
    ++*waits_;
    std::this_thread::sleep_until(deadline);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> waits_;
};

TEST(PaceWait, AQuietWaitRestsTheMetronomeAndTheNextWaitStartsItAgain) {
  auto waits = std::make_shared<std::atomic<int>>(0);
  auto source = start_metronome(1ms, [waits] { return std::make_unique<CountingTimer>(waits); });
  ASSERT_NE(source, nullptr);
  SliceChannel slices(2);
  WakeChannel wake(1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(source->wait(slices, wake).kind, Kind::Tick);
  // Nothing to send: the wait lasts its whole span, and the metronome's timer rests (the
  // period it was in when the rest began may still end).
  const int before = waits->load();
  const auto start = Clock::now();
  EXPECT_EQ(source->wait_quiet(slices, wake, 80ms).kind, Kind::Tick);
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_LE(waits->load() - before, 2) << "not one a millisecond";
  // A slice ends a quiet wait at once.
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    slices.try_send(slice(9));
  });
  const auto e = source->wait_quiet(slices, wake, 10s);
  ASSERT_EQ(e.kind, Kind::Slice);
  EXPECT_EQ(e.slice->frame_id, 9u);
  producer.join();
  // The next ordinary waits tick again.
  const int resting = waits->load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(source->wait(slices, wake).kind, Kind::Tick);
  EXPECT_GE(waits->load() - resting, 4);
  // The timed receive's quiet wait is a timed receive of that span.
  auto timed = make_timed_recv_wait(1ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(timed->wait_quiet(slices, wake, 30ms).kind, Kind::Tick);
  EXPECT_GE(Clock::now() - t0, 30ms);
}

TEST(PaceWait, MeasuringTakesTheLongestOfTheTimedWaits) {
  auto source = make_timed_recv_wait(2ms);
  // A clock that never moves measures 0; one that runs backwards too.
  EXPECT_EQ(measure_pace_tick(*source, 3, [] { return std::uint64_t{5}; }).count(), 0);
  std::uint64_t t = 1'000'000;
  EXPECT_EQ(measure_pace_tick(*source, 3, [&] { return t -= 10; }).count(), 0);
  // A clock that steps 1, 2, 3 ms per reading pair gives the longest step.
  std::vector<std::uint64_t> readings{0, 1'000'000, 2'000'000, 4'000'000, 5'000'000, 8'000'000};
  std::size_t i = 0;
  EXPECT_EQ(measure_pace_tick(*source, 3, [&] { return readings[i++]; }).count(), 3'000'000);
  EXPECT_EQ(i, 6u);
  const auto real = measure_pace_tick(*source, 3, [] {
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  });
  EXPECT_GE(real, 2ms);
}

TEST(WakeSlot, OnlyTheRegisteredChannelIsWokenAndANewerOneStays) {
  WakeSlot slot;
  slot.wake();  // nothing registered: nothing happens
  auto first = std::make_shared<WakeChannel>(1);
  slot.register_sender(first);
  slot.wake();
  slot.wake();  // a wake-up is already pending
  EXPECT_EQ(first->size(), 1u);
  auto second = std::make_shared<WakeChannel>(1);
  slot.register_sender(second);
  slot.unregister_if(first);  // the old owner leaves: the newer registration stays
  EXPECT_EQ(slot.registered(), second);
  slot.unregister_if(second);
  EXPECT_EQ(slot.registered(), nullptr);
}

}  // namespace
}  // namespace zv::host::service
