#pragma once
// One running viewer as the session holds it: the child with its three pipes, the reader
// threads and their channel, and what its end needs. The launch (launch.hpp) makes it; the
// session pump watches it (`poll_viewer`) and drops it after its exit; every drop finishes it
// first (`finish_viewer`: "quit", the grace, the kill, the readers).
//
// The lines the application writes to the viewer's standard input go through
// `write_viewer_line`: trimmed, one "\n", never a "\r". The pipe's end is non-blocking and each
// line gets at most `write_timeout`; a line that does not pass marks the pipe broken, so a
// viewer that stops reading never holds the session lock longer than that.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/i18n/lang.hpp"
#include "corvane/session/viewer_output.hpp"
#include "zv/client_shell/model.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::session {

using zv::client_shell::MonoTime;

// The times of a viewer's end and of its pipes (tests shorten them).
struct ViewerTimings {
  // After the first "quit": then the viewer is killed.
  std::chrono::milliseconds grace{10'000};
  // An exit is reported at the latest this long after it was seen, even while a child of the
  // viewer holds its output open; readers get as long to finish before they are stopped.
  std::chrono::milliseconds linger{1'000};
  // One line on the viewer's standard input.
  std::chrono::milliseconds write_timeout{2'000};
  // The session pump's tick without a wake-up.
  std::chrono::milliseconds pump_tick{250};
};

struct ViewerExit {
  std::optional<std::int32_t> code;  // none: ended by a signal (the kill among them)
  MonoTime seen;
};

struct ViewerProcess {
  ViewerProcess() = default;
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;
  // The drop: finish_viewer first.
  ~ViewerProcess();

  zv::platform::ChildProcess child;
  zv::platform::UniqueFd input;  // the write end of the viewer's standard input, non-blocking
  bool input_broken = false;     // a line did not pass: nothing more is written
  std::shared_ptr<ViewerOutputChannel> output;
  std::vector<zv::runtime::EdgeThread> readers;
  std::shared_ptr<ReadersRunning> readers_running = std::make_shared<ReadersRunning>();
  std::optional<std::string> log_path;
  ViewerTimings timings;
  std::optional<ViewerExit> exit_status;
  std::optional<MonoTime> first_quit_at;
  bool exit_reported = false;
  bool killed = false;
  std::uint8_t closed_streams = 0;
};

// The trimmed text and one "\n"; false when the pipe is closed or broken, or the line did not
// pass in time (the pipe is then broken for good).
bool write_viewer_line(ViewerProcess& viewer, std::string_view text);

// "quit" once per viewer, at `now` the first time (later calls do nothing).
void write_quit_once(ViewerProcess& viewer, MonoTime now);

// What the pump takes from a running viewer at `now`, in the readers' order.
struct PollEvent {
  enum class Kind : std::uint8_t { Stdout, Stderr, Exit };
  Kind kind;
  std::string text;                       // a line
  std::optional<std::int32_t> exit_code;  // Exit: none after a signal
};
// Drains the reader channel without waiting, looks at the process (killing it once the grace
// after the first "quit" has passed) and reports its exit once: when both streams have ended,
// or at the latest `linger` after the exit was seen.
std::vector<PollEvent> poll_viewer(ViewerProcess& viewer, MonoTime now);

// Ends the viewer: unless it has ended, "quit" and up to `grace` for it, then the kill; its
// readers get `linger` to finish and are then stopped; all of them are joined.
void finish_viewer(ViewerProcess& viewer);

// The two "ui_text" lines of the viewer's texts in `lang`: "ui_text files.drop_hint …" and
// "ui_text files.pick_title …", each text with its line ends as blanks.
std::vector<std::string> viewer_ui_text_lines(i18n::Lang lang);

}  // namespace corvane::session
