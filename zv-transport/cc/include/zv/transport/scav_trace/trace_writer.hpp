#pragma once
// The connection limiter's diagnostic CSV trace: producers append fixed-size records to a
// bounded queue; a background thread writes them out every 200 ms. The file has a size cap.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/runtime/edge_thread.hpp"
#include "zv/transport/cc/rate_controller.hpp"

namespace zv::transport::scav_trace {

using MonoNs = std::uint64_t;

struct TraceRecord {
  std::array<std::int64_t, 6> f{};
  std::uint64_t t_us = 0;
  std::uint32_t conn = 0;
  std::uint32_t kind = 0;
};

class TraceWriter {
 public:
  static constexpr std::size_t kQueueCap = 262'144;
  /// Once the file holds this many bytes it is finished with a "#capped" line; later
  /// records are counted as dropped instead of written.
  static constexpr std::uint64_t kDefaultSizeCap = 256ull << 20;

  explicit TraceWriter(MonoNs started, std::uint64_t size_cap = kDefaultSizeCap);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  /// Appends one record, or counts it as dropped when the queue is full or the file capped.
  void push(std::uint32_t kind, MonoNs now, std::uint32_t conn,
            const std::array<std::int64_t, 6>& fields);
  /// Takes the next connection number (the first is 1) and writes its "S" record.
  std::uint32_t register_limiter(MonoNs now);

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t queued() const;
  bool capped() const { return capped_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_written() const { return written_; }
  MonoNs started() const { return started_; }

  // ---- writer side (the thread, or a test, drives these) ----
  void write_header(std::FILE* out, long pid, std::uint64_t start_unix_us);
  /// One round: the clock line, the queued records and, when it changed, "#dropped N".
  void write_round(std::FILE* out, MonoNs mono_now, std::uint64_t wall_us);
  /// Starts the background writer, the edge thread "zv-scav-trace", on `out` (which it
  /// then owns), one round every 200 ms and a last one when the writer goes. The error is
  /// the run time's text (`out` is closed then).
  std::expected<void, std::string> start_thread(std::FILE* out, std::function<MonoNs()> mono,
                                                std::function<std::uint64_t()> wall_us);

 private:
  bool emit(std::FILE* out, const char* data, std::size_t len);

  mutable std::mutex lock_;
  std::vector<TraceRecord> queue_, taken_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> connections_{1};
  std::atomic<bool> capped_{false};
  MonoNs started_;
  std::uint64_t size_cap_;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_written_ = 0;

  runtime::EdgeThread thread_;
};

/// t_us of a record: whole microseconds from `started` to `now`, 0 before it.
std::uint64_t trace_time_us(MonoNs started, MonoNs now);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// The trace folder that `ZV_SCAV_TRACE` asks for, or none.
std::optional<std::filesystem::path> trace_dir_from_env(const EnvLookup& env);

/// Creates the folder and the file "scav-trace-<unix s>-<pid>.csv" and starts the writer;
/// none (after a warning) when that fails.
std::shared_ptr<TraceWriter> open_trace_writer(const std::filesystem::path& dir,
                                               std::uint64_t unix_s, long pid, MonoNs mono_now,
                                               const cc::LogSink& log);

/// The process-wide writer, set up on the first call from the environment.
std::shared_ptr<TraceWriter> trace_writer(const cc::LogSink& log = {});

}  // namespace zv::transport::scav_trace
