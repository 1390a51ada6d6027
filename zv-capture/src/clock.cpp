#include "zv/capture/clock.hpp"

#include <time.h>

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

}  // namespace zv::capture
