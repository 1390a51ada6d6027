#include "zv/platform/pipe_write.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zv::platform {

namespace {

// Keeps SIGPIPE blocked for the calling thread while it lives; a SIGPIPE that a write raised
// meanwhile is taken back before the mask is restored (one already waiting before is left).
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before_);
    sigset_t waiting;
    sigpending(&waiting);
    was_waiting_ = sigismember(&waiting, SIGPIPE) == 1;
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  ~PipeSignalGuard() {
    if (raised_ && !was_waiting_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_signal_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  void note(int error) noexcept { raised_ = raised_ || error == EPIPE; }

 private:
  sigset_t pipe_signal_;
  sigset_t before_;
  bool was_waiting_ = false;
  bool raised_ = false;
};

}  // namespace

std::expected<void, std::error_code> write_fully(int fd, std::span<const std::uint8_t> bytes) {
  PipeSignalGuard guard;
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  guard.note(error);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> write_fully_within(int fd, std::span<const std::uint8_t> bytes,
                                                        std::chrono::milliseconds timeout) {
  PipeSignalGuard guard;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  guard.note(error);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

}  // namespace zv::platform
