#pragma once
// Arithmetic of counters and times: sums and products stop at the largest value, differences
// that would be negative are 0.
#include <cstdint>
#include <limits>

namespace zv {

__extension__ typedef unsigned __int128 u128;

template <typename T>
constexpr T sat_add(T a, T b) noexcept {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : T(a + b);
}
template <typename T>
constexpr T sat_sub(T a, T b) noexcept {
  return a > b ? T(a - b) : T(0);
}
// The 64-bit forms, so that a mixed call (a u64 and a literal) converts instead of failing to
// deduce.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return sat_add<std::uint64_t>(a, b);
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return sat_sub<std::uint64_t>(a, b);
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
// a × b / c in 128 bits, held at the largest 64-bit value; c is at least 1.
constexpr std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  const u128 q = static_cast<u128>(a) * b / (c == 0 ? 1 : c);
  return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(q);
}
constexpr std::uint32_t sat_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}
// Time from `then` to `now`; a clock that went backwards gives 0.
constexpr std::uint64_t elapsed_ns(std::uint64_t now, std::uint64_t then) noexcept {
  return sat_sub(now, then);
}

}  // namespace zv
