// Pasting the peer's files: materialising a 1 GiB file from a peer side that keeps it in
// memory and delivers 1 MiB pieces (never more than the resume threshold ahead of the
// reader), against `cp` of a 1 GiB file on the same disk in the same run. The folder is a
// temporary one beside the system's temporary files and is removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <benchmark/benchmark.h>

#include "zv/clipboard/vfile_object.hpp"
#include "zv/clipboard/vfile_paste.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zv::clipboard;

// The file is 1024 whole pieces. It must stay a multiple of kPiece, because the producer sends
// full pieces only and a remainder would carry the last one past the end.
constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr std::size_t kPiece = 1 << 20;

// Stands in for the peer: every contents request starts a producer thread that pushes the one
// prepared piece again and again, so the file never exists in memory as a whole.
class MemorySource final : public VfileSource {
 public:
  MemorySource() : piece_(kPiece) {
    for (std::size_t i = 0; i < piece_.size(); ++i) piece_[i] = static_cast<std::uint8_t>(i * 13);
    group_ = std::make_shared<const VfileGroup>(VfileGroup{{"big.bin", kFileBytes, 0, 0, false}});
  }
  // The threads use piece_, mu_ and cv_ through this, so they must be joined before those members
  // go; stop_ also ends a producer still waiting for room.
  ~MemorySource() override {
    stop_ = true;
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::expected<VfileGroupRef, std::uint32_t> fetch_group(std::uint32_t, MonoNs) override {
    return group_;
  }
  std::expected<std::optional<VfileGroupRef>, std::uint32_t> poll_group(std::uint32_t) override {
    return std::optional<VfileGroupRef>(group_);
  }
  // Returns at once, so the producer may already be pushing before the caller has the result. The
  // thread's copy of feed keeps the feed alive.
  std::expected<std::uint32_t, std::uint32_t> request_contents(std::uint32_t, std::uint32_t,
                                                               std::uint64_t offset,
                                                               std::shared_ptr<VfileFeed> feed,
                                                               bool, std::uint32_t) override {
    set_vfile_resume_notifier(*feed, [this] { cv_.notify_all(); });
    threads_.emplace_back([this, feed, offset] {
      for (std::uint64_t at = offset; at < kFileBytes && !stop_;) {
        {
          std::unique_lock lock(mu_);
          // The notifier signals without holding mu_, so a wake-up can fall between the test and
          // the wait; the 10 ms limit has the test repeated. A kPiece above kVfileResumeThreshold
          // would never pass, even with an empty feed.
          while (!stop_ && feed->buffered() + kPiece > kVfileResumeThreshold)
            cv_.wait_for(lock, std::chrono::milliseconds(10));
          // What the feed will hold once this piece is in, so the figure stays within the
          // threshold unless stop_ cut the wait short.
          max_ahead = std::max<std::uint64_t>(max_ahead, feed->buffered() + kPiece);
        }
        // A refused chunk ends the thread without the end mark or the finish call below.
        if (!push_vfile_chunk(*feed, 0, at, piece_)) return;
        at += kPiece;
      }
      push_vfile_end(*feed, 0);
      finish_vfile_feed(*feed, 0, false);
    });
    return 2;
  }
  void cancel_contents(std::uint32_t) override {}

  std::uint64_t max_ahead = 0;

 private:
  Bytes piece_;
  VfileGroupRef group_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The process id keeps two simultaneous runs apart. Both benchmarks share the folder, and each
// removes it when done.
fs::path bench_dir() {
  return fs::temp_directory_path() / ("zv-vfile-bench-" + std::to_string(::getpid()));
}

void BM_MaterialiseVfile1GiB(benchmark::State& state) {
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  std::uint64_t ahead = 0;
  for (auto _ : state) {
    // A new source for each pass, so max_ahead starts from 0 and ahead keeps the largest value of
    // all passes.
    auto source = std::make_shared<MemorySource>();
    auto reg = new_vfile_registry(1, source, kVfileReadTimeoutNs, kVfileGroupTimeoutNs);
    VirtualFileDataObject obj({1, 2, 3, 4, 5, 6}, {}, nullptr, nullptr, {}, reg);
    const fs::path folder = dir / "paste";
    std::stop_source stop;
    const auto out = materialise_vfiles(obj, folder, stop.get_token());
    // SkipWithError does not leave the function, so the folder is still removed below.
    if (!out.ok) state.SkipWithError(out.error.c_str());
    ahead = std::max(ahead, source->max_ahead);
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["max_ahead_bytes"] = static_cast<double>(ahead);
}

void BM_Cp1GiB(benchmark::State& state) {
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  {
    // The inner block closes the stream, which flushes its last bytes to disk before cp reads the
    // file.
    std::ofstream out(dir / "src.bin", std::ios::binary);
    std::vector<char> piece(kPiece);
    // The same byte pattern as MemorySource's piece, so both benchmarks write identical data.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 13);
    for (std::uint64_t at = 0; at < kFileBytes; at += kPiece) out.write(piece.data(), kPiece);
  }
  const std::string cmd =
      "cp '" + (dir / "src.bin").string() + "' '" + (dir / "dst.bin").string() + "'";
  for (auto _ : state) {
    // The time includes starting the shell and cp itself.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    // Removed off the clock, so each pass creates its target anew instead of overwriting the
    // previous copy.
    fs::remove(dir / "dst.bin");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

// Wall time, because the work is partly done by the producer thread here and by a child process in
// the cp case, which the main thread's CPU time would miss.
BENCHMARK(BM_MaterialiseVfile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
