#pragma once
// A traced limiter's registration with the limiter trace: each new session controller
// takes the next instance number of the process-wide trace writer and writes its start
// record there, while the trace is switched on.

#include <chrono>
#include <cstdint>
#include <memory>

namespace zv::transport::scav_trace {
class TraceWriter;
}

namespace zv::transport {

struct TracedLimiterState {
  std::shared_ptr<scav_trace::TraceWriter> sink;  // null: the trace is off
  std::uint32_t instance = 0;
  std::chrono::steady_clock::time_point created;
};

// A fresh limiter state created at `created`, registered with `sink` when there is one.
TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created,
                                            std::shared_ptr<scav_trace::TraceWriter> sink);
// The same with the process's trace writer (set up from ZV_SCAV_TRACE).
TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created);

}  // namespace zv::transport
