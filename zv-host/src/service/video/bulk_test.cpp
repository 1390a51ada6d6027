#include "service/video/bulk_test.hpp"

#include <cmath>
#include <limits>

#include "zv/transport/pacer/pacer.hpp"

namespace zv::host::service {

std::optional<BulkPhaseChange> BulkPhaseClock::step(std::uint64_t now_ns, bool active,
                                                    bool stopped) {
  if (!started_at_) {
    if (!active) return std::nullopt;
    started_at_ = now_ns;
  }
  const std::uint64_t elapsed_ms = now_ns > *started_at_ ? (now_ns - *started_at_) / 1'000'000 : 0;
  const std::uint8_t next = std::max(
      phase_, bulk_phase_at(elapsed_ms, state_.start_after_ms, state_.duration_s, stopped));
  state_.elapsed_ms->store(elapsed_ms, std::memory_order_relaxed);
  // The cell is written only on a change: the pacing thread may have moved it from bulk to
  // after since, and that stays.
  if (next == phase_) return std::nullopt;
  const BulkPhaseChange change{phase_, next, elapsed_ms};
  phase_ = next;
  state_.phase->store(phase_, std::memory_order_relaxed);
  return change;
}

std::string_view bulk_stop_reason(std::uint8_t cause, bool session_end) noexcept {
  if (cause == 1) return "клиент сбросил";
  if (cause == 2) return "предел байт";
  return session_end ? "конец сессии" : "время";
}

std::string_view bulk_record_stop(std::uint8_t cause) noexcept {
  return bulk_stop_reason(cause, false);
}

BulkWindowFigures bulk_window_figures(const std::array<std::uint64_t, 8>& released,
                                      std::uint64_t p7_packets, double window_s) noexcept {
  BulkWindowFigures f;
  for (const auto b : released)
    f.total_bytes = f.total_bytes > UINT64_MAX - b ? UINT64_MAX : f.total_bytes + b;
  namespace pc = transport::pacer;
  f.p7_bytes = released[pc::queue_of(pc::kFiles)];
  f.video_bytes = released[pc::queue_of(pc::kVideo)];
  const double w = std::max(window_s, 0.001);
  f.p7_mbps = std::round(static_cast<double>(f.p7_bytes) * 8 / w / 1e4) / 100;
  f.p7_share_pct =
      f.total_bytes == 0
          ? 0.0
          : std::round(static_cast<double>(f.p7_bytes) * 1e4 / static_cast<double>(f.total_bytes)) /
                100;
  f.video_saturated =
      p7_packets != 0 && (f.video_bytes > UINT64_MAX / 2 || 2 * f.video_bytes >= f.total_bytes);
  return f;
}

std::optional<std::uint32_t> BulkSaturationShare::add(const BulkWindowFigures& w,
                                                      std::uint8_t phase) noexcept {
  if (!w.video_saturated || phase != kPhaseBulk) return std::nullopt;
  p7_bytes = p7_bytes > UINT64_MAX - w.p7_bytes ? UINT64_MAX : p7_bytes + w.p7_bytes;
  total_bytes = total_bytes > UINT64_MAX - w.total_bytes ? UINT64_MAX : total_bytes + w.total_bytes;
  const double share =
      total_bytes == 0
          ? 0.0
          : std::round(static_cast<double>(p7_bytes) * 1e4 / static_cast<double>(total_bytes)) /
                100;
  if (!std::isfinite(share)) return 0;
  const double permille = std::round(std::max(share, 0.0) * 10);
  if (permille >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(permille);
}

}  // namespace zv::host::service
