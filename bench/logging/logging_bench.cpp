// Cost of a disabled call site, and of an enabled record reaching the file output's queue.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "zv/app/log.hpp"

namespace {

// Installed once for the whole program: file output only, "info" for everything.
zv::app::LogGuard& installed() {
  static zv::app::LogGuard guard = [] {
    const auto dir = std::filesystem::temp_directory_path() / "zv-bench-logging";
    auto g = zv::app::init_logging(zv::app::LogSettings{dir, "info", false}, "bench");
    if (!g) std::abort();
    return std::move(*g);
  }();
  return guard;
}

void BM_DisabledCallSite(benchmark::State& state) {
  installed();
  std::uint64_t i = 0;
  for (auto _ : state) {
    ZV_DEBUG("zv_host::bench", "never shown", zv::app::log::field("i", ++i));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledCallSite);

void BM_EnabledRecordToQueue(benchmark::State& state) {
  installed();
  std::uint64_t i = 0;
  for (auto _ : state) {
    ZV_INFO("zv_host::bench", "кадр отправлен", zv::app::log::field("frame", ++i),
            zv::app::log::field("bytes", 12345));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledRecordToQueue)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
