/*
 * Writes a CSV trace of limiter events to a file from a background thread. push puts records into
 * a bounded queue under a lock, and the thread swaps that queue out every 200 ms and formats it
 * with the lock released. Records that find the queue full or the file at its size cap are counted
 * as dropped, not waited for. trace_writer creates the one shared writer, if the environment asks
 * for it, and open_trace_writer sets up the directory, file and thread.
 */
#include "zv/transport/scav_trace/trace_writer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace zv::transport::scav_trace {

namespace {

constexpr std::string_view kTarget = "zv_transport::scav_trace";

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    // The lead byte promises n more bytes, so a string that ends too soon must be refused before
    // the loop reads them. For the bytes C3 A9, n is 1 and i + 1 is still inside the string.
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

MonoNs mono_now() {
  return static_cast<MonoNs>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}
std::uint64_t wall_us_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// A time before the start gives 0, since the unsigned subtraction would otherwise wrap to a huge
// value.
std::uint64_t trace_time_us(MonoNs started, MonoNs now) {
  return now > started ? (now - started) / 1000 : 0;
}

TraceWriter::TraceWriter(MonoNs started, std::uint64_t size_cap)
    : started_(started), size_cap_(size_cap) {
  // Both buffers get their full capacity here because write_round swaps them; pushes then do not
  // allocate while holding the lock.
  queue_.reserve(kQueueCap);
  taken_.reserve(kQueueCap);
}

// Joining in the body matters because the thread works on this object, so it has to end before the
// members are destroyed.
TraceWriter::~TraceWriter() {
  thread_ = {};  // stopped and joined: its last round is written and the file closed
}

void TraceWriter::push(std::uint32_t kind, MonoNs now, std::uint32_t conn,
                       const std::array<std::int64_t, 6>& fields) {
  // After the file is capped nothing more can be written, so callers skip the lock and only raise
  // the drop count.
  if (capped_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TraceRecord r{fields, trace_time_us(started_, now), conn, kind};
  {
    std::lock_guard g(lock_);
    // When the queue is full the new record is lost and the older ones are kept.
    if (queue_.size() < kQueueCap) {
      queue_.push_back(r);
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t TraceWriter::register_limiter(MonoNs now) {
  const std::uint64_t n = connections_.fetch_add(1, std::memory_order_relaxed);
  // Connection numbers stick at 0xFFFFFFFF instead of wrapping, so a late connection cannot reuse
  // the number of an early one.
  const std::uint32_t conn = n >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  const std::uint64_t us = trace_time_us(started_, now);
  const std::int64_t f1 =
      us > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(us);
  push('S', now, conn, {f1, 0, 0, 0, 0, 0});
  return conn;
}

std::size_t TraceWriter::queued() const {
  std::lock_guard g(lock_);
  return queue_.size();
}

bool TraceWriter::emit(std::FILE* out, const char* data, std::size_t len) {
  // The block is written whole or not at all, so reaching the cap does not cut a line in half.
  if (written_ + len > size_cap_) return false;
  std::fwrite(data, 1, len, out);  // write errors are ignored: the trace is best effort
  written_ += len;
  return true;
}

void TraceWriter::write_header(std::FILE* out, long pid, std::uint64_t start_unix_us) {
  const auto h =
      fmt::format("# zv-scav-trace v1 pid={} start_unix_us={}\nkind,t_us,conn,f1,f2,f3,f4,f5,f6\n",
                  pid, start_unix_us);
  emit(out, h.data(), h.size());
}

void TraceWriter::write_round(std::FILE* out, MonoNs mono, std::uint64_t wall_us) {
  {
    std::lock_guard g(lock_);
    // Only the swap happens under the lock. taken_ was cleared at the end of the last round, so
    // producers carry on with an empty buffer.
    queue_.swap(taken_);
  }
  if (!capped()) {
    fmt::memory_buffer buf;
    auto flush_or_cap = [&]() -> bool {
      if (emit(out, buf.data(), buf.size())) {
        buf.clear();
        return true;
      }
      // The closing note goes around emit, which has just refused, so the file may end slightly
      // above size_cap_.
      const auto line = fmt::format("#capped {} bytes\n", size_cap_);
      std::fwrite(line.data(), 1, line.size(), out);
      written_ += line.size();
      capped_.store(true, std::memory_order_relaxed);
      return false;
    };
    // Each round starts with a line that pairs trace time with wall-clock time, so the records
    // after it can be placed in real time.
    fmt::format_to(std::back_inserter(buf), "W,{},0,{},0,0,0,0,0\n", trace_time_us(started_, mono),
                   wall_us);
    bool ok = true;
    std::size_t written_records = 0;
    for (const auto& r : taken_) {
      fmt::format_to(std::back_inserter(buf), "{},{},{},{},{},{},{},{},{}\n",
                     static_cast<char>(r.kind), r.t_us, r.conn, r.f[0], r.f[1], r.f[2], r.f[3],
                     r.f[4], r.f[5]);
      if (buf.size() >= 64 * 1024) {
        if (!(ok = flush_or_cap())) break;
        // Records count as written only after their block was accepted. If 1000 were taken, 600
        // are flushed and the next block hits the cap, 400 are added to the drop count.
        written_records = static_cast<std::size_t>(&r - taken_.data()) + 1;
      }
    }
    if (ok && (ok = flush_or_cap())) written_records = taken_.size();
    if (!ok) dropped_.fetch_add(taken_.size() - written_records, std::memory_order_relaxed);
    const std::uint64_t d = dropped();
    // The line carries the running total and is written only when that has changed. If it does not
    // fit, dropped_written_ stays behind and the next round tries again.
    if (ok && d != dropped_written_) {
      const auto line = fmt::format("#dropped {}\n", d);
      if (emit(out, line.data(), line.size())) dropped_written_ = d;
    }
  } else {
    dropped_.fetch_add(taken_.size(), std::memory_order_relaxed);
  }
  taken_.clear();
  std::fflush(out);
}

std::expected<void, std::string> TraceWriter::start_thread(std::FILE* out,
                                                           std::function<MonoNs()> mono,
                                                           std::function<std::uint64_t()> wall_us) {
  // Takes ownership of out: the thread closes it at the end, or the error path below does if the
  // thread cannot start, so the caller must not close it in either case.
  auto t = runtime::EdgeThread::start(
      {.name = "zv-scav-trace"},
      [this, out, mono = std::move(mono), wall_us = std::move(wall_us)](std::stop_token stop) {
        // stdio uses this buffer until the file is closed, so it has to live past fclose; setvbuf
        // must also come before the first write.
        std::vector<char> buffer(1 << 20);
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        write_header(out, static_cast<long>(::getpid()), wall_us());
        auto next = std::chrono::steady_clock::now();
        // The deadline advances by a fixed 200 ms from the previous one, so the time spent writing
        // does not add drift.
        while (runtime::pause_until(stop, next += std::chrono::milliseconds(200)))
          write_round(out, mono(), wall_us());
        // Picks up the records queued since the last regular round before the file is closed.
        write_round(out, mono(), wall_us());
        std::fclose(out);
      });
  if (!t) {
    std::fclose(out);
    return std::unexpected(t.error().message());
  }
  thread_ = std::move(*t);
  return {};
}

std::optional<std::filesystem::path> trace_dir_from_env(const EnvLookup& env) {
  const auto v = env("ZV_SCAV_TRACE");
  // Unset, empty, "0" and badly encoded values all turn tracing off. "1" selects a default
  // directory, with LOCALAPPDATA preferred over HOME, and other values are taken as the directory
  // itself.
  if (!v || v->empty() || *v == "0" || !valid_utf8(*v)) return std::nullopt;
  if (*v == "1") {
    if (auto local = env("LOCALAPPDATA"))
      return std::filesystem::path(*local) / "ZV" / "client-logs";
    if (auto home = env("HOME")) return std::filesystem::path(*home) / ".zv-client-logs";
    return std::nullopt;
  }
  return std::filesystem::path(*v);
}

std::shared_ptr<TraceWriter> open_trace_writer(const std::filesystem::path& dir,
                                               std::uint64_t unix_s, long pid, MonoNs mono,
                                               const cc::LogSink& log) {
  const auto path = dir / fmt::format("scav-trace-{}-{}.csv", unix_s, pid);
  auto warn = [&](const std::string& error) {
    if (!log) return;
    const cc::LogField fields[] = {{"path", path.string()}, {"error", error}};
    log(cc::LogLevel::Warn, kTarget, "scav_trace: файл не открыт", fields);
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    warn(ec.message());
    return nullptr;
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    warn(std::error_code(errno, std::generic_category()).message());
    return nullptr;
  }
  auto w = std::make_shared<TraceWriter>(mono);
  // There is no fclose on failure because start_thread has already closed f.
  if (auto started = w->start_thread(f, mono_now, wall_us_now); !started) {
    warn(started.error());
    return nullptr;
  }
  if (log) {
    const cc::LogField fields[] = {{"path", path.string()}};
    log(cc::LogLevel::Info, kTarget, "scav_trace: запись трассы ограничителя клиента", fields);
  }
  return w;
}

std::shared_ptr<TraceWriter> trace_writer(const cc::LogSink& log) {
  // Initialised once, even with concurrent callers. The environment is read and log is used only
  // on the first call, and a null result is kept as well, so a failed open is not retried.
  static const std::shared_ptr<TraceWriter> writer = [&]() -> std::shared_ptr<TraceWriter> {
    auto dir = trace_dir_from_env([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
    if (!dir) return nullptr;
    const auto unix_s = wall_us_now() / 1'000'000;
    return open_trace_writer(*dir, unix_s, static_cast<long>(::getpid()), mono_now(), log);
  }();
  return writer;
}

}  // namespace zv::transport::scav_trace
