#pragma once
// The process clock: every time stamp that crosses libraries (capture, encoders, the encode loop,
// the session, the hot path) is nanoseconds of the monotonic clock since the process's clock
// origin, which the first call from any thread fixes once.
#include <cstdint>

namespace zv {

// Nanoseconds since the process clock origin; 0 when the clock reads earlier than the origin.
// After the first call: one clock read and one subtraction, no lock.
std::uint64_t mono_now_ns() noexcept;

}  // namespace zv
