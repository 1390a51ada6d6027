// BLAKE3 throughput on 64 MiB per code path, compared with the independent `b3sum`
// (one thread) on the same data, the fastest path also in turns with it, zv-b3sum and b3sum in
// turns on the same file, and the cost of one 58-byte keyed hash (a probe tag).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zv/blake3/blake3.hpp"

namespace b3 = zv::blake3;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t big_size = 64u << 20;

const std::vector<std::uint8_t>& big_input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(big_size);
    std::mt19937_64 rng(2026);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

// One run per code path, the path's number as the argument.
void every_path(benchmark::internal::Benchmark* b) {
  for (auto path :
       {b3::Backend::portable, b3::Backend::sse41, b3::Backend::avx2, b3::Backend::avx512})
    b->Arg(static_cast<int>(path));
}

// `size` bytes of the input hashed whole on one path; the label names the path (and the size
// when it is not the 64 MiB that the comparison with b3sum uses).
void hash_on_path(benchmark::State& state, std::size_t size) {
  const auto backend = static_cast<b3::Backend>(state.range(0));
  if (!b3::select_backend(backend)) {
    state.SkipWithError("path not supported by this processor");
    return;
  }
  const auto data = std::span(big_input()).first(size);
  for (auto _ : state) benchmark::DoNotOptimize(b3::hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  std::string label(b3::backend_name(backend));
  if (size != big_size) label += " " + std::to_string(size >> 10) + " KiB";
  state.SetLabel(label);
  b3::select_backend(b3::best_backend());
}

void BM_Hash64MiB(benchmark::State& state) {
  hash_on_path(state, big_size);
}
BENCHMARK(BM_Hash64MiB)->Apply(every_path)->Unit(benchmark::kMillisecond);

// 1 MiB, which stays in the processor's caches between iterations: the kernels' own speed,
// without the wait for memory that 64 MiB adds.
void BM_Hash1MiB(benchmark::State& state) {
  hash_on_path(state, 1u << 20);
}
BENCHMARK(BM_Hash1MiB)->Apply(every_path)->Unit(benchmark::kMicrosecond);

// The path-probe tag: keyed hash over a 10-byte label and 48 packet bytes.
void BM_KeyedHash58(benchmark::State& state) {
  const auto backend = static_cast<b3::Backend>(state.range(0));
  if (!b3::select_backend(backend)) {
    state.SkipWithError("path not supported by this processor");
    return;
  }
  b3::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t msg[58] = {};
  for (auto _ : state) {
    auto d = b3::keyed_hash(key, msg);
    benchmark::DoNotOptimize(d);
    msg[20] ^= d[0];
  }
  state.SetLabel(std::string(b3::backend_name(backend)));
  b3::select_backend(b3::best_backend());
}
BENCHMARK(BM_KeyedHash58)->Apply(every_path);

// Wall time and CPU time (user and system) of one run.
struct Cost {
  double wall = -1, cpu = -1;
};

double child_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

Cost run_command(const std::string& cmd) {
  const double c0 = child_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          child_cpu_seconds() - c0};
}

struct Rates {
  double ours = -1, peer = -1;  // bytes per second
};
// Speed ratios, ours over b3sum's, each of one turn; median() sorts them.
struct Ratios {
  std::vector<double> wall, cpu;
};
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
struct Duel {
  Rates wall, cpu;
  Rates tool_wall, tool_cpu;  // zv-b3sum against b3sum, both on the file
  Ratios turns, tool_turns;
};

