// Hot-path costs of the metrics: one latency histogram record and one ring push.
#include <benchmark/benchmark.h>

#include "zv/app/metrics.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace {

void BM_LatencyHistRecord(benchmark::State& state) {
  zv::metrics::LatencyHistogram h;
  std::uint64_t v = 0;
  for (auto _ : state) {
    zv::metrics::latency_hist_record(h, v);
    v = (v + 7919) & 0xFFFFFF;
  }
}
BENCHMARK(BM_LatencyHistRecord);

void BM_RingPush(benchmark::State& state) {
  auto hub = zv::app::metrics_new({.ring_capacity = 65536});
  zv::app::FrameTimings f;
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    f.frame_id = static_cast<std::uint32_t>(pushed);
    benchmark::DoNotOptimize(zv::app::metrics_push_event(*hub, f));
    if (++pushed == 65536) {
      // Drain outside the timed region so that every push lands in free room.
      state.PauseTiming();
      zv::app::metrics_push_frame(*hub, ~0ULL);
      pushed = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RingPush);

}  // namespace

BENCHMARK_MAIN();
