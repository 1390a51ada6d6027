#include "service/control/cc_feedback.hpp"

#include <algorithm>
#include <limits>

#include "zv/proto/hotpath/wire.hpp"

namespace zv::host::service::control {
namespace {

constexpr MonoNs kMax = std::numeric_limits<MonoNs>::max();

MonoNs sat_add(MonoNs a, MonoNs b) noexcept {
  return a > kMax - b ? kMax : a + b;
}
MonoNs sat_sub(MonoNs a, MonoNs b) noexcept {
  return a > b ? a - b : 0;
}
MonoNs to_ns(std::chrono::microseconds d) noexcept {
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return us > kMax / 1000 ? kMax : us * 1000;
}

}  // namespace

std::string_view cc_reject_name(CcReject reason) noexcept {
  switch (reason) {
    case CcReject::TooManyMetrics:
      return "too_many_metrics";
    case CcReject::ImplausibleRtt:
      return "implausible_rtt";
    case CcReject::ArrivalOutOfWindow:
      return "arrival_out_of_window";
    case CcReject::NonMonotonicArrival:
      return "non_monotonic_arrival";
    case CcReject::LegacySaturated:
      return "legacy_saturated";
    case CcReject::Plausible:
      return "plausible";
  }
  return "plausible";
}

bool cc_legacy_saturated(const proto::CcFeedbackView& view) noexcept {
  proto::ByteView rest = view.blocks_raw;
  const unsigned blocks = view.header.get().block_cnt;
  for (unsigned i = 0; i < blocks; ++i) {
    if (rest.size() < 12) return false;
    const std::size_t count = proto::load_u16le(rest.data() + 2);
    const std::size_t entry_bytes = 4 * ((count + 1) / 2);
    if (rest.size() - 12 < entry_bytes) return false;
    if (proto::load_u32le(rest.data() + 8) == 0xFFFFFFFFu) return true;
    rest = rest.subspan(12 + entry_bytes);
  }
  return false;
}

CcReject check_feedback_plausibility(const proto::CcFeedbackReport& r, MonoNs now_ns) noexcept {
  if (r.received.size() + r.lost.size() > kMaxCcEntries) return CcReject::TooManyMetrics;
  if (r.rtt > kMaxCcRtt || r.jitter > kMaxCcRtt) return CcReject::ImplausibleRtt;
  // Both are at most 10 s here, so the window cannot overflow.
  const MonoNs w = to_ns(r.rtt) + 4 * to_ns(r.jitter) + 100'000'000;
  const MonoNs earliest = sat_sub(sat_sub(now_ns, w), 1'000'000'000);
  const MonoNs latest = sat_add(now_ns, w);
  for (const auto& a : r.received) {
    if (a.arrival_ns < earliest || a.arrival_ns > latest) return CcReject::ArrivalOutOfWindow;
  }
  for (std::size_t i = 1; i < r.received.size(); ++i) {
    if (sat_add(r.received[i].arrival_ns, w) < r.received[i - 1].arrival_ns) {
      return CcReject::NonMonotonicArrival;
    }
  }
  return CcReject::Plausible;
}

std::chrono::nanoseconds feedback_window(const proto::CcFeedbackReport& r) noexcept {
  const std::chrono::nanoseconds w = r.rtt + 4 * r.jitter;
  return std::max<std::chrono::nanoseconds>(w, std::chrono::milliseconds(100));
}

bool CcRejectLog::count(MonoNs now_ns) noexcept {
  if (total != std::numeric_limits<std::uint64_t>::max()) ++total;
  if (warned && sat_sub(now_ns, last_warn_ns) < kCcWarnIntervalNs) return false;
  warned = true;
  last_warn_ns = now_ns;
  return true;
}

}  // namespace zv::host::service::control
