#include "zv/platform/completion_event.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zv::platform {

std::expected<CompletionEvent, std::error_code> CompletionEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return CompletionEvent(UniqueFd(fd));
}

std::expected<CompletionEvent::Wait, std::error_code> CompletionEvent::wait(
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t count = 0;
    if (::read(fd_.get(), &count, sizeof count) == sizeof count) return Wait::Signalled;
    if (errno != EAGAIN && errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
}

void* CompletionEvent::native() const noexcept {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_.get()));
}

void yield_processor() noexcept {
  ::sched_yield();
}

}  // namespace zv::platform
