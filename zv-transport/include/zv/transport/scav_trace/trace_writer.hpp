#pragma once
// The file side of the limiter trace: `ZV_SCAV_TRACE` switches it on, the process's trace
// sink (the bounded record queue) is created, and a background thread writes the queued
// records to a CSV file every 200 ms. The file has a size cap.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/limiter_trace.hpp"

namespace zv::transport::scav_trace {

using Clock = std::chrono::steady_clock;

/// Writes one sink's records to one file.
class TraceFile {
public:
    /// Once the file holds this many bytes it ends with a "#capped" line; records taken
    /// after that are discarded (and counted) instead of written.
    static constexpr std::uint64_t kDefaultSizeCap = 256ull << 20;

    TraceFile(std::shared_ptr<TraceSink> sink, std::FILE* out, std::uint64_t size_cap = kDefaultSizeCap);
    ~TraceFile();  // ends the thread after a last round and closes the file
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    void write_header(long pid, std::uint64_t start_unix_us);
    /// One round: the clock line, the records taken from the sink and, when the sink's
    /// dropped total changed, "#dropped N".
    void write_round(Clock::time_point mono_now, std::uint64_t wall_us);
    /// Runs write_round every 200 ms on a thread named "zv-scav-trace".
    void start_thread(std::function<std::uint64_t()> wall_us);

    bool capped() const { return capped_; }
    std::uint64_t bytes_written() const { return written_; }
    std::uint64_t discarded() const { return discarded_; }
    std::FILE* file() const { return out_; }
    const std::shared_ptr<TraceSink>& sink() const { return sink_; }

private:
    bool emit(const char* data, std::size_t len);

    std::shared_ptr<TraceSink> sink_;
    std::FILE* out_;
    std::uint64_t size_cap_;
    std::uint64_t written_ = 0, dropped_written_ = 0, discarded_ = 0;
    bool capped_ = false;
    std::vector<char> buffer_;  // the file's write buffer, alive until it is closed
    std::thread thread_;
    std::mutex stop_lock_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// The trace folder that `ZV_SCAV_TRACE` asks for, or none.
std::optional<std::filesystem::path> trace_dir_from_env(const EnvLookup& env);

/// Creates the folder and "scav-trace-<unix s>-<pid>.csv" in it, a trace sink, and the
/// writer thread; none (after a warning) when the folder or the file cannot be made.
std::unique_ptr<TraceFile> open_trace_file(const std::filesystem::path& dir, std::uint64_t unix_s, long pid,
                                           const cc::LogSink& log);

/// On the first call, switches the trace on when the environment asks for it and installs
/// the process's sink (see trace_sink()); later calls return the same sink, or null.
std::shared_ptr<TraceSink> enable_trace_from_env(const cc::LogSink& log = {});

}  // namespace zv::transport::scav_trace
