#include "zv/transport/limiter_trace.hpp"

#include <cstring>
#include <limits>

namespace zv::transport {
namespace {

std::uint64_t micros_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point at) {
  if (at < start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
  return static_cast<std::uint64_t>(us);
}

std::mutex g_sink_mu;
std::shared_ptr<TraceSink> g_sink;

}  // namespace

TraceSink::TraceSink(std::chrono::steady_clock::time_point start) : start_(start) { queue_.reserve(kTraceQueueCapacity); }

void TraceSink::push(std::uint32_t kind, std::chrono::steady_clock::time_point at, std::uint32_t instance,
                     const std::array<std::uint8_t, 48>& body) {
  TraceRecord r{body, micros_since(start_, at), instance, kind};
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < kTraceQueueCapacity) {
      queue_.push_back(r);
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<TraceRecord> TraceSink::take() {
  std::vector<TraceRecord> out;
  out.reserve(kTraceQueueCapacity);
  std::lock_guard lk(mu_);
  out.swap(queue_);
  return out;
}

std::uint64_t TraceSink::take_instance() { return next_instance_.fetch_add(1, std::memory_order_relaxed); }

void push_trace_record(TraceSink& sink, std::uint32_t kind, std::chrono::steady_clock::time_point at,
                       std::uint32_t instance, const std::array<std::uint8_t, 48>& body) {
  sink.push(kind, at, instance, body);
}

std::shared_ptr<TraceSink> trace_sink() {
  std::lock_guard lk(g_sink_mu);
  return g_sink;
}

void set_trace_sink(std::shared_ptr<TraceSink> sink) {
  std::lock_guard lk(g_sink_mu);
  g_sink = std::move(sink);
}

TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created) {
  TracedLimiterState st;
  st.created = created;
  st.sink = trace_sink();
  if (!st.sink) return st;
  const std::uint64_t n = st.sink->take_instance();
  st.instance = n >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  std::array<std::uint8_t, 48> body{};
  const std::uint64_t us = micros_since(st.sink->start(), created);
  const std::int64_t v = us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(us);
  std::memcpy(body.data(), &v, sizeof(v));  // little-endian on every supported target
  st.sink->push(kTraceStartKind, created, st.instance, body);
  return st;
}

}  // namespace zv::transport
