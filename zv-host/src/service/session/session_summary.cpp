#include "service/session/session_summary.hpp"

#include <fmt/format.h>

#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kSessionSummaryLog = "zv_host::service";

metrics::SummaryRow counter(std::string_view name, std::uint64_t value) {
  metrics::SummaryRow row;
  row.name = std::string(name);
  row.summary.count = value;
  return row;
}

}  // namespace

void add_session_report(SessionSummary& summary, const SessionMediaReport& report) {
  summary.recovery_size_ratio = report.recovery_size_ratio;
  summary.ltr = report.ltr;
  summary.idr_forced = report.idr_forced;
  summary.datagrams += report.datagrams;
  summary.bytes += report.bytes;
  summary.frames += report.frames;
  summary.cursor += report.cursor;
}

std::vector<metrics::SummaryRow> session_metric_rows(const SessionSummary& s) {
  std::vector<metrics::SummaryRow> rows;
  rows.reserve(12);
  rows.push_back(counter("ltr_marks_total", s.ltr.marks_total));
  rows.push_back(counter("encode_ltr_ack_total", s.ltr.ack_total));
  rows.push_back(counter("ltr_ack_stale_total", s.ltr.ack_stale_total));
  rows.push_back(counter("encode_ltr_miss_total", s.ltr.miss_total));
  rows.push_back(counter("recovery_p_frames_total", s.ltr.recovery_p_frames_total));
  rows.push_back(counter("ltr_slots_acked", s.ltr.slots_acked));
  rows.push_back(metrics::SummaryRow{"ltr_ack_latency_ms", s.ltr.ack_latency_ms});
  rows.push_back(metrics::SummaryRow{"encode_p_frame_recovery_size_ratio", s.recovery_size_ratio});
  static constexpr std::string_view kReasons[] = {"no_ltr", "refused", "unrecoverable", "initial"};
  for (std::size_t i = 0; i < 4; ++i)
    rows.push_back(
        counter(fmt::format("idr_forced_total{{reason={}}}", kReasons[i]), s.idr_forced[i]));
  return rows;
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void export_session_metrics(const app::ResolvedConfig& settings, app::MetricsHub& hub,
                            const SessionSummary& summary, std::string_view base,
                            const UnixSeconds& now) {
  if (settings.metrics.csv_path.empty()) return;
  const std::string name = fmt::format("{}-{}", base, now());
  const auto rows = session_metric_rows(summary);
  auto done = app::metrics_export_csv(hub, settings.metrics.csv_path, name, rows);
  if (!done) {
    ZV_WARN(kSessionSummaryLog, "метрики сессии не выгружены",
            app::log::text("error", done.error().display()));
    return;
  }
  ZV_INFO(kSessionSummaryLog, "метрики сессии выгружены",
          app::log::text("frames", done->frames_written ? done->frames_path.string() : "-"),
          app::log::text("summary", done->summary_path.string()));
}

}  // namespace zv::host::service
