#include "app_host/app_host_stdio.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "zv/runtime/edge_thread.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::app_host {
namespace {

using zv::control::WipedString;

// Reads from `fd`, retrying after a signal; 0 at the end, -1 on failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

void app_host_stdin_reader(int fd, StdinQueue& queue) {
  std::array<char, 8192> input{};
  WipedString line;
  line.reserve(kStdinFirstBuffer);
  bool too_long = false;
  for (;;) {
    const ssize_t got = read_some(fd, input.data(), input.size());
    if (got <= 0) break;
    std::string_view avail(input.data(), static_cast<std::size_t>(got));
    while (!avail.empty()) {
      const std::size_t lf = avail.find('\n');
      const std::string_view part = avail.substr(0, lf);
      if (!too_long) {
        if (line.size() + part.size() >= kStdinLineLimit) {
          too_long = true;
          zv::control::wipe_string(line);
        } else {
          line.append(part.data(), part.size());
        }
      }
      if (lf == std::string_view::npos) break;
      avail.remove_prefix(lf + 1);
      StdinLine message = StdinRejected{};
      if (!too_long && text::is_valid_utf8(zv::control::view_of(line)))
        message = StdinText{WipedString(line)};
      zv::control::wipe_string(line);
      line.reserve(kStdinFirstBuffer);
      too_long = false;
      if (!queue.send(std::move(message))) {
        zv::control::detail::secure_zero(input.data(), input.size());
        return;  // the control loop has gone
      }
    }
    zv::control::detail::secure_zero(input.data(), input.size());
  }
  // A last line without its line feed is dropped.
  zv::control::wipe_string(line);
  zv::control::detail::secure_zero(input.data(), input.size());
  (void)queue.send(StdinLine{StdinEof{}});
}

void app_host_stdout_writer(int fd, StdoutQueue& queue) {
  for (;;) {
    auto next = queue.recv();
    if (!next) return;
    WipedString line = std::move(*next);
    line.push_back('\n');
    const bool written = write_all(fd, line.data(), line.size());
    zv::control::wipe_string(line);
    // Written straight to the descriptor: nothing is buffered to flush.
    if (!written) {
      queue.close();
      return;
    }
  }
}

std::shared_ptr<StdinQueue> spawn_app_host_stdin_thread(int fd) {
  auto queue = std::make_shared<StdinQueue>(kStdinQueueSize);
  auto thread = runtime::EdgeThread::start({.name = "zv-app-host-stdin"},
                                           [fd, queue] { app_host_stdin_reader(fd, *queue); });
  if (!thread) return nullptr;
  thread->detach();
  return queue;
}

std::shared_ptr<StdoutQueue> spawn_app_host_stdout_thread(
    int fd, std::shared_ptr<runtime::Channel<char>> finished) {
  auto queue = std::make_shared<StdoutQueue>(kStdoutQueueSize);
  auto thread = runtime::EdgeThread::start({.name = "zv-app-host-stdout"}, [fd, queue, finished] {
    app_host_stdout_writer(fd, *queue);
    if (finished) (void)finished->try_send('.');
  });
  if (!thread) return nullptr;
  thread->detach();
  return queue;
}

}  // namespace zv::host::app_host
