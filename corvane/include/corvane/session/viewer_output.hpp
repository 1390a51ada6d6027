#pragma once
// The viewer's output as its two reader threads ("zv-client-shell-reader", one per stream) pass
// it on: each line logged with its time in the viewer's log and put on the reader channel, then
// a wake-up for the session pump.
//
//   auto output = std::make_shared<ViewerOutputChannel>(kOutputChannelCapacity);
//   auto wake = std::make_shared<WakeChannel>(1);
//   EdgeThread::start({.name = "zv-client-shell-reader"},
//       [setup = std::move(setup)](std::stop_token stop) mutable {
//         read_viewer_output(std::move(setup), stop);
//       });
//
// A full reader channel holds its reader back, so no line is lost; the wake channel holds one
// signal, which stands for every line that came before the pump looked.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/session/viewer_log.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/channel.hpp"

namespace corvane::session {

// One message of the reader channel.
struct ViewerOutput {
  enum class Kind : std::uint8_t {
    Stdout,  // a line of the viewer's standard output
    Stderr,  // a line of its standard error, or a notice of the application handled like one
    Closed,  // one of the two streams ended
  };
  Kind kind = Kind::Stdout;
  std::string text;
};

inline constexpr std::size_t kOutputChannelCapacity = 1024;
using ViewerOutputChannel = zv::Channel<ViewerOutput>;
struct Wake {};
using WakeChannel = zv::Channel<Wake>;

// The longest line passed on, in bytes; the rest of a longer one is dropped up to its end (the
// decoder reads no line over 4096 bytes anyway).
inline constexpr std::size_t kMaxLineBytes = 65536;

// Cuts a byte stream into lines at each "\n" (not included); a line keeps at most `max_line`
// bytes. One buffer, reused from line to line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, lf);
      take(piece);
      if (lf == std::string_view::npos) return;
      on_line(std::string_view(line_));
      line_.clear();
      started_ = false;
      bytes.remove_prefix(lf + 1);
    }
  }
  // The end of the stream: the unfinished line, if a byte of it came.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (started_) on_line(std::string_view(line_));
    line_.clear();
    started_ = false;
  }

 private:
  void take(std::string_view piece) {
    if (!piece.empty()) started_ = true;
    if (line_.size() < max_line_) line_.append(piece.substr(0, max_line_ - line_.size()));
  }
  std::size_t max_line_;
  std::string line_;
  bool started_ = false;
};

// `text` without its trailing Unicode white space.
std::string_view trim_trailing_space(std::string_view text);

// How many readers still run; the end of a viewer waits for them for a while.
class ReadersRunning {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    --running_;
    cv_.notify_all();
  }
  // True when none runs any more within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return running_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct ReaderSetup {
  std::shared_ptr<ViewerOutputChannel> output;
  std::shared_ptr<WakeChannel> wake;
  std::shared_ptr<ViewerLogState> log;
  ViewerOutput::Kind kind = ViewerOutput::Kind::Stdout;
  zv::platform::UniqueFd pipe;  // the read end, closed when the reader ends
  char tag = 'O';               // "O" standard output, "E" standard error, in the log
  std::shared_ptr<ReadersRunning> running;
  std::function<FileTime()> clock = file_time_now;
};

// The reader's body: until its stream ends (then `Closed`), a read fails, or `stop` is
// requested (the pipe and the stop are waited for together, so a pipe that a child of the
// viewer holds open does not hold the reader).
void read_viewer_output(ReaderSetup setup, std::stop_token stop);

}  // namespace corvane::session
