/*
 * Turns log records into text lines and delivers them to a daily file and to standard error.
 * Callsite::check caches whether an output could want a call site. A record then goes to the
 * thread's scoped dispatcher, or else the global one, which filters it for each output and passes
 * the formatted line to a sink. The file sink only queues; a single writer thread owns the file,
 * rotates it and drains the queue until a stop entry arrives. build_logging assembles this,
 * init_logging also installs it for the process, and the returned LogGuard must be kept, since its
 * destruction stops the writer.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "dispatch.hpp"
#include "zv/metrics/error.hpp"
#include "zv/runtime/diagnostics.hpp"
#include "zv/text/quote.hpp"
#include "zv/text/utf8.hpp"

namespace zv::app::log {
namespace {

// Guards the registry and every change of a call site's state. Evaluating and storing under one
// lock means a site that registers during a rebuild is either visited by it or already sees the
// new dispatcher.
std::mutex g_registry_mu;
// Never destroyed: threads that are still running while the process exits (detached
// workers, a late log line from a destructor) may register a call site after static
// destruction has begun.
std::vector<Callsite*>& registry() {
  static auto* callsites = new std::vector<Callsite*>;
  return *callsites;
}
// Raw pointer for lock-free reads while logging; the owning pointer sits in global_owner().
std::atomic<Dispatcher*> g_global{nullptr};
std::atomic<bool> g_installed{false};
// Number of live ScopedDispatch objects over all threads, not just this one.
std::atomic<int> g_scoped{0};
thread_local Dispatcher* t_scoped = nullptr;
// Open spans of this thread, outermost first. The entries point into the Span objects themselves,
// so a span must stay at its address while it is open.
thread_local std::vector<const SpanData*> t_spans;

// Never destroyed: a thread that outlives the program's end (one left in a driver call that
// did not return) may still log; its records then go to outputs already stopped, not to a
// dispatcher already freed.
std::shared_ptr<Dispatcher>& global_owner() {
  static auto* owner = new std::shared_ptr<Dispatcher>;
  return *owner;
}

// Gives the cached answer for one call site. While any scoped dispatcher lives, it is kMaybe for
// every site: the cache is shared by all threads and cannot know which dispatcher the calling
// thread will use. The exact decision falls later, in Dispatcher::emit.
std::uint8_t evaluate(const Callsite& cs) {
  if (g_scoped.load(std::memory_order_acquire) > 0) return Callsite::kMaybe;
  const Dispatcher* d = g_global.load(std::memory_order_acquire);
  if (d != nullptr && d->could_enable(cs.level, cs.target)) return Callsite::kMaybe;
  return Callsite::kNever;
}

}  // namespace

// Quotes and escapes the value, so a line break inside it cannot split the record over two lines.
Field text(std::string_view name, std::string_view value) {
  return Field{name, zv::text::debug_quote(value)};
}

Span::Span(std::string name, std::vector<std::pair<std::string, std::string>> fields)
    : data_{std::move(name), std::move(fields)} {
  t_spans.push_back(&data_);
}

// Spans must close on the thread that opened them and in reverse order, because only the innermost
// entry is ever popped.
Span::~Span() {
  if (!t_spans.empty() && t_spans.back() == &data_) t_spans.pop_back();
}

// After the first call this costs one atomic load. The first call registers the site, so that
// later rebuilds can reach it.
bool Callsite::check() {
  std::uint8_t s = state.load(std::memory_order_acquire);
  if (s == kUnregistered) {
    std::lock_guard lock(g_registry_mu);
    // Read again under the lock: another thread may have registered this site since the first
    // load, and a second push would list it twice.
    s = state.load(std::memory_order_acquire);
    if (s == kUnregistered) {
      registry().push_back(this);
      s = evaluate(*this);
      state.store(s, std::memory_order_release);
    }
  }
  return s == kMaybe;
}

// Has to follow every change that evaluate() depends on; otherwise sites cached as kNever stay
// silent under the new dispatcher.
void rebuild_callsites() {
  std::lock_guard lock(g_registry_mu);
  for (Callsite* cs : registry()) cs->state.store(evaluate(*cs), std::memory_order_release);
}

// Fills the process-wide slot once. The exchange picks a single winner even between racing
// threads; later callers get false and change nothing.
bool install_global(std::shared_ptr<Dispatcher> d) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  global_owner() = std::move(d);
  // Published only after the owner holds the dispatcher; the release store pairs with the acquire
  // loads, so a reader that sees the pointer sees a complete object.
  g_global.store(global_owner().get(), std::memory_order_release);
  rebuild_callsites();
  return true;
}

void detail::dispatch(const Callsite& cs, std::string_view message, std::span<const Field> fields) {
  const Dispatcher* d = t_scoped != nullptr ? t_scoped : g_global.load(std::memory_order_acquire);
  if (d == nullptr) return;
  d->emit(Record{cs.level, cs.target, message, fields, t_spans});
}

// For records without a Callsite: no cached answer is consulted, so the filters in emit() do all
// the work.
void emit_record(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) {
  const Dispatcher* d = t_scoped != nullptr ? t_scoped : g_global.load(std::memory_order_acquire);
  if (d == nullptr) return;
  d->emit(Record{level, target, message, fields, t_spans});
}

// Redirects this thread's records until destruction and remembers the previous dispatcher, so
// scopes can nest. Create and destroy it on the same thread, innermost first.
ScopedDispatch::ScopedDispatch(std::shared_ptr<Dispatcher> d)
    : d_(std::move(d)), previous_(t_scoped) {
  t_scoped = d_.get();
  // evaluate() only asks whether the count is above zero, so just the steps 0 to 1 and, in the
  // destructor, 1 to 0 need a rebuild.
  if (g_scoped.fetch_add(1, std::memory_order_acq_rel) == 0) rebuild_callsites();
}

ScopedDispatch::~ScopedDispatch() {
  t_scoped = previous_;
  if (g_scoped.fetch_sub(1, std::memory_order_acq_rel) == 1) rebuild_callsites();
}

std::shared_ptr<Dispatcher> make_dispatcher(
    Filter filter, std::function<void(std::string_view)> sink, bool with_target,
    std::function<std::chrono::system_clock::time_point()> clock) {
  auto d = std::make_shared<Dispatcher>();
  d->clock = std::move(clock);
  d->outputs.push_back(Dispatcher::Output{std::move(filter), with_target, false, std::move(sink)});
  return d;
}

// Coarse question asked without spans: true if at least one output's filter might pass such a
// record. With no outputs it is false.
bool Dispatcher::could_enable(Level level, std::string_view target) const {
  for (const auto& o : outputs) {
    if (o.filter.could_enable(level, target)) return true;
  }
  return false;
}

// Reads the clock once, so all outputs show the same time for one record. The sink gets a view of
// a temporary string and must copy whatever it keeps beyond the call.
void Dispatcher::emit(const Record& r) const {
  if (outputs.empty()) return;
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  for (const auto& o : outputs) {
    if (!o.filter.enabled(r.level, r.target, r.spans)) continue;
    o.sink(format_log_line(r, now, o.with_target, o.colour));
  }
}

}  // namespace zv::app::log

namespace zv::app {
namespace {

// The run time's notes (a refused thread priority, a task that threw) as log records.
void runtime_note(runtime::DiagnosticLevel level, std::string_view target, std::string_view message,
                  std::string_view detail) {
  const log::Field fields[] = {log::text("detail", detail)};
  log::emit_record(level == runtime::DiagnosticLevel::warn ? log::Level::Warn : log::Level::Debug,
                   target, message, fields);
}

// Words are padded to five characters so that the text after them lines up.
std::string_view level_word(log::Level l) {
  switch (l) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Info:
      return " INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return " INFO";
}

// ANSI colour sequences: red, yellow, green, blue and magenta from Error down to Trace.
std::string_view level_colour(log::Level l) {
  switch (l) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

struct CivilTime {
  std::tm tm;
  long micros;
};

CivilTime civil_utc(std::chrono::system_clock::time_point t) {
  // Floor rather than truncation keeps the microseconds within 0 to 999999 for times before 1970
  // too: -0.25 s becomes second -1 plus 750000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  CivilTime c{};
  gmtime_r(&tt, &c.tm);
  c.micros = static_cast<long>(micros);
  return c;
}

LogError logging_error(std::string text) {
  return LogError{std::move(text)};
}

std::string system_text(int err) {
  return metrics::io_error_text(std::error_code(err, std::generic_category()));
}

// Standard error: one write per line under one lock, so lines never interleave.
struct StderrSink {
  int fd;
  // Shared, so copies of this sink, such as those a std::function makes, still take the same lock.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  void operator()(std::string_view line) const {
    std::lock_guard lock(*mu);
    const char* p = line.data();
    std::size_t left = line.size();
    // write() may accept only part of the line; the loop sends the rest, and an interrupted call
    // is repeated from the same place.
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a standard error that leads nowhere swallows the record
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

// Uses the UTC date, zero-padded, so names with one prefix sort by day. tm counts years from 1900
// and months from 0: 125 and 2 give 2025-03.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
  const auto c = civil_utc(t);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                     c.tm.tm_mday);
}

// Builds time, level, spans, optional target, message and fields, in that order. Two open spans
// read "conn{id=7}:stream: ". Field values are copied as they are, because any quoting was done
// when the field was made.
std::string format_log_line(const log::Record& r, std::chrono::system_clock::time_point t,
                            bool with_target, bool colour) {
  // Keeps its capacity between calls on the same thread; the caller receives a copy.
  thread_local std::string buf;
  buf.clear();
  const auto c = civil_utc(t);
  auto out = std::back_inserter(buf);
  if (colour) buf += "\x1b[2m";
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.tm.tm_year + 1900,
                 c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.micros);
  if (colour) buf += "\x1b[0m";
  buf += ' ';
  if (colour) buf += level_colour(r.level);
  buf += level_word(r.level);
  if (colour) buf += "\x1b[0m";
  buf += ' ';
  if (!r.spans.empty()) {
    for (const log::SpanData* s : r.spans) {
      if (colour) buf += "\x1b[1m";
      buf += s->name;
      if (colour) buf += "\x1b[0m";
      if (!s->fields.empty()) {
        buf += '{';
        bool first = true;
        for (const auto& [k, v] : s->fields) {
          if (!first) buf += ' ';
          first = false;
          fmt::format_to(out, "{}={}", k, v);
        }
        buf += '}';
      }
      buf += ':';
    }
    buf += ' ';
  }
  if (with_target) {
    if (colour) buf += "\x1b[2m";
    buf += r.target;
    buf += ':';
    if (colour) buf += "\x1b[0m";
    buf += ' ';
  }
  buf += r.message;
  for (const auto& f : r.fields) {
    buf += ' ';
    if (colour) buf += "\x1b[3m";
    buf += f.name;
    if (colour) buf += "\x1b[0m";
    buf += '=';
    buf += f.value;
  }
  buf += '\n';
  return buf;
}

LogEnvironment LogEnvironment::from_process() {
  LogEnvironment env;
  // A variable that is set but empty still counts as set and yields an empty filter, unlike one
  // that is absent.
  if (const char* v = std::getenv(std::string(kLogFilterVariable).c_str())) env.facility_filter = v;
  env.stderr_colour = std::getenv("NO_COLOR") == nullptr && ::isatty(2) == 1;
  return env;
}

// A readable variable replaces the configured filter entirely. If it does not parse, that is an
// error and not a reason to fall back; only text that is not valid UTF-8 is passed over.
std::expected<log::Filter, LogError> log_filter_from_env(const LogSettings& options,
                                                         const LogEnvironment& env) {
  if (env.facility_filter && zv::text::is_valid_utf8(*env.facility_filter)) {
    auto f = log::Filter::parse(*env.facility_filter);
    if (!f) {
      return std::unexpected(logging_error(
          fmt::format("{}={}: {}", kLogFilterVariable, *env.facility_filter, f.error())));
    }
    return std::move(*f);
  }
  auto f = log::Filter::parse(options.filter);
  if (!f)
    return std::unexpected(
        logging_error(fmt::format("log.filter={}: {}", options.filter, f.error())));
  return std::move(*f);
}

// ---- file writer ----

FileWriter::FileWriter(std::filesystem::path dir, std::string prefix,
                       std::function<std::chrono::system_clock::time_point()> clock,
                       std::size_t capacity, std::chrono::milliseconds enqueue_wait,
                       std::chrono::milliseconds flush_wait)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      clock_(std::move(clock)),
      enqueue_wait_(enqueue_wait),
      flush_wait_(flush_wait),
      queue_(capacity == 0 ? 1 : capacity) {}

FileWriter::~FileWriter() {
  // The writer thread has ended (it holds this object while it runs), unless this is its
  // own last step; the thread handle sorts that out.
  if (file_ != nullptr) std::fclose(file_);
}

// Runs before start(), on the caller's thread. Append mode lets a restart on the same day continue
// the file.
std::expected<void, std::string> FileWriter::open_first() {
  const auto now = clock_();
  path_ = dir_ / log_file_name(prefix_, now);
  first_path_ = path_;
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) return std::unexpected(system_text(errno));
  // Unbuffered, so a written line does not wait in the stdio buffer.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  // The next UTC midnight: 2025-03-14 23:59:58 gives 2025-03-15 00:00:00.
  next_rotation_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
  return {};
}

// The thread function holds a shared_ptr to this object, which keeps it alive when stop() gives up
// waiting. The writer must therefore already be owned by a shared_ptr.
std::expected<void, std::string> FileWriter::start() {
  auto t = runtime::EdgeThread::start(
      {.name = "zv-log-writer"},
      [self = shared_from_this()](std::stop_token stop) { self->run(std::move(stop)); });
  if (!t) return std::unexpected(t.error().message());
  thread_ = std::move(*t);
  return {};
}

// Called from logging threads. A full queue refuses the new line, which is counted, and the lines
// already queued stay.
void FileWriter::enqueue(std::string_view line) {
  if (stopping_.load(std::memory_order_acquire) || !queue_.try_send(Entry{std::string(line)}))
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::filesystem::path FileWriter::current_file() const {
  std::lock_guard lock(mu_);
  return path_;
}

// Called for each line written, so a day without records gets no file. The new file is opened
// before the old one is closed, which leaves the old one in use if opening fails.
void FileWriter::rotate_if_due(std::chrono::system_clock::time_point now) {
  if (now < next_rotation_) return;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);  // the folder may have vanished
  const auto path = dir_ / log_file_name(prefix_, now);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  // Moved on even if opening failed, so the next attempt and notice come after the following
  // midnight and not with every line.
  next_rotation_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
  if (f == nullptr) {
    const std::string notice =
        fmt::format("логирование: не удалось открыть файл лога {}: {}; пишу в прежний\n",
                    path.string(), system_text(errno));
    // Goes straight to descriptor 2, since a log record from here would land in the queue this
    // thread drains.
    [[maybe_unused]] auto n = ::write(2, notice.data(), notice.size());
    return;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  // Only path_ needs the lock, because current_file() reads it from other threads; file_ is used
  // by the writer thread alone while that runs.
  std::lock_guard lock(mu_);
  path_ = path;
}

void FileWriter::write_line(const std::string& line) {
  rotate_if_due(clock_());
  if (file_ == nullptr) return;
  // Errors while writing a record are not reported.
  [[maybe_unused]] auto n = std::fwrite(line.data(), 1, line.size(), file_);
}

// Writes lines in queue order. The stop entry sits behind the lines accepted before it, so those
// reach the file before the confirmation is sent.
void FileWriter::run(std::stop_token stop) {
  for (;;) {
    auto e = queue_.recv(stop);
    if (!e || e->stop) break;  // the stop request, or the end of the queue
    write_line(e->line);
  }
  if (file_ != nullptr) std::fflush(file_);
  (void)flushed_.try_send(true);
}

// Works once; later calls return at once. Both waits are bounded, so a writer stuck in the file
// system cannot hold the caller for long.
void FileWriter::stop() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  if (!thread_.joinable()) return;
  // The stop request takes a place in the queue like a line.
  const auto sent = queue_.send(Entry{{}, true}, enqueue_wait_);
  queue_.close();  // what comes after the request is dropped
  if (!sent) {
    std::fputs("логирование: очередь лога переполнена, запрос остановки не передан\n", stdout);
    std::fflush(stdout);
    return;
  }
  // Joined only after the confirmation, when the thread has nothing left but to return. Without it
  // the thread is left to finish by itself.
  if (flushed_.recv(flush_wait_)) thread_.join();
}

// ---- guard ----

LogGuard::LogGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // Stops and flushes the writer held so far before taking over the other one; the self check
    // keeps an assignment to itself from stopping it.
    reset();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  reset();
}

// May be called repeatedly. The dispatcher's sink still owns the writer afterwards, so later
// records reach enqueue() and are counted as dropped there.
void LogGuard::reset() {
  if (writer_) {
    writer_->stop();
    writer_.reset();
  }
}

std::uint64_t LogGuard::dropped() const {
  return writer_ ? writer_->dropped() : 0;
}

// Empty after reset(), so ask for the path before stopping.
std::filesystem::path LogGuard::current_file() const {
  return writer_ ? writer_->current_file() : std::filesystem::path();
}

// ---- set-up ----

std::expected<BuiltLogging, LogError> build_logging(const LogSettings& options,
                                                    std::string_view prefix,
                                                    const LogEnvironment& env) {
  auto d = std::make_shared<log::Dispatcher>();
  d->clock = env.clock;
  // Declared ahead of the steps that can fail: once it holds the writer, every early return stops
  // the thread.
  LogGuard guard;
  if (!options.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec || !std::filesystem::is_directory(options.dir)) {
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      return std::unexpected(logging_error(
          fmt::format("каталог логов {}: {}", options.dir.string(), metrics::io_error_text(ec))));
    }
    auto writer =
        std::make_shared<FileWriter>(options.dir, std::string(prefix), env.clock,
                                     env.queue_capacity, env.stop_enqueue_wait, env.flush_wait);
    if (auto opened = writer->open_first(); !opened) {
      return std::unexpected(logging_error(
          fmt::format("файл лога {}: {}", writer->first_file().string(), opened.error())));
    }
    if (auto started = writer->start(); !started) {
      return std::unexpected(logging_error(
          fmt::format("файл лога {}: {}", writer->first_file().string(), started.error())));
    }
    guard = LogGuard(writer);
    // Parsed inside each output's branch, since every output owns its filter and a set-up without
    // outputs must not fail on a bad one.
    auto filter = log_filter_from_env(options, env);
    if (!filter) return std::unexpected(filter.error());  // the guard stops the writer again
    d->outputs.push_back(
        log::Dispatcher::Output{std::move(*filter), true, false,
                                [writer](std::string_view line) { writer->enqueue(line); }});
  }
  if (options.stderr) {
    auto filter = log_filter_from_env(options, env);
    if (!filter) return std::unexpected(filter.error());
    d->outputs.push_back(log::Dispatcher::Output{std::move(*filter), false, env.stderr_colour,
                                                 StderrSink{env.stderr_fd}});
  }
  return BuiltLogging{std::move(d), std::move(guard)};
}

std::expected<LogGuard, LogError> init_logging(const LogSettings& options, std::string_view prefix,
                                               const LogEnvironment& env) {
  auto built = build_logging(options, prefix, env);
  if (!built) return std::unexpected(built.error());
  // The outputs exist by now, so a refused set-up has already created its folder and file; its
  // writer is stopped when built goes out of scope.
  if (!log::install_global(built->dispatcher)) {
    return std::unexpected(logging_error(
        "подписчик логов уже установлен: в этом процессе уже задан глобальный приёмник записей"));
  }
  // Set only after the dispatcher is in place, so that a note from the run time has somewhere to
  // go.
  runtime::set_diagnostic_sink(&runtime_note);
  return std::move(built->guard);
}

std::string LogError::display() const {
  return fmt::format("логирование не поднялось: {}", text);
}

std::string logging_error_text(const LogError& e) {
  return e.text;
}

std::expected<LogGuard, LogError> init_logging(const LogSettings& options,
                                               std::string_view prefix) {
  return init_logging(options, prefix, LogEnvironment::from_process());
}

}  // namespace zv::app
