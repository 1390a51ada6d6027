#include "service/session/input_window_run.hpp"

#include <chrono>

#include "service/video/media_link.hpp"
#include "zv/base/clock.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {

using namespace std::chrono_literals;
constexpr auto kTickPeriod = 50ms;

std::uint32_t rtt_us_of(const transport::TransportConnection& c) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(connection_rtt(c)).count();
  if (us <= 0) return 0;
  return us > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

}  // namespace

std::optional<std::uint32_t> InputWindowRun::rtt_min_us() const {
  return metrics ? rtt_min_us_of(app::metrics_min_window(*metrics)) : std::nullopt;
}

runtime::Task<void> input_window_task(InputWindowRun run,
                                      transport::TransportConnectionPtr connection,
                                      std::shared_ptr<const std::atomic<bool>> active) {
  // A cancelled task leaves no accumulators; its waiter sees the channel closed.
  struct CloseOnExit {
    std::shared_ptr<runtime::Channel<InputWindowAccumulators>> output;
    ~CloseOnExit() { output->close(); }
  } on_exit{run.output};
  InputWindows::Drain drain = run.host_latency;
  if (!drain) drain = [] { return metrics::HostLatencyHistogram::Snapshot{}; };
  InputWindows windows(std::move(drain), run.bulk, zv::mono_now_ns(), run.ticks_now());
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (run.stop->load(std::memory_order_relaxed)) break;
    if (connection->quic && connection->quic.is_closed()) break;
    InputTickReadings r;
    r.active = active->load(std::memory_order_relaxed);
    if (r.active) {
      r.rtt_us = rtt_us_of(*connection);
      r.input_ticks = run.ticks_now();
      r.rtt_min_us = run.rtt_min_us();
    }
    (void)windows.tick(zv::mono_now_ns(), r);
    // A late tick is not caught up: the next one is a full period after it.
    next += kTickPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kTickPeriod;
    co_await runtime::timer_until(next);
  }
  (void)run.output->try_send(windows.finish(run.ticks_now()));
}

std::uint64_t input_bucket_stage_ns(std::size_t i, std::optional<std::uint32_t> rtt_min_us) {
  constexpr std::size_t kLast = HostLatencyCounts::kBuckets - 1;
  const std::uint64_t centre = i < kLast ? std::uint64_t{i} * 125'000 + 62'000 : 7'875'000;
  return centre + (rtt_min_us ? std::uint64_t{*rtt_min_us} * 500 : 0);
}

void replay_input_histogram(const HostLatencyCounts& host, std::optional<std::uint32_t> rtt_min_us,
                            const std::function<void(std::uint64_t ns)>& record) {
  for (std::size_t i = 0; i < host.buckets.size(); ++i) {
    const auto ns = input_bucket_stage_ns(i, rtt_min_us);
    for (std::uint32_t n = 0; n < host.buckets[i]; ++n) record(ns);
  }
}

void end_input_windows(const std::optional<InputWindowAccumulators>& acc,
                       const InputWindowRun& run) {
  if (!acc) return;
  const auto rtt_min = run.rtt_min_us();
  report_input_window(InputWindows::session_summary(*acc, run.ticks_now(), rtt_min));
  if (run.bulk) judge_files_impact_on_input(*acc, *run.bulk, rtt_min);
  if (!run.metrics) return;
  auto& hub = *run.metrics;
  replay_input_histogram(acc->session_host, rtt_min, [&hub](std::uint64_t ns) {
    app::metrics_record_stage(hub, static_cast<std::uint8_t>(app::MetricsStage::InputE2e), ns);
  });
}

}  // namespace zv::host::service
