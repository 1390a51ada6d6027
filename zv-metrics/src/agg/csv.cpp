/*
 * Formats frame timings and latency summaries as CSV text and writes them through CsvWriter, which
 * owns the open stream. The frame and stage writers create the file, write a header and then the
 * rows, and flush once at the end; the append path opens an existing file and flushes after each
 * row. Each of them stops at the first error and returns it, and the writer's destructor closes
 * the file on every path.
 */
#include "zv/metrics/csv.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace zv::metrics {
namespace {

constexpr std::size_t kBufferSize = 8 * 1024;

// Reads errno, so call it right after the failed call, before anything else can overwrite it.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Zero means "not recorded" and becomes an empty cell, not a 0 that could be read as a time.
std::string opt_ns(std::uint64_t v) {
  return v == 0 ? std::string() : fmt::format("{}", v);
}

// An unrecorded start or an end before the start gives an empty cell, which also keeps the
// unsigned subtraction from wrapping. An unrecorded end is 0 and so falls under the second test:
// 5000 to 0 is empty, 5000 to 7500 is "2500", and 5000 to 5000 is "0".
std::string span_ns(std::uint64_t start, std::uint64_t end) {
  if (start == 0 || start > end) return {};
  return fmt::format("{}", end - start);
}

}  // namespace

CsvWriter::CsvWriter(std::FILE* f) : f_(f) {
  // setvbuf has to come before any other operation on the stream; both factories pass in one they
  // have just opened.
  std::setvbuf(f_, nullptr, _IOFBF, kBufferSize);
}

CsvWriter::CsvWriter(CsvWriter&& other) noexcept : f_(other.f_) {
  // Leaves the moved-from writer without a stream, so that only one destructor closes it. That
  // writer must not be written to or flushed again.
  other.f_ = nullptr;
}

CsvWriter::~CsvWriter() {
  // The result of fclose is dropped, so call flush first to learn of a write that fails late.
  if (f_ != nullptr) std::fclose(f_);
}

std::expected<CsvWriter, MetricsError> CsvWriter::create(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    const auto ec = last_error();
    return std::unexpected(MetricsError::csv(io_error_text(ec), ec.value()));
  }
  return CsvWriter(f);
}

std::expected<CsvWriter, MetricsError> CsvWriter::append_existing(
    const std::filesystem::path& path) {
  // Without O_CREAT a missing file is an error, whereas fopen in append mode would create one that
  // has no header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MetricsError::io(last_error()));
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    // Saved before close, which may change errno. A failed fdopen leaves the descriptor open, so
    // it is closed here.
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(MetricsError::io(ec));
  }
  return CsvWriter(f);
}

void append_csv_cell(std::string& line, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    line += cell;
    return;
  }
  line += '"';
  for (char c : cell) {
    // A quote inside a quoted cell is doubled: a"b is written as "a""b".
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

std::expected<void, MetricsError> CsvWriter::write_record(std::span<const std::string> cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    append_csv_cell(line, cells[i]);
  }
  line += '\n';
  // Success may only mean that the bytes reached the stream's buffer; a full disk can show up at a
  // later record or at flush.
  if (std::fwrite(line.data(), 1, line.size(), f_) != line.size()) {
    const auto ec = last_error();
    return std::unexpected(MetricsError::csv(io_error_text(ec), ec.value()));
  }
  return {};
}

std::expected<void, MetricsError> CsvWriter::flush() {
  if (std::fflush(f_) != 0) return std::unexpected(MetricsError::io(last_error()));
  return {};
}

std::string format_ms_shortest(std::uint64_t micros) {
  char buf[64];
  const double v = static_cast<double>(micros) / 1000.0;
  // Trailing zeros are dropped: 1500 gives "1.5", 2000 gives "2" and 0 gives "0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{:.3f}", v);
  return std::string(buf, end);
}

// Keeps trailing zeros, so 1500 gives "1.500" and a counter row's zeros give "0.000".
std::string format_ms_fixed3(std::uint64_t value) {
  return fmt::format("{:.3f}", static_cast<double>(value) / 1000.0);
}

