#include "service/pacing_stats.hpp"

#include <fmt/format.h>

namespace zv::host::service {

std::string ltr_stats_line(const LtrWindowStats& s) {
  std::string latency = "-";
  if (s.ack_latency_samples != 0) {
    // Tenths of a millisecond, rounded half up, computed in integers so that large values
    // stay exact.
    const std::uint64_t tenths = s.ack_latency_us / 100 + (s.ack_latency_us % 100 >= 50 ? 1 : 0);
    latency = fmt::format("{}.{}", tenths / 10, tenths % 10);
  }
  return fmt::format(
      "LTR: окно 2 с | ltr_marks_total={} encode_ltr_ack_total={} ltr_ack_stale_total={} "
      "encode_ltr_miss_total={} "
      "recovery_p_frames_total={} ltr_slots_acked={} ltr_ack_latency_ms={}",
      s.ltr_marks_total, s.encode_ltr_ack_total, s.ltr_ack_stale_total, s.encode_ltr_miss_total,
      s.recovery_p_frames_total, s.ltr_slots_acked, latency);
}

}  // namespace zv::host::service
