// The input path's costs: one viewer tick of hot-path messages decoded into events, the
// injector turning a batch into records, the X planner turning records into XTest actions,
// and a whole batch sent to a real X server (Xvfb, started here when installed) with XTest.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "zv/input/injector.hpp"
#include "zv/input/input_records.hpp"
#include "zv/platform/x11_input.hpp"
#include "zv/platform/x_input_plan.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace zv::input;
using zv::platform::InputRecord;

// A typical busy tick: pointer moves, a click, a wheel notch and a few keys (64 events).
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

void BM_DecodeTick(benchmark::State& state) {
  const auto events = busy_tick();
  const auto wire = encode_input_batch(events, 1234, 0);
  std::vector<InjectEvent> out;
  out.reserve(128);
  for (auto _ : state) {
    out.clear();
    zv::proto::ByteView rest(wire);
    while (!rest.empty()) {
      auto m = zv::proto::parse_hotpath_message(rest);
      if (!m) break;
      auto d = decode_input_record(m->message);
      if (auto* e = std::get_if<InjectEvent>(&d)) out.push_back(std::move(*e));
      rest = rest.subspan(m->length);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_DecodeTick);

void BM_InjectorBatch(benchmark::State& state) {
  const auto events = busy_tick();
  std::size_t sent = 0;
  Injector inj({1920, 0, 1920, 1080, 0}, {0, 0, 3840, 1080}, [&](std::span<const InputRecord> r) {
    sent += r.size();
    return zv::platform::SendInputResult{static_cast<std::uint32_t>(r.size()), 0};
  });
  for (auto _ : state) {
    for (const auto& e : events) inj.apply_inject_event(e);
    benchmark::DoNotOptimize(inj.flush_pending_input());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.counters["records_per_batch"] =
      static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InjectorBatch);

std::vector<InputRecord> batch_records() {
  std::vector<InputRecord> records;
  Injector inj({0, 0, 1920, 1080, 0}, {0, 0, 1920, 1080}, [&](std::span<const InputRecord> r) {
    records.assign(r.begin(), r.end());
    return zv::platform::SendInputResult{static_cast<std::uint32_t>(r.size()), 0};
  });
  for (const auto& e : busy_tick()) inj.apply_inject_event(e);
  (void)inj.flush_pending_input();
  return records;
}

void BM_XInputPlan(benchmark::State& state) {
  const auto records = batch_records();
  zv::platform::XInputPlanner planner;
  planner.set_screen(1920, 1080);
  std::vector<zv::platform::XInputAction> actions;
  actions.reserve(256);
  for (auto _ : state) {
    actions.clear();
    planner.plan(records, actions);
    benchmark::DoNotOptimize(actions.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_XInputPlan);

// One batch through XTest to Xvfb, with a round trip after it so that the time includes the
// server handling the batch.
void BM_XTestBatch(benchmark::State& state) {
  static std::optional<zv::testing::Xvfb> server = zv::testing::Xvfb::start();
  if (!server) {
    state.SkipWithError("Xvfb is not installed or did not start");
    return;
  }
  auto in = zv::platform::x11::InputInjector::open(server->display());
  if (!in) {
    state.SkipWithError(in.error().message().c_str());
    return;
  }
  // Without the character: it is typed through a lent key code (a keyboard-map change).
  auto records = batch_records();
  records.resize(records.size() - 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in->send(records));
    benchmark::DoNotOptimize(in->virtual_screen());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_XTestBatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
