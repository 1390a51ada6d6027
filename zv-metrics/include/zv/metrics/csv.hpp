#pragma once
// The metrics CSV files: a small CSV writer (comma, minimal double-quote quoting, LF line
// ends, 8 KiB buffer) and the per-frame and summary file layouts.
#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv/metrics/error.hpp"
#include "zv/metrics/frame_timings.hpp"
#include "zv/metrics/latency_histogram.hpp"

namespace zv::metrics {

class CsvWriter {
 public:
  // Creates or truncates the file. Failure: Csv.
  static std::expected<CsvWriter, MetricsError> create(const std::filesystem::path& path);
  // Opens an existing file for appending (never creates it). Failure: Io.
  static std::expected<CsvWriter, MetricsError> append_existing(const std::filesystem::path& path);

  CsvWriter(CsvWriter&& other) noexcept;
  CsvWriter& operator=(CsvWriter&&) = delete;
  ~CsvWriter();

  // Writes one record; cells are quoted only where they need it. Failure: Csv.
  std::expected<void, MetricsError> write_record(std::span<const std::string> cells);
  // Failure: Io.
  std::expected<void, MetricsError> flush();

 private:
  explicit CsvWriter(std::FILE* f);
  std::FILE* f_;
};

// Appends one cell to a line, quoting it if it holds a comma, a quote or a line break.
void append_csv_cell(std::string& line, std::string_view cell);

// "1023 µs" -> "1.023": value / 1000.0 in the shortest fixed form that reads back exactly.
std::string format_ms_shortest(std::uint64_t micros);
// value / 1000.0 with exactly three decimals.
std::string format_ms_fixed3(std::uint64_t value);

inline constexpr std::string_view kFramesHeader[29] = {"frame_id",
                                                       "display_id",
                                                       "flags",
                                                       "slice_count",
                                                       "bytes_total",
                                                       "sent",
                                                       "t_capture",
                                                       "t_ingest",
                                                       "t_csc_done",
                                                       "t_enc_submit",
                                                       "t_enc_slice_done_last",
                                                       "t_packetize_last",
                                                       "t_pacer_exit_last",
                                                       "t_first_arrival",
                                                       "t_frame_complete",
                                                       "t_dec_submit",
                                                       "t_dec_done",
                                                       "t_present_queued",
                                                       "t_vblank",
                                                       "capture_to_encode_ns",
                                                       "encode_ns",
                                                       "pacer_ns",
                                                       "net_ns",
                                                       "reassembly_wait_ns",
                                                       "decode_ns",
                                                       "queue_ns",
                                                       "present_to_vblank_ns",
                                                       "ltr_mark",
                                                       "ltr_use"};

// The 29 cells of one per-frame line.
std::array<std::string, 29> frame_cells(const FrameTimings& f);

// One stage line of the summary file: microsecond values, or nothing when the stage is empty.
struct StageSummary {
  std::string_view name;
  struct Values {
    std::uint64_t p50_us, p95_us, p99_us, max_us, count;
  };
  std::optional<Values> values;
};

// A caller's extra summary line; counters are rows whose four values are 0.
struct SummaryRow {
  std::string name;
  LatencySummary summary;
};

// Writes header + one line per frame, then flushes.
std::expected<void, MetricsError> write_frames_csv(const std::filesystem::path& path,
                                                   std::span<const FrameTimings> frames);
// Writes header + one line per stage, then flushes.
std::expected<void, MetricsError> write_summary_csv(const std::filesystem::path& path,
                                                    std::span<const StageSummary> stages);
// Appends the rows to an existing summary file. Failure: Io; lines already written stay.
std::expected<void, MetricsError> append_summary_rows(const std::filesystem::path& path,
                                                      std::span<const SummaryRow> rows);

}  // namespace zv::metrics
