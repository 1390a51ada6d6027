#pragma once
// The schedule of update checks (the body of the "update-check" thread): the first check 60 s
// after start, the next ones 23 hours plus a jitter of up to two hours apart, and a check at
// once whenever update_check_now raises the wake flag. The loop reads no clock and waits on
// nothing by itself: its clocks, its wait and its check are handed in, so tests drive it on a
// fake clock.
//
//   run_schedule({.now = steady_now, .wall_ns = wall_ns, .wait = [&](ms) { return
//                 state.wait_for_wake(stop, ms); }, .checks_enabled = ..., .check = ...});
#include <chrono>
#include <cstdint>
#include <functional>

#include "corvane/update/update_state.hpp"

namespace corvane::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckPeriod{82800};
inline constexpr std::uint64_t kJitterModulus = 7201;

// The time left to `deadline` in whole milliseconds, a fraction counted as a full one; 0 once it
// has passed.
std::chrono::milliseconds wait_millis(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::time_point deadline);
// The jitter of the next deadline: the wall clock's nanoseconds since 1970 modulo 7201, in
// seconds; none before 1970.
std::chrono::seconds check_jitter(std::int64_t wall_ns_since_1970);

struct ScheduleDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::int64_t()> wall_ns;
  // Waits at most the given time for the wake flag (taking it) or the end of the run.
  std::function<WakeWait(std::chrono::milliseconds)> wait;
  // update.check as the settings say it now.
  std::function<bool()> checks_enabled;
  std::function<void()> check;
};

// Runs until a wait ends with `stopped`.
void run_schedule(const ScheduleDeps& deps);

}  // namespace corvane::update
