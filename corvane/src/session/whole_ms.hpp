#pragma once
// Durations as the whole milliseconds the session's log lines carry.

#include <chrono>
#include <cstdint>

namespace corvane::session {

inline std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace corvane::session
