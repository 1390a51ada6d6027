#pragma once
// How quickly the host handles the viewer's input, in windows of 2 s: the host-side latency
// of injected input (from the shared histogram the injection fills) and the path's RTT
// sampled every 50 ms, summarised with percentiles and logged as "ввод: окно 2 с", summed
// for the session and, while the diagnostic bulk test runs, for each of its phases, with a
// verdict on what the bulk transfer did to input latency.
//
// `InputWindows` is the core on explicit times and readings; the session's task feeds it one
// tick every 50 ms.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zv/metrics/host_latency_histogram.hpp"

namespace zv::host::service {

// Counts in buckets of `W` µs, the last open-ended, and the largest value.
template <std::size_t B, std::uint32_t W>
struct LatencyCounts {
  static constexpr std::size_t kBuckets = B;
  static constexpr std::uint32_t kWidthUs = W;
  std::array<std::uint32_t, B> buckets{};
  std::uint32_t max_us = 0;

  void add_sample(std::uint32_t us) noexcept;
  void add(const LatencyCounts& o) noexcept;
  void add(const metrics::HostLatencyHistogram::Snapshot& s) noexcept;
  std::uint64_t count() const noexcept;
  // The value at `permille` (the bucket's upper edge, lowered to the maximum but never below
  // the bucket's lower edge; the last bucket gives the maximum); none when empty.
  std::optional<std::uint32_t> percentile(std::uint32_t permille) const noexcept;
};
using HostLatencyCounts = LatencyCounts<64, 125>;
using RttCounts = LatencyCounts<256, 250>;

struct InputWindowSummary {
  std::uint64_t n = 0;
  std::uint64_t input_ticks = 0;
  std::uint64_t rtt_samples = 0;
  std::uint32_t host_p50_us = 0, host_p95_us = 0, host_max_us = 0;
  std::uint32_t srtt_p50_us = 0, srtt_p95_us = 0;
  std::uint32_t rtt_min_us = 0;
  std::uint32_t e2e_p95_us = 0;
};
InputWindowSummary summarize_input_window(const HostLatencyCounts& host, const RttCounts& rtt,
                                          std::uint64_t input_ticks,
                                          std::optional<std::uint32_t> rtt_min_us) noexcept;

// Phases of the diagnostic bulk test; kNoPhase for windows that count for none.
enum : std::uint8_t { kPhaseBase = 0, kPhaseBulk = 1, kPhaseAfter = 2, kNoPhase = 255 };
// "base", "bulk" or "after"; any other value counts as base.
std::string_view bulk_phase_name(std::uint8_t phase) noexcept;

struct InputWindowAccumulators {
  std::uint64_t window_tick_baseline = 0;
  std::uint64_t session_tick_baseline = 0;
  HostLatencyCounts window_host, session_host;
  RttCounts window_rtt, session_rtt;
  std::array<HostLatencyCounts, 3> phase_host{};
  std::array<RttCounts, 3> phase_rtt{};
};

struct InputPhaseStats {
  std::uint64_t n = 0;
  std::uint64_t rtt_samples = 0;
  std::uint32_t host_p95_us = 0;
  std::uint32_t rtt_p95_us = 0;
  std::uint32_t e2e_p95_us = 0;
};
InputPhaseStats phase_stats(const InputWindowAccumulators& a, std::uint8_t phase,
                            std::optional<std::uint32_t> rtt_min_us) noexcept;

// The diagnostic bulk test's shared cells.
struct BulkTestState {
  std::shared_ptr<std::atomic<std::uint8_t>> phase = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> elapsed_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The bulk stream's share of the link at saturation, permille; the u32 maximum while none.
  std::shared_ptr<std::atomic<std::uint32_t>> p7_share_permille =
      std::make_shared<std::atomic<std::uint32_t>>(0xFFFF'FFFFu);
  // Set when the test stopped early (the stream did not open, a write failed, the byte limit
  // was used up): the bulk phase turns to after.
  std::shared_ptr<std::atomic<std::uint8_t>> stopped =
      std::make_shared<std::atomic<std::uint8_t>>(0);
  std::uint64_t start_after_ms = 0;  // [diag] bulk_start_after_s
  std::uint64_t duration_s = 0;      // [diag] bulk_duration_s
};

// What the bulk transfer did to input latency.
struct InputVerdict {
  double impact_ms = 0.0;
  std::int64_t host_delta_p95_us = 0;
  std::int64_t srtt_delta_p95_us = 0;
  std::string p7_share_pct = "NO_DATA";
  std::string_view verdict = "NO_DATA";
};
InputVerdict judge_input_verdict(const InputPhaseStats& base, const InputPhaseStats& bulk,
                                 std::uint32_t p7_share_permille);

// The log records.
void log_input_window(const InputWindowSummary& s, std::uint8_t phase);
void report_input_window(const InputWindowSummary& s);
void judge_files_impact_on_input(const InputWindowAccumulators& a, const BulkTestState& bulk,
                                 std::optional<std::uint32_t> rtt_min_us);

// What one tick reads.
struct InputTickReadings {
  bool active = false;
  std::uint32_t rtt_us = 0;
  std::uint64_t input_ticks = 0;  // input events handled so far
  std::optional<std::uint32_t> rtt_min_us;
};

class InputWindows {
 public:
  static constexpr std::uint64_t kWindowNs = 2'000'000'000;
  // Takes what the input injection collected since the last call, leaving zeros behind.
  using Drain = std::function<metrics::HostLatencyHistogram::Snapshot()>;

  // `shared` is drained here; `bulk` is present while the session runs the bulk test.
  InputWindows(metrics::HostLatencyHistogram& shared, std::optional<BulkTestState> bulk,
               std::uint64_t now_ns, std::uint64_t input_ticks);
  InputWindows(Drain drain, std::optional<BulkTestState> bulk, std::uint64_t now_ns,
               std::uint64_t input_ticks);
  // One 50 ms tick; returns the summary of a window it closed.
  std::optional<InputWindowSummary> tick(std::uint64_t now_ns, const InputTickReadings& r);
  // The end: the last partial window goes into the session's totals only.
  InputWindowAccumulators finish(std::uint64_t input_ticks);

  // The session's summary as the session handler logs it at the end.
  static InputWindowSummary session_summary(const InputWindowAccumulators& a,
                                            std::uint64_t input_ticks,
                                            std::optional<std::uint32_t> rtt_min_us) noexcept;

  const InputWindowAccumulators& accumulators() const { return acc_; }

 private:
  void drain_shared();
  InputWindowSummary close_window(std::uint64_t now_ns, const InputTickReadings& r);

  Drain drain_;
  std::optional<BulkTestState> bulk_;
  InputWindowAccumulators acc_;
  std::uint64_t window_start_ns_ = 0;
  bool started_ = false;
  std::uint8_t last_phase_ = kNoPhase;
};

// The smallest recent probe RTT in µs from its ns reading: the u32 maximum from 2^32 µs up.
std::optional<std::uint32_t> rtt_min_us_of(std::optional<std::uint64_t> ns) noexcept;

}  // namespace zv::host::service