// The cells must stay in the order of kFramesHeader: six frame fields, thirteen timestamps, eight
// spans in the order of kFrameStagePairs, then the two reference fields. An ltr_mark of 255 leaves
// its cell empty, while ltr_use is written even when 0.
std::array<std::string, 29> frame_cells(const FrameTimings& f) {
  // Either flag alone is enough to mark the frame as not sent.
  const bool sent = (f.flags & (kFlagNotSent | kFlagNoPacerExit)) == 0;
  return {
      fmt::format("{}", f.frame_id),
      fmt::format("{}", f.display_id),
      fmt::format("{}", f.flags),
      fmt::format("{}", f.slice_count),
      fmt::format("{}", f.bytes_total),
      sent ? "1" : "0",
      opt_ns(f.t_capture),
      opt_ns(f.t_ingest),
      opt_ns(f.t_csc_done),
      opt_ns(f.t_enc_submit),
      opt_ns(f.t_enc_slice_done_last),
      opt_ns(f.t_packetize_last),
      opt_ns(f.t_pacer_exit_last),
      opt_ns(f.t_first_arrival),
      opt_ns(f.t_frame_complete),
      opt_ns(f.t_dec_submit),
      opt_ns(f.t_dec_done),
      opt_ns(f.t_present_queued),
      opt_ns(f.t_vblank),
      span_ns(f.t_capture, f.t_ingest),
      span_ns(f.t_enc_submit, f.t_enc_slice_done_last),
      span_ns(f.t_packetize_last, f.t_pacer_exit_last),
      span_ns(f.t_pacer_exit_last, f.t_frame_complete),
      span_ns(f.t_first_arrival, f.t_frame_complete),
      span_ns(f.t_dec_submit, f.t_dec_done),
      span_ns(f.t_dec_done, f.t_present_queued),
      span_ns(f.t_present_queued, f.t_vblank),
      f.ltr_mark == 255 ? std::string() : fmt::format("{}", f.ltr_mark),
      fmt::format("{}", f.ltr_use),
  };
}

std::expected<void, MetricsError> write_frames_csv(const std::filesystem::path& path,
                                                   std::span<const FrameTimings> frames) {
  auto w = CsvWriter::create(path);
  if (!w) return std::unexpected(w.error());
  // write_record takes strings, so the string_view names are copied once here.
  const std::array<std::string, 29> header = [] {
    std::array<std::string, 29> h;
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = kFramesHeader[i];
    return h;
  }();
  if (auto r = w->write_record(header); !r) return r;
  for (const auto& f : frames) {
    const auto cells = frame_cells(f);
    if (auto r = w->write_record(cells); !r) return r;
  }
  // Reports write errors that buffering has held back until now.
  return w->flush();
}

std::expected<void, MetricsError> write_summary_csv(const std::filesystem::path& path,
                                                    std::span<const StageSummary> stages) {
  auto w = CsvWriter::create(path);
  if (!w) return std::unexpected(w.error());
  const std::array<std::string, 6> header = {"stage",  "median_ms", "p95_ms",
                                             "p99_ms", "max_ms",    "count"};
  if (auto r = w->write_record(header); !r) return r;
  for (const auto& s : stages) {
    std::array<std::string, 6> cells;
    cells[0] = std::string(s.name);
    // A stage without values still gets its line: four empty cells and a count of 0.
    if (s.values) {
      cells[1] = format_ms_shortest(s.values->p50_us);
      cells[2] = format_ms_shortest(s.values->p95_us);
      cells[3] = format_ms_shortest(s.values->p99_us);
      cells[4] = format_ms_shortest(s.values->max_us);
      cells[5] = fmt::format("{}", s.values->count);
    } else {
      // Made and moved in: g++ 12 warns of an overlapping copy when a literal is assigned to
      // a string here once the writer is inlined.
      cells[5] = std::string("0");
    }
    if (auto r = w->write_record(cells); !r) return r;
  }
  return w->flush();
}

std::expected<void, MetricsError> append_summary_rows(const std::filesystem::path& path,
                                                      std::span<const SummaryRow> rows) {
  auto w = CsvWriter::append_existing(path);
  if (!w) return std::unexpected(w.error());
  for (const auto& row : rows) {
    // Same six columns as write_summary_csv. Values are divided by 1000, so they must be in
    // microseconds for the millisecond columns to hold.
    const std::array<std::string, 6> cells = {row.name,
                                              format_ms_fixed3(row.summary.p50),
                                              format_ms_fixed3(row.summary.p95),
                                              format_ms_fixed3(row.summary.p99),
                                              format_ms_fixed3(row.summary.max),
                                              fmt::format("{}", row.summary.count)};
    if (auto r = w->write_record(cells); !r) {
      // Appending is an I/O failure whatever layer noticed it.
      return std::unexpected(
          MetricsError{MetricsError::Kind::Io, r.error().os_code, r.error().detail});
    }
    // Written line by line so that lines before a failure stay in the file.
    if (auto r = w->flush(); !r) return r;
  }
  // With no rows the file is left as it was, but it must still exist for the call to succeed.
  return {};
}

}  // namespace zv::metrics
