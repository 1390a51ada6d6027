#pragma once
// The process-wide queue of limiter trace records and the registration of traced
// limiter instances with it. The queue exists only while the trace is switched on.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zv::transport {

struct TraceRecord {
  std::array<std::uint8_t, 48> body{};
  std::uint64_t time_us = 0;   // from the sink's start
  std::uint32_t instance = 0;
  std::uint32_t kind = 0;
};

inline constexpr std::uint32_t kTraceStartKind = 83;  // 'S'
inline constexpr std::size_t kTraceQueueCapacity = 262144;

class TraceSink {
 public:
  explicit TraceSink(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  void push(std::uint32_t kind, std::chrono::steady_clock::time_point at, std::uint32_t instance,
            const std::array<std::uint8_t, 48>& body);
  // Takes every waiting record out (the writer thread's side).
  std::vector<TraceRecord> take();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t take_instance();
  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  std::mutex mu_;
  std::vector<TraceRecord> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> next_instance_{1};
  std::chrono::steady_clock::time_point start_;
};

void push_trace_record(TraceSink& sink, std::uint32_t kind, std::chrono::steady_clock::time_point at,
                       std::uint32_t instance, const std::array<std::uint8_t, 48>& body);

// The process's sink, or null while the trace is off.
std::shared_ptr<TraceSink> trace_sink();
void set_trace_sink(std::shared_ptr<TraceSink> sink);

struct TracedLimiterState {
  std::shared_ptr<TraceSink> sink;  // null: not traced
  std::uint32_t instance = 0;
  std::chrono::steady_clock::time_point created;
};

// A fresh limiter state; with the trace on it gets the next instance number and writes
// its start record.
TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created);

}  // namespace zv::transport
