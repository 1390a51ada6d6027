#pragma once
// The metrics hub: a preallocated ring of per-frame timing records, the per-frame log kept
// for the CSV export, twelve stage latency histograms and the clock-probe estimator of the
// minimum round-trip time to the viewer. Shared by reference counting between the session's
// tasks, the pacing thread and the input injection.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/config.hpp"
#include "zv/metrics/csv.hpp"
#include "zv/metrics/error.hpp"
#include "zv/metrics/frame_timings.hpp"
#include "zv/metrics/hdr_histogram.hpp"

namespace zv::app {

using metrics::FrameTimings;
using metrics::LatencySummary;
using metrics::MetricsError;
using metrics::SummaryRow;

enum class MetricsStage : std::uint8_t {
  CaptureToEncode = 0,
  Encode = 1,
  PacerDrain = 2,
  Net = 3,
  ReassemblyWait = 4,
  Decode = 5,
  Queue = 6,
  PresentToVblank = 7,
  InputE2e = 8,
  HostCursorAge = 9,
  Ttff = 10,
  FilesScavengerQueue = 11,
};
inline constexpr std::size_t kMetricsStageCount = 12;
std::string_view metrics_stage_name(MetricsStage stage);

// The resolved [metrics] section.
using MetricsSettings = ResolvedMetrics;

struct ProbeSample {
  std::uint64_t received = 0;
  std::uint64_t rtt = 0;
};

// Minimum round-trip-time estimator fed by clock probes.
struct ClockProbeFilter {
  static constexpr std::uint64_t kSampleWindowNs = 30'000'000'000ULL;
  static constexpr std::uint64_t kReferenceWindowNs = 60'000'000'000ULL;
  static constexpr std::uint64_t kMaxRttNs = 10'000'000'000ULL;
  static constexpr std::uint64_t kMinSlackNs = 25'000'000ULL;

  bool have_min = false;
  std::uint64_t min_rtt = 0;
  bool have_prev = false;
  std::uint64_t prev_min_rtt = 0;
  std::uint64_t window_start = 0;
  std::deque<ProbeSample> samples;

  // Why a probe was discarded (only when a reference applied and it lay above the limit).
  struct Discard {
    std::uint64_t rtt, reference, limit;
  };
  // Feeds one probe; returns the discard verdict when the probe was thrown away as an outlier.
  std::optional<Discard> feed(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                              std::uint64_t t4);
};

struct MetricsExport {
  std::filesystem::path frames_path;
  std::filesystem::path summary_path;
  bool frames_written = false;
};

inline constexpr std::string_view kMetricsPoisoned = "мьютекс метрик отравлен";

class MetricsHub {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit MetricsHub(const MetricsSettings& options, MonotonicClock clock = {});
  MetricsHub(const MetricsHub&) = delete;
  MetricsHub& operator=(const MetricsHub&) = delete;

  std::size_t capacity() const { return ring_.size(); }
  // Records kept for the per-frame CSV (a copy, for inspection).
  std::vector<FrameTimings> frame_log() const;
  // Whether an operation failed part-way under the main lock, leaving the hub unusable.
  bool poisoned() const;

 private:
  friend void metrics_set_field(MetricsHub&, bool);
  friend bool metrics_push_event(MetricsHub&, const FrameTimings&);
  friend std::uint64_t metrics_push_frame(MetricsHub&, std::uint64_t);
  friend void metrics_record_stage(MetricsHub&, std::uint8_t, std::uint64_t);
  friend void filter_clock_probe(MetricsHub&, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
  friend std::optional<std::uint64_t> metrics_min_window(MetricsHub&);
  friend std::string metrics_summary_table(MetricsHub&);
  friend std::expected<MetricsExport, AppError> metrics_export_csv(MetricsHub&,
                                                                   const std::filesystem::path&,
                                                                   std::string_view,
                                                                   std::span<const SummaryRow>);

  void record_stage_locked(std::size_t stage, std::uint64_t ns);

  // Probe-log limiter, under its own lock.
  mutable std::mutex limiter_mu_;
  bool limiter_poisoned_ = false;
  std::uint64_t suppressed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_logged_;
  MonotonicClock clock_;

  // Everything else, under the main lock.
  mutable std::mutex mu_;
  bool poisoned_ = false;
  ClockProbeFilter probe_filter_;
  std::vector<FrameTimings> frame_log_;
  std::vector<FrameTimings> ring_;  // storage allocated once at creation
  std::uint64_t head_ = 0;          // next read position, modulo 2 * capacity
  std::uint64_t tail_ = 0;          // next write position, modulo 2 * capacity
  std::vector<metrics::HdrHistogram> stage_histograms_;
  bool keep_frames_ = false;
};

std::shared_ptr<MetricsHub> metrics_new(const MetricsSettings& options,
                                        MetricsHub::MonotonicClock clock = {});
void metrics_set_field(MetricsHub& hub, bool keep_frames);
// Appends a record to the ring; false when it is full (the record is dropped) or the hub is
// unusable. Never allocates.
bool metrics_push_event(MetricsHub& hub, const FrameTimings& record);
// Moves up to `max` pending records out of the ring, records their stages, and keeps them
// for the per-frame CSV when that is on. Returns how many were moved.
std::uint64_t metrics_push_frame(MetricsHub& hub, std::uint64_t max);
void metrics_record_stage(MetricsHub& hub, std::uint8_t stage, std::uint64_t duration_ns);
void filter_clock_probe(MetricsHub& hub, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                        std::uint64_t t4);
std::optional<std::uint64_t> metrics_min_window(MetricsHub& hub);
// The thirteen-line per-stage table printed at exit.
std::string metrics_summary_table(MetricsHub& hub);
// Writes <dir>/<name>.csv (when per-frame records are kept) and <dir>/<name>.summary.csv,
// then appends `rows` to the summary. After a successful export the records it wrote are
// released, so a long-running service does not grow without bound. A failure of the file
// writer is the configuration error's Metrics variant; an unusable hub its Logging variant
// with kMetricsPoisoned.
std::expected<MetricsExport, AppError> metrics_export_csv(MetricsHub& hub,
                                                          const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::span<const SummaryRow> rows);

}  // namespace zv::app
