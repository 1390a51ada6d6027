#pragma once
// What the injection thread did, in a block of atomics that its owner reads at any time
// without a lock. The 64-bit counters only grow; a reader may take `latency_buckets` and
// `latency_max_us` with an exchange against 0, so that they cover the time since its last
// read.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace zv::input {

struct InjectionStats {
  std::atomic<std::uint64_t> batches{0};          // batches handed to the sender
  std::atomic<std::uint64_t> events{0};           // events in those batches
  std::atomic<std::uint64_t> dropped_batches{0};  // dropped by the feeder: the channel was full
  std::atomic<std::uint64_t> desktop_switches{0};
  std::atomic<std::uint64_t> failed_batches{0};  // the sender did not accept every record
  std::atomic<std::uint64_t> flush_ns_total{0};
  std::atomic<std::uint64_t> flush_ns_max{0};
  std::atomic<std::uint64_t> latency_samples{0};
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> buttons{0};
  std::atomic<std::uint64_t> wheels{0};
  std::atomic<std::uint64_t> keys{0};
  std::atomic<std::uint64_t> texts{0};
  std::atomic<std::uint64_t> refused_batches{0};  // failed batches of which nothing was accepted
  std::atomic<std::uint64_t> desktop_bind_failures{0};
  std::atomic<std::uint64_t> geometry_updates{0};
  std::atomic<std::uint64_t> geometry_word{0};  // packed like the display-mode word
  // Bucket k counts batches whose latency was k · 125 µs up to (k + 1) · 125 µs; the last
  // bucket takes everything longer.
  std::array<std::atomic<std::uint32_t>, 64> latency_buckets{};
  std::atomic<std::uint32_t> latency_max_us{0};
};

inline constexpr std::uint32_t kLatencyBucketUs = 125;

// "тиков N события N: moves=N buttons=N wheel=N keys=N unicode=N; потеряно тиков N, не
// принято ОС N (целиком N), смен стола N, отказов стола N"
std::string injection_statistics_text(const InjectionStats& stats);

// Raises `cell` to `value` when it is larger.
template <class T>
void atomic_raise(std::atomic<T>& cell, T value) noexcept {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// For the caller: when the thread last injected, and how many batches.
struct InjectTracker {
  std::atomic<std::uint64_t> last_injected_ns{0};
  std::atomic<std::uint64_t> injected_batches{0};
};

}  // namespace zv::input
