// Pacer costs: push + poll per packet with all eight queues in use, and the release timing
// error of a 20 Mbit/s flow of 1200-byte packets polled every millisecond.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "zv/transport/pacer/pacer.hpp"

using namespace zv::transport;
using namespace zv::transport::pacer;

namespace {

PacedPacket video(std::uint32_t seq, std::uint32_t frame, const std::vector<std::uint8_t>& tmpl) {
  std::vector<std::uint8_t> b = tmpl;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
  }
  PacedPacket p;
  p.payload = SharedBytes(std::move(b));
  p.len = p.payload.size();
  return p;
}

// Push one packet into each of the eight queues, then poll until all eight are out.
void BM_PushPoll8Queues(benchmark::State& state) {
  // Fast enough that the budget rarely holds a packet back; bulk rides on idle main budget.
  Pacer pacer(1'000'000'000, 50);
  const SharedBytes small(std::vector<std::uint8_t>(200, 1));
  const SharedBytes chunk(std::vector<std::uint8_t>(1200, 2));
  std::vector<std::uint8_t> tmpl(1200, 0);
  const PacedPacket vid = video(1, 1, tmpl);
  std::uint64_t now = 0;
  std::uint64_t released = 0;
  for (auto _ : state) {
    now += 100'000;
    pacer.push_forced(kInput, {1, small, small.size(), 0, 0, kInput}, now);
    pacer.push_replacing(kCursorPosition, {1, small, small.size(), 0, 0, kCursorPosition}, now);
    pacer.push_audio({1, small, small.size(), 0, 0, kAudio}, now);
    pacer.push_forced(kVideo, vid, now);
    pacer.push_forced(kCursorShape, {1, small, small.size(), 0, 0, kCursorShape}, now);
    pacer.push_forced(kTileRefine, {1, small, small.size(), 0, 0, kTileRefine}, now);
    pacer.push_bulk_chunk(kClipboard, {1, chunk, chunk.size(), 0, 0, kClipboard}, now);
    pacer.push_bulk_chunk(kFiles, {1, chunk, chunk.size(), 0, 0, kFiles}, now);
    while (pacer.total_queued() > 0) {
      if (auto r = pacer.poll(now)) {
        ++released;
        benchmark::DoNotOptimize(r->len);
      } else {
        now += 10'000;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(released));
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(released), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushPoll8Queues);

// A 20 Mbit/s flow: packet i becomes ready at i × 480 µs; the loop polls every 1 ms. The
// deviation is the release time minus the packet's ideal time on the 20 Mbit/s schedule.
void BM_ReleaseTimingError(benchmark::State& state) {
  constexpr std::uint32_t kRate = 20'000'000;
  constexpr std::uint64_t kSpacing = 1200ull * 8 * 1'000'000'000 / kRate;  // 480 µs
  constexpr int kPackets = 20'000;
  std::vector<double> dev_us;
  std::vector<std::uint8_t> tmpl(1200, 0);
  for (auto _ : state) {
    dev_us.clear();
    Pacer pacer(kRate, 50);
    int pushed = 0;
    for (std::uint64_t now = 0; static_cast<int>(dev_us.size()) < kPackets; now += 1'000'000) {
      while (pushed < kPackets && static_cast<std::uint64_t>(pushed) * kSpacing <= now) {
        pacer.push_forced(kVideo,
                          video(static_cast<std::uint32_t>(pushed),
                                static_cast<std::uint32_t>(pushed / 40), tmpl),
                          static_cast<std::uint64_t>(pushed) * kSpacing);
        ++pushed;
      }
      while (auto r = pacer.poll(now)) {
        const std::uint64_t ideal = media_seq(r->payload) * kSpacing;
        dev_us.push_back((static_cast<double>(now) - static_cast<double>(ideal)) / 1000.0);
      }
    }
  }
  std::sort(dev_us.begin(), dev_us.end());
  auto pct = [&](double q) {
    return dev_us[static_cast<std::size_t>(q * static_cast<double>(dev_us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = dev_us.back();
}
BENCHMARK(BM_ReleaseTimingError)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
