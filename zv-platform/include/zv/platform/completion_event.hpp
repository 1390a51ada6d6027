#pragma once
// A completion event that another party (a driver, a runtime) signals and one waiter consumes:
// automatic reset, not signalled at creation. Behind it is an eventfd: a signal adds to its
// counter, one successful wait reads and so clears it. `native()` is the form a vendor runtime
// is handed as its event handle (the descriptor's number in a pointer-sized value).
#include <chrono>
#include <cstdint>
#include <expected>
#include <system_error>

#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

class CompletionEvent {
 public:
  enum class Wait : std::uint8_t { Signalled, TimedOut };

  static std::expected<CompletionEvent, std::error_code> create();

  // Blocks until the event is signalled or the time-out passed; a signalled event is reset.
  std::expected<Wait, std::error_code> wait(std::chrono::milliseconds timeout) const;
  void* native() const noexcept;

 private:
  explicit CompletionEvent(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Gives the processor to another ready thread (a spin-wait's pause between polls).
void yield_processor() noexcept;

}  // namespace zv::platform
