#pragma once
// The session's input-latency task: every 50 ms it samples the connection's round-trip time
// into the input windows (service/input_window.hpp), which close a window every 2 s with the
// host latencies the input injection collected, count the bulk test's phases apart and judge
// at each phase change. At the session's end the handler stops it, takes its accumulators,
// logs the session's summary "ввод: итог сессии" and, with a bulk test, the final verdict,
// and replays the session's host latencies into the metrics hub's input end-to-end stage.
//
//   InputWindowRun input{.host_latency = drain, .input_ticks = ticks, .bulk = bulk};
//   scope.spawn(input_window_task(input, connection, active));
//   ...
//   input.stop->store(true);
//   end_input_windows(co_await input.output->async_receive(), input);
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

// The value in ns that the host latency bucket `i` stands for in the input end-to-end stage:
// its centre (i × 125 µs + 62 µs; the open-ended last bucket its lower edge, 7 875 µs), plus
// half the smallest probe RTT when there is one (the path's one-way share).
std::uint64_t input_bucket_stage_ns(std::size_t i, std::optional<std::uint32_t> rtt_min_us);
// Replays the session's host latency histogram: each bucket's count times `record` with the
// bucket's value from `input_bucket_stage_ns`.
void replay_input_histogram(const HostLatencyCounts& host, std::optional<std::uint32_t> rtt_min_us,
                            const std::function<void(std::uint64_t ns)>& record);
// The input windows' part of the session's end, given what the task left (none: it failed or
// was cancelled, and nothing is logged or replayed): the summary, the bulk verdict, and the
// replay of the session's histogram into the metrics hub's input end-to-end stage.
void end_input_windows(const std::optional<InputWindowAccumulators>& acc,
                       const InputWindowRun& run);

}  // namespace zv::host::service
