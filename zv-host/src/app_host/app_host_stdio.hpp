#pragma once
// The app-host's two standard-stream threads: "zv-app-host-stdin" turns standard input into a
// queue of lines for the control loop, "zv-app-host-stdout" writes the control loop's lines to
// standard output, each followed by a line feed and a flush. Lines may carry a PIN: every line
// buffer is zeroed before it is released.
//
//   auto lines = spawn_app_host_stdin_thread(STDIN_FILENO);    // receiving end
//   auto out = spawn_app_host_stdout_thread(STDOUT_FILENO);    // sending end
//
// The threads are not joined: they end on their own (end of input, a failing stream, a closed
// queue) or with the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "zv/control/stdio.hpp"
#include "zv/control/wipe.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::app_host {

// A complete line below the limit, valid UTF-8, without its line feed (a carriage return
// before the line feed stays part of it).
struct StdinText {
  zv::control::WipedString text;
};
// A complete line that was too long or not UTF-8; its content is not passed on.
struct StdinRejected {};
// Standard input ended or failed; the thread's last message.
struct StdinEof {};
using StdinLine = std::variant<StdinText, StdinRejected, StdinEof>;

using StdinQueue = runtime::Channel<StdinLine>;
using StdoutQueue = zv::control::StdoutQueue;

inline constexpr std::size_t kStdinQueueSize = 16;
inline constexpr std::size_t kStdoutQueueSize = 64;
// A line's content must stay below this many bytes: "ZVCTL ", a JSON body of 65536 bytes and
// a carriage return still fit.
inline constexpr std::size_t kStdinLineLimit = 65544;
inline constexpr std::size_t kStdinFirstBuffer = 256;

// The reading thread's body over the descriptor `fd`: sends one message per line, then Eof.
// Ends early when the queue's receiving side is gone.
void app_host_stdin_reader(int fd, StdinQueue& queue);
// The writing thread's body: writes each queued line and a line feed to `fd` until the queue
// is closed or a write fails; then closes the queue, so later sends fail at once.
void app_host_stdout_writer(int fd, StdoutQueue& queue);

// Start the threads over `fd`; the queue ends that the control loop uses. None when the
// thread could not be started. The writing thread sends one item to `finished` (when given)
// once it has written its last line, so the end of a run can wait for that with a bound.
std::shared_ptr<StdinQueue> spawn_app_host_stdin_thread(int fd);
std::shared_ptr<StdoutQueue> spawn_app_host_stdout_thread(
    int fd, std::shared_ptr<runtime::Channel<char>> finished = nullptr);

}  // namespace zv::host::app_host
