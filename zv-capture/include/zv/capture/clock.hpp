#pragma once
// The process clock: every time stamp of the process (capture, encoders, encode loop, session)
// is nanoseconds of the monotonic clock since the process's clock origin, which the first call
// from any thread fixes once.
#include <cstdint>
#include <expected>
#include <string>

namespace zv::capture {

using MonoNs = std::uint64_t;

// Nanoseconds since the process clock origin; 0 when the clock reads earlier than the origin.
// After the first call: one clock read and one subtraction, no lock.
MonoNs mono_now_ns() noexcept;

// A 1 ms timer resolution for a thread that paces frames, kept against power throttling.
struct TimerRequestResult {
  bool throttling_applied = true;      // the request to keep the resolution was accepted
  std::uint32_t throttling_error = 0;  // its system error when it was not
};

// Raises the timer resolution to 1 ms; on success the caller holds one request and gives it
// back with `release_1ms_timer` when its thread stops. Timers here (timerfd, ppoll) already
// wake with sub-millisecond precision, so the request is only counted.
std::expected<TimerRequestResult, std::string> request_1ms_timer();
void release_1ms_timer();
// Requests held in the process.
std::uint32_t held_1ms_timer_requests();

}  // namespace zv::capture
