/*
 * Times the update checks in one loop that runs until the wait reports a stop.
 */
#include "corvane/update/schedule.hpp"

namespace corvane::update {

// Rounded up: a remaining 1.2 ms gives 2, whereas rounding down would wake the loop before the
// deadline.
std::chrono::milliseconds wait_millis(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::time_point deadline) {
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// The remainder of the nanoseconds is used as seconds, below kJitterModulus; a clock before 1970
// gives 0.
std::chrono::seconds check_jitter(std::int64_t wall_ns_since_1970) {
  if (wall_ns_since_1970 < 0) return std::chrono::seconds(0);
  const auto ns = static_cast<std::uint64_t>(wall_ns_since_1970);
  return std::chrono::seconds(static_cast<std::int64_t>(ns % kJitterModulus));
}

void run_schedule(const ScheduleDeps& deps) {
  auto deadline = deps.now() + kFirstCheckDelay;
  for (;;) {
    switch (deps.wait(wait_millis(deps.now(), deadline))) {
      case WakeWait::stopped:
        return;
      case WakeWait::woken:
        // Asked for by the user: whatever update.check says, and the deadline stays.
        deps.check();
        break;
      case WakeWait::deadline:
        if (deps.now() < deadline) break;  // woke early: wait for the rest
        if (deps.checks_enabled()) deps.check();
        // Counted from after the check, so a slow check delays the next one.
        deadline = deps.now() + kCheckPeriod + check_jitter(deps.wall_ns());
        break;
    }
  }
}

}  // namespace corvane::update
