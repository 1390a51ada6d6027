#pragma once
// Plausibility of the viewer's congestion feedback. A report the host cannot believe (more
// entries than a report can hold, an absurd RTT, arrival times outside the window the report
// can describe, or times running backwards) is dropped before it reaches the rate controller,
// with a named reason; the session warns about rejected reports at most every 5 s.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service::control {

using MonoNs = std::uint64_t;

enum class CcReject : std::uint8_t {
  TooManyMetrics = 0,
  ImplausibleRtt = 1,
  ArrivalOutOfWindow = 2,
  NonMonotonicArrival = 3,
  LegacySaturated = 4,
  Plausible = 255,
};

// "too_many_metrics", "implausible_rtt", "arrival_out_of_window", "non_monotonic_arrival",
// "legacy_saturated"; "plausible".
std::string_view cc_reject_name(CcReject reason) noexcept;

inline constexpr std::size_t kMaxCcEntries = 16384;
inline constexpr std::chrono::seconds kMaxCcRtt{10};
inline constexpr MonoNs kCcWarnIntervalNs = 5'000'000'000;

// True when a block of the report carries the saturated reference time of old viewers
// (0xFFFFFFFF). The blocks are read as far as the header's count and the bytes go.
bool cc_legacy_saturated(const proto::CcFeedbackView& view) noexcept;

// The reason to reject a decoded report at `now_ns`, or Plausible.
CcReject check_feedback_plausibility(const proto::CcFeedbackReport& report, MonoNs now_ns) noexcept;

// rtt + 4 × jitter, at least 100 ms: the window a report covers, for the warning.
std::chrono::nanoseconds feedback_window(const proto::CcFeedbackReport& report) noexcept;

// The session's count of rejected reports and the time of its last warning.
struct CcRejectLog {
  std::uint64_t total = 0;  // saturating
  bool warned = false;
  MonoNs last_warn_ns = 0;

  // Counts one rejection at `now_ns`; true when it is to be warned about (the first one,
  // and then at most one per 5 s), false when it goes to the debug log.
  bool count(MonoNs now_ns) noexcept;
};

}  // namespace zv::host::service::control
