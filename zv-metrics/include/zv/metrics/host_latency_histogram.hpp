#pragma once
// Host input latency: how long a viewer's input took from its arrival on the host to its
// injection. 64 buckets of 125 µs (bucket 63 takes everything from 7875 µs on) and the
// largest value, all atomics, so that the injector records, the agent link drains and the
// service merges without a lock.
#include <array>
#include <atomic>
#include <cstdint>

namespace zv::metrics {

class HostLatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 64;
  static constexpr std::uint32_t kBucketUs = 125;

  struct Snapshot {
    std::array<std::uint32_t, kBuckets> buckets{};
    std::uint32_t max_us = 0;
    bool operator==(const Snapshot&) const = default;
  };

  static constexpr std::size_t bucket_of(std::uint32_t us) noexcept {
    const std::uint32_t b = us / kBucketUs;
    return b < kBuckets ? b : kBuckets - 1;
  }

  // One injected event that took `us` microseconds.
  void record_us(std::uint32_t us) noexcept {
    buckets_[bucket_of(us)].fetch_add(1, std::memory_order_relaxed);
    raise_max(us);
  }
  // Adds `count` to bucket `i` (a merge of counts taken elsewhere); wraps at 32 bits.
  void add(std::size_t i, std::uint32_t count) noexcept {
    buckets_[i].fetch_add(count, std::memory_order_relaxed);
  }
  void raise_max(std::uint32_t us) noexcept {
    std::uint32_t cur = max_us_.load(std::memory_order_relaxed);
    while (cur < us && !max_us_.compare_exchange_weak(cur, us, std::memory_order_relaxed)) {
    }
  }
  // Takes every bucket and the maximum, leaving 0 behind (each exchanged on its own).
  Snapshot drain() noexcept {
    Snapshot s;
    for (std::size_t i = 0; i < kBuckets; ++i)
      s.buckets[i] = buckets_[i].exchange(0, std::memory_order_relaxed);
    s.max_us = max_us_.exchange(0, std::memory_order_relaxed);
    return s;
  }
  Snapshot read() const noexcept {
    Snapshot s;
    for (std::size_t i = 0; i < kBuckets; ++i)
      s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.max_us = max_us_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<std::uint32_t>, kBuckets> buckets_{};
  std::atomic<std::uint32_t> max_us_{0};
};

}  // namespace zv::metrics
