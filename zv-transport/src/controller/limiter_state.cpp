#include "zv/transport/limiter_trace.hpp"

#include "zv/transport/scav_trace/trace_writer.hpp"

namespace zv::transport {

TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created,
                                            std::shared_ptr<scav_trace::TraceWriter> sink) {
  TracedLimiterState st;
  st.created = created;
  st.sink = std::move(sink);
  if (st.sink) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
    st.instance = st.sink->register_limiter(static_cast<scav_trace::MonoNs>(ns < 0 ? 0 : ns));
  }
  return st;
}

TracedLimiterState new_traced_limiter_state(std::chrono::steady_clock::time_point created) {
  return new_traced_limiter_state(created, scav_trace::trace_writer());
}

}  // namespace zv::transport
