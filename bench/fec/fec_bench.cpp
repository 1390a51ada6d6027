// Encode throughput of the erasure code in MB/s of data shards, per kernel path.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zv/fec/reed_solomon.hpp"

namespace {

using zv::fec::Path;

// Takes k data shards, r recovery shards and the shard length from the benchmark arguments. An
// unsupported path is skipped before any encoder is built for it.
void BM_Encode(benchmark::State& state, Path path) {
  if (!zv::fec::path_supported(path)) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto r = static_cast<std::size_t>(state.range(1));
  const auto len = static_cast<std::size_t>(state.range(2));
  // The fixed seed gives identical input on every run and for both paths, so timings compare like
  // with like.
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> data(k * len);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> out(len);
  zv::fec::Encoder enc(path);
  for (auto _ : state) {
    // Reset, shard adds, encode and recovery copies all sit inside the timed loop, so the figure
    // covers the whole cycle rather than the kernel alone.
    if (!enc.reset(k, r, len)) state.SkipWithError("reset");
    for (std::size_t i = 0; i < k; ++i) {
      if (!enc.add_data_shard(std::span(data).subspan(i * len, len))) state.SkipWithError("add");
    }
    if (!enc.encode()) state.SkipWithError("encode");
    for (std::size_t i = 0; i < r; ++i) {
      if (!enc.copy_recovery(i, out)) state.SkipWithError("copy");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts data bytes only: k=8, r=2, len=1186 gives 9488 bytes per iteration, and the two
  // recovery shards add nothing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * len));
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({8, 2, 1186})->Args({32, 8, 1186})->Args({128, 32, 1186})->Args({1024, 512, 1186});
}

BENCHMARK_CAPTURE(BM_Encode, portable, Path::portable)->Apply(Shapes);
BENCHMARK_CAPTURE(BM_Encode, avx2, Path::avx2)->Apply(Shapes);

}  // namespace
