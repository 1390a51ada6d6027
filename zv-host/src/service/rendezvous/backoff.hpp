#pragma once
// The jitter of heartbeat periods and reconnect waits, and the reconnect back-off of a
// server's host task: 1, 2, 4 … s, at most 60 s, back to 1 s after a session that registered.

#include <chrono>
#include <cstdint>

namespace zv::host::service::rendezvous {

using std::chrono::nanoseconds;

inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(20);
inline constexpr auto kHeartbeatSpread = std::chrono::seconds(3);
inline constexpr auto kBackoffStart = std::chrono::seconds(1);
inline constexpr auto kBackoffCeiling = std::chrono::seconds(60);

// base − spread + g ms, g = r mod (2s + 1) with s the spread in whole milliseconds; the base
// when s is 0, never below 0.
nanoseconds jitter_with(nanoseconds base, nanoseconds spread, std::uint16_t r);
// The same with r drawn from the system's random generator (0 when that fails).
nanoseconds jitter_duration(nanoseconds base, nanoseconds spread);

class Backoff {
 public:
  nanoseconds current() const noexcept { return current_; }
  // The wait after a failed session: the back-off ± a quarter of it.
  nanoseconds delay(std::uint16_t r) const { return jitter_with(current_, current_ / 4, r); }
  // After the wait: doubled, at most 60 s.
  void grow() noexcept;
  // After a session that registered.
  void reset() noexcept { current_ = kBackoffStart; }

 private:
  nanoseconds current_ = kBackoffStart;
};

// A 16-bit number from the system's random generator; 0 when it fails.
std::uint16_t random_u16();

}  // namespace zv::host::service::rendezvous