// Our fastest path on the 64 MiB in memory and b3sum on the same bytes in a file
// (page-cached), one thread, taken in turns so that both meet the same load; the best of each,
// by wall time and by CPU time (on a loaded machine the CPU time is the steadier figure: it
// leaves out the time spent waiting for a core). b3sum's start-up, measured on an empty file in
// the same turn, is taken off. Each turn's own ratios are kept too: their median compares runs
// that met the same moment's load, where the best of each may come from different moments.
Duel duel() {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) return {};
  const fs::path dir =
      fs::temp_directory_path() / ("zv-bench-blake3-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto& data = big_input();
  std::ofstream(dir / "big", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::ofstream(dir / "empty", std::ios::binary);
  const std::string base = "b3sum --num-threads 1 --no-names ";
  const std::string tool = std::string(ZV_B3SUM_PATH) + " --no-names ";
  Cost ours{1e9, 1e9}, big{1e9, 1e9}, empty{1e9, 1e9}, tool_big{1e9, 1e9}, tool_empty{1e9, 1e9};
  Ratios turns, tool_turns;
  const auto keep_best = [](Cost& best, const Cost& c) {
    best.wall = std::min(best.wall, c.wall);
    best.cpu = std::min(best.cpu, c.cpu);
  };
  for (int i = 0; i < 15; ++i) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b3::hash(data));
    const Cost o{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                 thread_cpu_seconds() - c0};
    keep_best(ours, o);
    const Cost e = run_command(base + "'" + (dir / "empty").string() + "' >/dev/null");
    const Cost b = run_command(base + "'" + (dir / "big").string() + "' >/dev/null");
    const Cost te = run_command(tool + "'" + (dir / "empty").string() + "' >/dev/null");
    const Cost tb = run_command(tool + "'" + (dir / "big").string() + "' >/dev/null");
    if (e.wall < 0 || b.wall < 0 || te.wall < 0 || tb.wall < 0) break;
    keep_best(empty, e);
    keep_best(big, b);
    keep_best(tool_empty, te);
    keep_best(tool_big, tb);
    const auto ratio = [](double peer, double mine) { return peer / std::max(mine, 1e-6); };
    turns.wall.push_back(ratio(b.wall - e.wall, o.wall));
    turns.cpu.push_back(ratio(b.cpu - e.cpu, o.cpu));
    tool_turns.wall.push_back(ratio(b.wall - e.wall, tb.wall - te.wall));
    tool_turns.cpu.push_back(ratio(b.cpu - e.cpu, tb.cpu - te.cpu));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (big.wall >= 1e9) return {};
  const auto size = static_cast<double>(data.size());
  const auto rate = [size](double with, double without) {
    return size / std::max(with - without, 1e-6);
  };
  const double peer_wall = rate(big.wall, empty.wall), peer_cpu = rate(big.cpu, empty.cpu);
  return {{size / ours.wall, peer_wall},
          {size / ours.cpu, peer_cpu},
          {rate(tool_big.wall, tool_empty.wall), peer_wall},
          {rate(tool_big.cpu, tool_empty.cpu), peer_cpu},
          turns,
          tool_turns};
}

// Remembers the best bytes per second of each path (over repetitions, aggregates
// left out) while printing as usual.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end())
        rates[r.report_label] = std::max(rates[r.report_label], it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const Duel d = duel();
  if (d.wall.peer <= 0) {
    std::printf("b3sum: не найден, сравнение пропущено\n");
    return 0;
  }
  std::printf("\nb3sum --num-threads 1, 64 MiB: %.2f GB/s\n", d.wall.peer / 1e9);
  for (const auto& [path, rate] : reporter.rates) {
    if (path.find(' ') == std::string::npos)
      std::printf("zv %-8s: %.2f GB/s, %.2fx b3sum\n", path.c_str(), rate / 1e9,
                  rate / d.wall.peer);
    else
      std::printf("zv %-8s: %.2f GB/s (in the caches)\n", path.c_str(), rate / 1e9);
  }
  const std::string best(b3::backend_name(b3::best_backend()));
  for (const auto& [what, r] : {std::pair{"wall time", d.wall}, std::pair{"CPU time", d.cpu}})
    std::printf(
        "in turns with b3sum, best of 15 each, %s: zv %s %.2f GB/s, b3sum %.2f GB/s, %.2fx\n", what,
        best.c_str(), r.ours / 1e9, r.peer / 1e9, r.ours / r.peer);
  for (const auto& [what, r] :
       {std::pair{"wall time", d.tool_wall}, std::pair{"CPU time", d.tool_cpu}})
    std::printf("zv-b3sum and b3sum on the same file, %s: %.2f GB/s vs %.2f GB/s, %.2fx\n", what,
                r.ours / 1e9, r.peer / 1e9, r.ours / r.peer);
  std::printf(
      "median of the turns' own ratios: zv %s %.2fx wall, %.2fx CPU; zv-b3sum %.2fx wall, "
      "%.2fx CPU\n",
      best.c_str(), median(d.turns.wall), median(d.turns.cpu), median(d.tool_turns.wall),
      median(d.tool_turns.cpu));
  return 0;
}
