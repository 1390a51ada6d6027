#pragma once
// The dispatcher and the file writer behind the logging facade.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "zv/app/log.hpp"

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

// The daily file behind a bounded queue, written by one background thread.
class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  FileWriter(std::filesystem::path dir, std::string prefix,
             std::function<std::chrono::system_clock::time_point()> clock, std::size_t capacity,
             std::chrono::milliseconds enqueue_wait, std::chrono::milliseconds flush_wait);
  ~FileWriter();

  // Opens the first day's file; the error is the system's text.
  std::expected<void, std::string> open_first();
  void start();
  // Hands one finished line to the writer thread; drops it when the queue is full or the
  // writer has been stopped.
  void enqueue(std::string_view line);
  // Hands the stop request to the writer (waiting a short while for room in the queue), then
  // waits a bounded time for everything queued before it to be written and flushed.
  void stop();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::filesystem::path current_file() const;
  std::filesystem::path first_file() const { return first_path_; }

 private:
  void run();
  void write_line(const std::string& line);
  void rotate_if_due(std::chrono::system_clock::time_point now);

  const std::filesystem::path dir_;
  const std::string prefix_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  const std::size_t capacity_;
  const std::chrono::milliseconds enqueue_wait_;
  const std::chrono::milliseconds flush_wait_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  bool stop_requested_ = false;
  bool accepting_ = true;
  bool done_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;

  // Touched by the writer thread only (and by open_first before it starts).
  std::FILE* file_ = nullptr;
  std::chrono::system_clock::time_point next_rotation_{};
  std::filesystem::path path_;
  std::filesystem::path first_path_;
};

}  // namespace zv::app
