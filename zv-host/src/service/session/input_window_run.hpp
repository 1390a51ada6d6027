#pragma once
// The session's input-latency task: every 50 ms it samples the connection's round-trip time
// into the input windows (service/input_window.hpp), which close a window every 2 s with the
// host latencies the input injection collected, count the bulk test's phases apart and judge
// at each phase change. At the session's end the handler stops it, takes its accumulators and
// logs the session's summary and, with a bulk test, the final verdict.
//
//   InputWindowRun input{.host_latency = drain, .input_ticks = ticks, .bulk = bulk};
//   scope.spawn(input_window_task(input, connection, active));
//   ...
//   input.stop->store(true);
//   if (auto acc = co_await input.output->async_receive()) report_input_session_end(*acc, input);
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/input_window.hpp"
#include "zv/app/metrics.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::host::service {

struct InputWindowRun {
  // Takes what the input injection collected since the last call (none: nothing counted).
  InputWindows::Drain host_latency;
  // Input events handled so far (none: a session without input, always 0).
  std::function<std::uint64_t()> input_ticks;
  std::shared_ptr<app::MetricsHub> metrics;  // optional: the clock probes' smallest RTT
  std::optional<BulkTestState> bulk;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The task's accumulators once it has ended (closed without them if it was cancelled).
  std::shared_ptr<runtime::Channel<InputWindowAccumulators>> output =
      std::make_shared<runtime::Channel<InputWindowAccumulators>>(1);

  std::uint64_t ticks_now() const { return input_ticks ? input_ticks() : 0; }
  std::optional<std::uint32_t> rtt_min_us() const;
};

runtime::Task<void> input_window_task(InputWindowRun run,
                                      transport::TransportConnectionPtr connection,
                                      std::shared_ptr<const std::atomic<bool>> active);

// The session's summary "ввод: итог сессии" and, with a bulk test, the final verdict.
void report_input_session_end(const InputWindowAccumulators& acc, const InputWindowRun& run);

}  // namespace zv::host::service
