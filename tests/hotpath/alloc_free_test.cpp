// Hot-path operations must not allocate: count allocations made on this thread.
#include <gtest/gtest.h>

#include "agent/ltr.hpp"
#include "zv/app/metrics.hpp"
#include "zv/input/injection.hpp"
#include "zv/metrics/latency_histogram.hpp"
#include "zv/testing/counting_alloc.hpp"

using zv::testing::g_allocations;
using zv::testing::g_counting;

namespace zv::app {
namespace {

TEST(HotPaths, RecordAndPushDoNotAllocate) {
  auto hub = metrics_new({.ring_capacity = 64});
  metrics::LatencyHistogram hist;
  g_allocations = 0;
  g_counting = true;
  for (std::uint64_t i = 0; i < 1000; ++i) metrics::latency_hist_record(hist, i * 997);
  for (std::uint32_t i = 0; i < 64; ++i) metrics_push_event(*hub, FrameTimings{.frame_id = i});
  metrics_push_event(*hub, FrameTimings{});  // refused at capacity
  metrics_record_stage(*hub, 3, 12345);
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

// The long-term-reference bookkeeping runs once or twice per frame on the encode thread.
TEST(HotPaths, LongTermReferenceBookkeepingDoesNotAllocate) {
  host::agent::LtrState ltr;
  ltr.ltr_slots = 2;
  ltr.set_max_gap(16);
  std::uint64_t now = 1'000'000'000;
  g_allocations = 0;
  g_counting = true;
  for (std::uint32_t f = 0xFFFFFF00u; f != 0x100u; ++f, now += 16'666'666) {
    const bool idr = f == 0xFFFFFF00u;
    const auto plan = ltr.plan_frame(f, idr, f % 5 == 0, now);
    if (f % 7 == 3) {
      ltr.rollback();
      continue;
    }
    const auto r = ltr.on_encoded(f, idr || plan.idr, plan.mark, plan.mark_slot, now);
    if (r.marked) ltr.on_ack(r.marked_slot, f, now + 20'000'000);
    if (f % 50 == 0) ltr.on_loss(f - 2);
    if (f % 90 == 1) ltr.feedback(300'000'000, now);
    (void)ltr.stats();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  EXPECT_GT(ltr.stats().encode_ltr_ack_total, 0u);
}

}  // namespace
}  // namespace zv::app

namespace zv::input {
namespace {

// A viewer tick of 64 events: moves, a click, a wheel notch, keys with Shift, a character.
std::vector<InjectEvent> busy_tick() {
  std::vector<InjectEvent> e;
  for (int i = 0; i < 40; ++i) e.push_back(MoveAbs{i * 1500, i * 900});
  e.push_back(Button{true, 1});
  e.push_back(Button{false, 1});
  e.push_back(Wheel{120, 0});
  for (int i = 0; i < 10; ++i) {
    e.push_back(Key{static_cast<std::uint16_t>(0x10 + i), 0x01, true});
    e.push_back(Key{static_cast<std::uint16_t>(0x10 + i), 0x01, false});
  }
  e.push_back(Text{"\xD0\xB6"});
  return e;
}

TEST(HotPaths, InjectingABatchDoesNotAllocate) {
  InjectionPlatform p;
  p.send = [](std::span<const platform::InputRecord> r) {
    return platform::SendInputResult{static_cast<std::uint32_t>(r.size()), 0};
  };
  p.system_virtual_screen = [] { return VirtualScreen{0, 0, 1920, 1080}; };
  p.bind_input_desktop = []() -> std::expected<DesktopBinding, InjectError> {
    return DesktopBinding{"Default", false};
  };
  std::uint64_t now = 1'000'000'000;
  p.clock_ns = [&] { return now; };
  InjectionConfig c;
  c.width = 1920;
  c.height = 1080;
  InjectionWorker w(c, p, std::make_shared<InjectionStats>(), std::make_shared<InjectionFlags>(),
                    app::metrics_new({.ring_capacity = 64}));
  w.start();
  // The first turns bind the desktop and poll the layout (they log); then input flows, with no
  // statistics line within the counted turns (one every 5 s).
  const auto tick = busy_tick();
  for (int i = 0; i < 3; ++i) {
    now += 300'000'000;
    w.turn(InputBatch{tick, now, 0});
  }
  std::vector<InputBatch> batches(16, InputBatch{tick, now, 0});
  g_allocations = 0;
  g_counting = true;
  for (auto& b : batches) {
    now += 200'000'000;  // the periodic desktop check and layout poll run too
    w.turn(std::move(b));
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace zv::input
