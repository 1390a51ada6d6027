#pragma once
// The process clock: every time stamp of the process (capture, encoders, encode loop, session)
// is nanoseconds of the monotonic clock since the process's clock origin, which the first call
// from any thread fixes once.
#include <cstdint>

namespace zv::capture {

using MonoNs = std::uint64_t;

// Nanoseconds since the process clock origin; 0 when the clock reads earlier than the origin.
// After the first call: one clock read and one subtraction, no lock.
MonoNs mono_now_ns() noexcept;

}  // namespace zv::capture
