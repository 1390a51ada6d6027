#pragma once
// Process logging: structured records (level, target, message, named fields) go through one
// process-wide dispatcher to a daily log file (written by a background thread behind a
// bounded queue) and to standard error.
//
//   ZV_INFO("zv_app::metrics", "message", zv::app::log::field("rtt_us", 12));
//
// A call site is checked once against the installed filters and remembered; a call site that
// no filter can let through costs one load and one comparison, and its arguments are never
// evaluated.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/log_filter.hpp"

namespace zv::app::log {

// One named field, already rendered as it appears in a line.
struct Field {
  std::string_view name;
  std::string value;
};

// Text written quoted with escapes.
Field text(std::string_view name, std::string_view value);
// A value written as it displays.
template <typename T>
Field display(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}
// Numbers and flags, written in their plain form.
template <typename T>
requires std::integral<T> || std::floating_point<T> Field field(std::string_view name, T value) {
  return Field{name, fmt::format("{}", value)};
}
inline Field field(std::string_view name, std::string_view value) {
  return text(name, value);
}
// A field left out of the line: for a record whose field exists only in some states.
//   cond ? field("queue", n) : omitted()
inline Field omitted() {
  return Field{};
}

// An open span on the current thread; records emitted while it lives carry its context.
class Span {
 public:
  Span(std::string name, std::vector<std::pair<std::string, std::string>> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanData data_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const SpanData* const> spans;
};

class Dispatcher;

// A call site's remembered verdict.
struct Callsite {
  static constexpr std::uint8_t kUnregistered = 0;
  static constexpr std::uint8_t kNever = 1;
  static constexpr std::uint8_t kMaybe = 2;

  Level level;
  std::string_view target;
  std::atomic<std::uint8_t> state{kUnregistered};

  // Registers the call site on first use; true when records may get through.
  bool check();
};

namespace detail {
void dispatch(const Callsite& cs, std::string_view message, std::span<const Field> fields);
template <typename... F>
void emit(const Callsite& cs, std::string_view message, F&&... fields) {
  const Field list[] = {Field{}, std::forward<F>(fields)...};
  dispatch(cs, message, std::span<const Field>(list + 1, sizeof...(F)));
}
}  // namespace detail

// Forwards a record from a component with its own logging interface (the QUIC library's
// callbacks, for example): checked against the filters per record, no call-site memory.
void emit_record(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields = {});

// A dispatcher with one output that hands each finished line to `sink` (in-process collectors).
std::shared_ptr<Dispatcher> make_dispatcher(
    Filter filter, std::function<void(std::string_view)> sink, bool with_target = true,
    std::function<std::chrono::system_clock::time_point()> clock = {});

// Routes the records of the current thread to `d` while it lives (tests, the desktop
// application's helpers); every call site is checked per record meanwhile.
class ScopedDispatch {
 public:
  explicit ScopedDispatch(std::shared_ptr<Dispatcher> d);
  ~ScopedDispatch();
  ScopedDispatch(const ScopedDispatch&) = delete;
  ScopedDispatch& operator=(const ScopedDispatch&) = delete;

 private:
  std::shared_ptr<Dispatcher> d_;
  Dispatcher* previous_;
};

}  // namespace zv::app::log

#define ZV_LOG_EVENT(lvl, target, message, ...)                                           \
  do {                                                                                    \
    static ::zv::app::log::Callsite zv_log_callsite_{lvl, target};                        \
    if (zv_log_callsite_.state.load(std::memory_order_relaxed) !=                         \
            ::zv::app::log::Callsite::kNever &&                                           \
        zv_log_callsite_.check()) [[unlikely]] {                                          \
      ::zv::app::log::detail::emit(zv_log_callsite_, message __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                     \
  } while (0)

#define ZV_ERROR(target, ...) ZV_LOG_EVENT(::zv::app::log::Level::Error, target, __VA_ARGS__)
#define ZV_WARN(target, ...) ZV_LOG_EVENT(::zv::app::log::Level::Warn, target, __VA_ARGS__)
#define ZV_INFO(target, ...) ZV_LOG_EVENT(::zv::app::log::Level::Info, target, __VA_ARGS__)
#define ZV_DEBUG(target, ...) ZV_LOG_EVENT(::zv::app::log::Level::Debug, target, __VA_ARGS__)
#define ZV_TRACE(target, ...) ZV_LOG_EVENT(::zv::app::log::Level::Trace, target, __VA_ARGS__)

namespace zv::app {

// What the set-up takes from the host configuration's [log] section.
struct LogSettings {
  // Folder of the daily files; empty: no file output.
  std::filesystem::path dir;
  std::string filter = "info";
  // Whether records also go to standard error.
  bool stderr = true;
};

// A failure of the set-up, in its one-line form ("каталог логов …: …"); the host reports it
// as the configuration error's Logging variant.
struct LogError {
  std::string text;

  // "логирование не поднялось: <text>", as the host shows it.
  std::string display() const;
};

// The variable whose value, when set, overrides every configured filter.
inline constexpr std::string_view kLogFilterVariable = "ZV_LOG";
// Lines the file output's queue holds before it drops new ones.
inline constexpr std::size_t kLogQueueCapacity = 128000;

// What the set-up takes from the process; replaced in tests.
struct LogEnvironment {
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Value of kLogFilterVariable; nullopt when unset.
  std::optional<std::string> facility_filter;
  // Whether standard error is a terminal and NO_COLOR is absent.
  bool stderr_colour = false;
  int stderr_fd = 2;
  std::size_t queue_capacity = kLogQueueCapacity;
  // How long the guard waits for room for its stop request, and for the final flush.
  std::chrono::milliseconds stop_enqueue_wait{100};
  std::chrono::milliseconds flush_wait{1000};

  // The real process: the variable, NO_COLOR, isatty(2), the system clock.
  static LogEnvironment from_process();
};

class FileWriter;

// Keeps the file output's writer thread; dropping it flushes and stops the writer.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<FileWriter> writer);
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

  // Lines the file output dropped because its queue was full.
  std::uint64_t dropped() const;
  // Path of the file currently written (empty without a file output).
  std::filesystem::path current_file() const;
  void reset();

 private:
  std::shared_ptr<FileWriter> writer_;
};

// Chooses and compiles the filter: the facility variable when set and valid UTF-8 (even
// empty), else the settings' filter.
std::expected<log::Filter, LogError> log_filter_from_env(const LogSettings& settings,
                                                         const LogEnvironment& env);

// Builds both outputs without installing them anywhere.
struct BuiltLogging {
  std::shared_ptr<log::Dispatcher> dispatcher;
  LogGuard guard;
};
std::expected<BuiltLogging, LogError> build_logging(const LogSettings& settings,
                                                    std::string_view prefix,
                                                    const LogEnvironment& env);

// Sets up the process's logging once; a second set-up in the process fails.
std::expected<LogGuard, LogError> init_logging(const LogSettings& settings,
                                               std::string_view prefix);
std::expected<LogGuard, LogError> init_logging(const LogSettings& settings, std::string_view prefix,
                                               const LogEnvironment& env);
// The text of a set-up failure.
std::string logging_error_text(const LogError& e);

// The file name of a prefix on the UTC day of `t`: "<prefix>.<YYYY-MM-DD>".
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point t);
// One line of output (with the trailing line feed).
std::string format_log_line(const log::Record& r, std::chrono::system_clock::time_point t,
                            bool with_target, bool colour);

}  // namespace zv::app
