// Receiving a 64 MiB image through the clipboard engine as 65536-byte chunks (a render
// waiting for it, as when a program pastes), against one memcpy of the same bytes into one
// buffer, which is what assembling them would cost (the engine keeps the chunks as they
// came). Each reports its time and the peak of heap bytes above what was held before it
// started (the chunks, built beforehand, are the input and not counted).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <benchmark/benchmark.h>

#include "zv/clipboard/clip_engine.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

// The replacements are kept out of line: inlined into a caller, the std::free of a delete
// meets the pointer of a call to operator new, which g++ reads as a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace zv::clipboard;
namespace proto = zv::proto;

constexpr std::size_t kImage = 64u * 1024 * 1024;
constexpr std::size_t kChunk = 65536;

class NoClipboard : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override { return 1; }
  void set_read_allowed(bool) override {}
  std::optional<ClipboardSnapshot> snapshot() override { return std::nullopt; }
  FormatRead read_format(std::uint32_t, std::uint64_t) override { return {}; }
};

std::vector<proto::ClipboardData> chunks_of_image(std::uint32_t tid) {
  std::vector<proto::ClipboardData> out;
  out.reserve(kImage / kChunk);
  for (std::size_t off = 0; off < kImage; off += kChunk) {
    proto::ClipboardData c;
    c.transaction_id = tid;
    c.format = static_cast<std::int32_t>(kind::kPng);
    c.offset = off;
    c.data.assign(kChunk, static_cast<std::uint8_t>(off >> 16));
    if (off == 0) {
      const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
      std::copy(std::begin(sig), std::end(sig), c.data.begin());
    }
    c.last = off + kChunk == kImage;
    out.push_back(std::move(c));
  }
  return out;
}

void report_peak(benchmark::State& state, std::int64_t base) {
  state.counters["peak_MiB"] = static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0);
  state.counters["peak_over_data_KiB"] =
      static_cast<double>(g_peak.load() - base - static_cast<std::int64_t>(kImage)) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  auto chunks = chunks_of_image(1);
  std::int64_t base = 0;
  for (auto _ : state) {
    base = g_live.load();
    g_peak.store(base);
    // One buffer of the image, filled chunk by chunk.
    std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[kImage]);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::memcpy(whole.get() + i * kChunk, chunks[i].data.data(), kChunk);
    }
    benchmark::DoNotOptimize(whole.get());
    benchmark::ClobberMemory();
  }
  report_peak(state, base);
}

void BM_EngineReceiveImage(benchmark::State& state) {
  NoClipboard cb;
  std::int64_t base = 0;
  std::int64_t peak_seen = 0;
  std::uint32_t tid = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++tid;
    ClipboardSyncState s = build_clipboard_state({}, 42);
    activate_sync(s, 1);
    proto::ClipboardFormatList offer;
    offer.transaction_id = tid;
    offer.entries.push_back({static_cast<std::int32_t>(kind::kPng), {}, kImage, false});
    (void)handle_inbound(s, in::PeerOffer{offer}, 0, cb);
    (void)start_render_pull(s, kind::kPng, 0);
    auto chunks = chunks_of_image(tid);
    base = g_live.load();
    g_peak.store(base);
    state.ResumeTiming();
    ClipOutputs last;
    for (auto& c : chunks) {
      // Each chunk is consumed as the decoder would hand it over, then freed.
      last = handle_inbound(s, in::PeerData{tid, std::move(c)}, 1, cb);
      c.data = {};
    }
    benchmark::DoNotOptimize(last.data());
    state.PauseTiming();
    if (last.empty() || !std::get<out::RenderBytes>(last.front()).bytes ||
        std::get<out::RenderBytes>(last.front()).bytes->size() != kImage) {
      state.SkipWithError("the image did not come out whole");
    }
    peak_seen = std::max(peak_seen, g_peak.load() - base);
    last.clear();
    chunks.clear();
    state.ResumeTiming();
  }
  g_peak.store(base + peak_seen);
  report_peak(state, base);
}

BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineReceiveImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
