#include "zv/base/clock.hpp"

#include <time.h>

namespace zv {

namespace {

std::uint64_t read_monotonic() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::uint64_t mono_now_ns() noexcept {
  const std::uint64_t now = read_monotonic();
  // A function-local static is initialised exactly once, even when several threads call first.
  static const std::uint64_t origin = read_monotonic();
  return now >= origin ? now - origin : 0;
}

}  // namespace zv
