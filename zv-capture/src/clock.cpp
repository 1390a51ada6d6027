/*
 * Forwards the monotonic clock to the base library and keeps one process-wide count of outstanding
 * 1 ms timer requests, which is all that taking or releasing a request changes.
 */
#include "zv/capture/clock.hpp"

#include <atomic>

#include "zv/base/clock.hpp"

namespace zv::capture {

// One clock for the whole process: the base library's.
MonoNs mono_now_ns() noexcept {
  return zv::mono_now_ns();
}

namespace {
std::atomic<std::uint32_t> g_timer_requests{0};
}  // namespace

std::expected<TimerRequestResult, std::string> request_1ms_timer() {
  g_timer_requests.fetch_add(1, std::memory_order_relaxed);
  return TimerRequestResult{};
}

void release_1ms_timer() {
  std::uint32_t held = g_timer_requests.load(std::memory_order_relaxed);
  // Stops at zero so a surplus release cannot wrap the unsigned count.
  while (held > 0 && !g_timer_requests.compare_exchange_weak(held, held - 1)) {
  }
}

std::uint32_t held_1ms_timer_requests() {
  return g_timer_requests.load(std::memory_order_relaxed);
}

}  // namespace zv::capture
