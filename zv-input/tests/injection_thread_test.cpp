#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "recording_sender.hpp"
#include "zv/app/metrics.hpp"
#include "zv/input/injection_thread.hpp"
#include "zv/input/pointer_mode_thread.hpp"

namespace zv::input {
namespace {

using namespace std::chrono_literals;
using testing::scan_down;
using testing::scan_up;

// A sender for another thread: records under a lock, and the test waits for what it wants.
struct SharedRecords {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::InputRecord> records;

  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return records.size() >= n; });
  }
  std::vector<platform::InputRecord> copy() {
    std::lock_guard lk(mu);
    return records;
  }
};

InjectionPlatform platform_for(std::shared_ptr<SharedRecords> rec) {
  InjectionPlatform p;
  p.send = [rec](std::span<const platform::InputRecord> r) {
    {
      std::lock_guard lk(rec->mu);
      rec->records.insert(rec->records.end(), r.begin(), r.end());
    }
    rec->cv.notify_all();
    return platform::SendInputResult{static_cast<std::uint32_t>(r.size()), 0};
  };
  p.system_virtual_screen = [] { return VirtualScreen{0, 0, 1920, 1080}; };
  p.bind_input_desktop = []() -> std::expected<DesktopBinding, InjectError> {
    return DesktopBinding{"Default", false};
  };
  p.captured_display_number = [] { return 256u; };
  p.clock_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  return p;
}

InjectionConfig config(std::uint64_t capacity = 256) {
  InjectionConfig c;
  c.queue_capacity = capacity;
  c.width = 1920;
  c.height = 1080;
  return c;
}

InputBatch batch(std::vector<InjectEvent> events) {
  return InputBatch{std::move(events), 0, 0};
}

TEST(InjectionThread, InjectsBatchesAndReleasesKeysWhenStopped) {
  auto rec = std::make_shared<SharedRecords>();
  auto h = spawn_input_injection_thread(config(), platform_for(rec),
                                        app::metrics_new({.ring_capacity = 64}));
  ASSERT_TRUE(h.thread.joinable());
  const auto threads = runtime::live_edge_threads();
  const auto me = std::find_if(threads.begin(), threads.end(),
                               [](const auto& t) { return t.name == "zv-input-inject"; });
  ASSERT_NE(me, threads.end());
  EXPECT_EQ(me->stack_bytes, kInjectionStackBytes);

  ASSERT_TRUE(h.sender.try_send(batch({Key{0x1E, 0, true}, Key{0x1E, 0, false}})));
  ASSERT_TRUE(h.sender.try_send(batch({Key{0x2A, 1, true}})));
  ASSERT_TRUE(rec->wait_for(3));
  EXPECT_EQ(rec->copy(), (std::vector{scan_down(0x1E), scan_up(0x1E), scan_down(0x2A)}));

  // Stopping while idle ends the wait at once; Shift, still held, goes up.
  const auto t0 = std::chrono::steady_clock::now();
  h.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rec->copy().back(), scan_up(0x2A));
  EXPECT_EQ(h.stats->batches, 2u);
  EXPECT_EQ(h.stats->keys, 3u);
}

TEST(InjectionThread, EndsWhenEverySenderIsGone) {
  auto rec = std::make_shared<SharedRecords>();
  auto h = spawn_input_injection_thread(config(), platform_for(rec), nullptr);
  auto feeder = h.sender;  // a feeder's copy
  ASSERT_TRUE(feeder.try_send(batch({Button{true, 1}})));
  h.sender = InputBatchSender();
  ASSERT_TRUE(rec->wait_for(1));
  feeder = InputBatchSender();
  // The loop ends by itself and lets go of the button.
  ASSERT_TRUE(rec->wait_for(2));
  EXPECT_EQ(rec->copy().back(),
            platform::InputRecord::mouse(0, 0, 0, platform::MOUSEEVENTF_LEFTUP));
  h.thread.join();
}

TEST(InjectionThread, ChannelCapacity) {
  for (const auto& [requested, want] :
       {std::pair<std::uint64_t, std::size_t>{0, 8}, {1, 8}, {8, 8}, {256, 256}}) {
    auto h = spawn_input_injection_thread(config(requested),
                                          platform_for(std::make_shared<SharedRecords>()), nullptr);
    EXPECT_EQ(h.sender.capacity(), want) << requested;
    h.stop();
  }
}

TEST(PointerModeThread, PublishesUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int publications = 0;
  std::shared_ptr<PointerModeState> state;
  state = std::make_shared<PointerModeState>([&] {
    {
      std::lock_guard lk(mu);
      ++publications;
    }
    cv.notify_all();
  });
  PointerProbes probes;
  probes.probe = [] {
    // A program that confines the pointer to a part of the screen.
    return PointerProbe{false, Rect{0, 0, 1920, 1080}, Rect{100, 100, 900, 700}, std::nullopt};
  };
  probes.cursor_position = [] { return std::optional{std::pair{500, 400}}; };
  auto t = spawn_pointer_mode_thread(state, nullptr, probes);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  state->pointer_update(10, 10, false, 1);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return state->published().relative == 1; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  t->request_stop();
  t->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(state->published().clipped, 1);
}

}  // namespace
}  // namespace zv::input
