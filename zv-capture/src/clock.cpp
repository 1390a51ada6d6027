#include "zv/capture/clock.hpp"

#include <time.h>

#include <atomic>

namespace zv::capture {

namespace {

MonoNs read_monotonic() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<MonoNs>(ts.tv_sec) * 1'000'000'000u + static_cast<MonoNs>(ts.tv_nsec);
}

}  // namespace

MonoNs mono_now_ns() noexcept {
  const MonoNs now = read_monotonic();
  // A function-local static is initialised exactly once, even when several threads call first.
  static const MonoNs origin = read_monotonic();
  return now >= origin ? now - origin : 0;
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
  while (held > 0 && !g_timer_requests.compare_exchange_weak(held, held - 1)) {
  }
}

std::uint32_t held_1ms_timer_requests() {
  return g_timer_requests.load(std::memory_order_relaxed);
}

}  // namespace zv::capture
