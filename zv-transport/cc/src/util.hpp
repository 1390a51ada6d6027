/*
 * Provides nanosecond arithmetic that stops at 0 or the maximum instead of wrapping, clamped
 * conversions from floating point to integers, and builders for log fields. The estimator measures
 * ages with dsub and sets deadlines with sadd, so a timestamp ahead of the current time reads as
 * age 0. The field builders format their value to text immediately, whether or not the log line is
 * kept.
 */
#pragma once
// Small saturating time helpers shared by the estimator's sources.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zv/transport/cc/rate_controller.hpp"

namespace zv::transport::cc::detail {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr MonoNs kMaxNs = std::numeric_limits<MonoNs>::max();

/// a − b, 0 when negative.
constexpr std::uint64_t dsub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
/// a + b, saturating.
constexpr std::uint64_t sadd(std::uint64_t a, std::uint64_t b) {
  // Compares against the remaining room before adding, so the sum itself cannot wrap.
  return kMaxNs - a < b ? kMaxNs : a + b;
}
constexpr std::uint32_t sat32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
inline std::uint64_t ns_of(Duration d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

/// f64 nanoseconds as whole microseconds for log fields (negative as 0).
inline std::uint64_t us_of(double ns) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(ns > 0)) return 0;
  const double us = ns / 1000.0;
  // 1.8e19 lies just below 2^64; converting a double beyond that range would be undefined.
  return us >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(us);
}
/// f64 to u32 clamped, truncated.
inline std::uint32_t clamp_u32(double v) {
  // NaN fails the comparison and becomes 0 as well.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

inline LogField f(std::string_view name, std::uint64_t v) {
  return {name, fmt::format("{}", v)};
}
inline LogField f(std::string_view name, std::int64_t v) {
  return {name, fmt::format("{}", v)};
}
inline LogField f(std::string_view name, std::uint32_t v) {
  return {name, fmt::format("{}", v)};
}
inline LogField f(std::string_view name, int v) {
  return {name, fmt::format("{}", v)};
}
inline LogField f(std::string_view name, double v) {
  return {name, fmt::format("{}", v)};
}
inline LogField f(std::string_view name, bool v) {
  return {name, v ? "true" : "false"};
}
inline LogField f(std::string_view name, std::string_view v) {
  return {name, std::string(v)};
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the conversion to string_view.
inline LogField f(std::string_view name, const char* v) {
  return {name, std::string(v)};
}
inline LogField bps(std::string_view name, double v) {
  return {name, fmt::format("{}", rate_to_u32(v))};
}

constexpr std::string_view kTarget = "zv_transport::trendline";

}  // namespace zv::transport::cc::detail
