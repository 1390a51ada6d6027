#pragma once
// What the accept loop adds up over its sessions, what each session's media side reports at
// its end, and the export of a session's metrics into `[metrics] csv_path`: the per-frame file
// and the summary file "<base>-<unix seconds>.csv" / ".summary.csv", with the long-term
// reference, recovery and forced-IDR rows after the stages.
//
//   add_session_report(summary, run->report());
//   export_session_metrics(settings, *session_hub, summary, "zv-service");

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zv/app/config.hpp"
#include "zv/app/metrics.hpp"
#include "zv/metrics/csv.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace zv::host::service {

// The encoder's long-term references over one session.
struct LtrStatistics {
  std::uint64_t marks_total = 0;
  std::uint64_t ack_total = 0;
  std::uint64_t ack_stale_total = 0;
  std::uint64_t miss_total = 0;
  std::uint64_t recovery_p_frames_total = 0;
  std::uint64_t slots_acked = 0;
  // Milliseconds from a reference's mark to the viewer's acknowledgement.
  metrics::LatencySummary ack_latency_ms;
  friend bool operator==(const LtrStatistics&, const LtrStatistics&) = default;
};

enum class ForcedIdrReason : std::uint8_t { NoLtr, Refused, Unrecoverable, Initial };

// What one session's media side reports when it has stopped (all zero without video).
struct SessionMediaReport {
  // The size of each recovery P-frame against a key frame's, in thousandths.
  metrics::LatencySummary recovery_size_ratio;
  LtrStatistics ltr;
  std::array<std::uint64_t, 4> idr_forced{};  // by ForcedIdrReason
  std::uint64_t datagrams = 0;                // video datagrams sent
  std::uint64_t bytes = 0;                    // their bytes
  std::uint64_t frames = 0;                   // video frames sent
  std::uint64_t cursor = 0;                   // cursor datagrams sent
  friend bool operator==(const SessionMediaReport&, const SessionMediaReport&) = default;
};

// What the loop adds up over its sessions; it is the loop's result.
struct SessionSummary {
  // The last session's statistics (each session's end overwrites them).
  metrics::LatencySummary recovery_size_ratio;
  LtrStatistics ltr;
  std::array<std::uint64_t, 4> idr_forced{};
  // Over the loop's life.
  std::uint64_t sessions = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t cursor = 0;
  // At the end, from the agent link (none: 0).
  std::uint64_t input_ticks = 0;
  std::uint64_t input_events = 0;
};

// One session's end: its statistics replace the last ones, its counts are added.
void add_session_report(SessionSummary& summary, const SessionMediaReport& report);

// The rows after the stages in the session's summary file, in their order:
// "ltr_marks_total" … "ltr_slots_acked", "ltr_ack_latency_ms",
// "encode_p_frame_recovery_size_ratio", "idr_forced_total{reason=…}" ×4.
std::vector<metrics::SummaryRow> session_metric_rows(const SessionSummary& summary);

// The Unix time in whole seconds (tests give their own).
using UnixSeconds = std::function<std::int64_t()>;
std::int64_t unix_seconds_now();

// Only with `[metrics] csv_path`: exports the session's hub as "<base>-<unix>" and logs
// "метрики сессии выгружены" (or, on failure, the warning "метрики сессии не выгружены").
void export_session_metrics(const app::ResolvedConfig& settings, app::MetricsHub& hub,
                            const SessionSummary& summary, std::string_view base,
                            const UnixSeconds& now = &unix_seconds_now);

}  // namespace zv::host::service
