#pragma once
// The dispatcher and the file writer behind the logging facade.
#include <cstdio>
#include <mutex>

#include "zv/app/log.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::app::log {

class Dispatcher {
 public:
  struct Output {
    Filter filter;
    bool with_target = true;
    bool colour = false;
    std::function<void(std::string_view)> sink;
  };

  std::vector<Output> outputs;  // the file output first, standard error second
  std::function<std::chrono::system_clock::time_point()> clock;

  bool could_enable(Level level, std::string_view target) const;
  void emit(const Record& r) const;
};

// Re-evaluates every registered call site (after an install or a scoped dispatch change).
void rebuild_callsites();
// Installs the process-wide dispatcher once; false when one is already installed.
bool install_global(std::shared_ptr<Dispatcher> d);

}  // namespace zv::app::log

namespace zv::app {

// The daily file behind a bounded queue, written by one edge thread ("zv-log-writer").
class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  FileWriter(std::filesystem::path dir, std::string prefix,
             std::function<std::chrono::system_clock::time_point()> clock, std::size_t capacity,
             std::chrono::milliseconds enqueue_wait, std::chrono::milliseconds flush_wait);
  ~FileWriter();

  // Opens the first day's file; the error is the system's text.
  std::expected<void, std::string> open_first();
  // Starts the writer thread; the error is the run time's text.
  std::expected<void, std::string> start();
  // Hands one finished line to the writer thread; drops it when the queue is full or the
  // writer has been stopped.
  void enqueue(std::string_view line);
  // Hands the stop request to the writer (waiting a short while for room in the queue), then
  // waits a bounded time for everything queued before it to be written and flushed. A writer
  // that does not confirm in time is left to finish on its own: it holds this object until
  // then and lets its thread go when it ends.
  void stop();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::filesystem::path current_file() const;
  std::filesystem::path first_file() const { return first_path_; }

 private:
  // One entry of the queue: a line, or the stop request, which takes its place like a line.
  struct Entry {
    std::string line;
    bool stop = false;
  };

  void run(std::stop_token stop);
  void write_line(const std::string& line);
  void rotate_if_due(std::chrono::system_clock::time_point now);

  const std::filesystem::path dir_;
  const std::string prefix_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  const std::chrono::milliseconds enqueue_wait_;
  const std::chrono::milliseconds flush_wait_;

  runtime::Channel<Entry> queue_;
  runtime::Channel<bool> flushed_{1};  // the writer's confirmation of the stop request
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mu_;  // guards `path_` against `current_file`
  runtime::EdgeThread thread_;

  // Touched by the writer thread only (and by open_first before it starts).
  std::FILE* file_ = nullptr;
  std::chrono::system_clock::time_point next_rotation_{};
  std::filesystem::path path_;
  std::filesystem::path first_path_;
};

}  // namespace zv::app
