/*
 * Computes when the encode loop wakes and whether a captured frame is encoded or left out. The
 * keep-alive period feeds the wait timeout, which a warm-up frame can shorten; the due time, queue
 * and gate tests then judge a new frame. Nothing is stored here, so the loop must pass times from
 * one clock and keep the returned due time itself.
 */
#include "agent/keepalive.hpp"

#include <algorithm>

#include "zv/base/saturating.hpp"

namespace zv::host::agent {

bool keepalive_slow_phase(const KeepaliveSettings& s, const KeepaliveView& v,
                          std::uint64_t now_ns) noexcept {
  // Without any recorded activity the slow phase never starts.
  return !v.frame_held && s.idle_ns != 0 && !v.idr_pending &&
         v.last_keepalive_bytes <= s.refine_bytes && v.last_activity_ns &&
         elapsed_ns(now_ns, *v.last_activity_ns) >= s.burst_ns;
}

std::uint64_t keepalive_period_ns(const KeepaliveSettings& s, std::uint64_t interval_ns,
                                  const KeepaliveView& v, std::uint64_t now_ns) noexcept {
  // A divisor of 0 counts as 1; otherwise the period would shrink to 0.5 ms.
  std::uint64_t period =
      sat_add(sat_mul(interval_ns, std::max<std::uint32_t>(s.fps_divisor, 1)), kHalfMsNs);
  // Taking the larger value means a short `idle` cannot speed keep-alives up: 20 ms against 33.8
  // ms leaves 33.8 ms.
  if (keepalive_slow_phase(s, v, now_ns)) period = std::max(period, s.idle_ns);
  return period;
}

std::optional<std::uint64_t> warm_candidate_ns(
    const WarmWake& w, std::uint64_t interval_ns,
    std::optional<std::uint64_t> last_encode_ns) noexcept {
  std::uint64_t candidate = w.next_warm_ns;
  if (last_encode_ns) {
    const std::uint64_t gap = w.frame_sent_last_iteration ? sat_mul(interval_ns, 2) : interval_ns;
    candidate = std::max(candidate, sat_add(sat_add(*last_encode_ns, gap), kHalfMsNs));
  }
  // At 60 fps, after a frame sent at 100 ms, the earliest warm-up frame is at 133.8 ms; a window
  // ending at 130 ms gives none.
  if (candidate >= w.window_end_ns) return std::nullopt;
  return candidate;
}

std::uint64_t wait_timeout_ns(std::uint64_t period_ns, std::optional<std::uint64_t> last_encode_ns,
                              std::optional<std::uint64_t> warm_candidate,
                              std::uint64_t now_ns) noexcept {
  // With a 33.8 ms period and an encode 20 ms ago, 13.8 ms remain; a warm-up frame 5 ms ahead cuts
  // that to 5 ms. The 0.5 ms floor keeps an overdue loop from waiting zero time.
  std::uint64_t timeout = period_ns;
  if (last_encode_ns)
    timeout = std::max(sat_sub(period_ns, elapsed_ns(now_ns, *last_encode_ns)), kHalfMsNs);
  if (warm_candidate)
    timeout = std::min(timeout, std::max(elapsed_ns(*warm_candidate, now_ns), kHalfMsNs));
  return timeout;
}

bool frame_too_early(std::optional<std::uint64_t> next_due_ns, std::uint32_t fps,
                     std::uint64_t now_ns) noexcept {
  if (!next_due_ns) return false;
  // At 60 fps half an interval is 8.3 ms: a frame 10 ms before its due time is too early, one 8 ms
  // before it passes.
  return sat_add(now_ns, frame_interval_ns(fps) / 2) < *next_due_ns;
}

std::uint64_t advance_next_due(std::optional<std::uint64_t> next_due_ns, std::uint64_t interval_ns,
                               std::uint64_t now_ns) noexcept {
  if (next_due_ns) {
    // Stepping from the due time, not from now, keeps one late frame from shifting the rhythm: due
    // at 100 ms and encoded at 105 ms, the next is due at 116.7 ms.
    const std::uint64_t next = sat_add(*next_due_ns, interval_ns);
    if (next >= now_ns) return next;
  }
  return sat_add(now_ns, interval_ns);
}

bool queue_above_cap(const OutputQueueReport& r, std::optional<Handoff> last_handoff,
                     std::uint64_t interval_ns, std::uint64_t now_ns) noexcept {
  if (r.full) return true;
  std::uint64_t q = r.queue_us;
  // A held frame handed over less than an interval ago may not be in the report yet.
  if (last_handoff && elapsed_ns(now_ns, last_handoff->at_ns) < interval_ns &&
      r.frame_id != std::uint64_t{last_handoff->frame_id} + 1)
    q = sat_add(q, r.predicted_us);
  // With no ceiling set, or an empty queue, a frame passes whatever its predicted size.
  if (r.cap_us == 0 || q == 0) return false;
  // The frame's share is limited to half the ceiling. With a ceiling of 20000, a queue of 15000
  // and a prediction of 6000, the sum 21000 is above it.
  return sat_add(q, std::min(r.cap_us / 2, r.predicted_us)) > r.cap_us;
}

bool service_gate_holds(const LoopControl& c, std::uint64_t now_ns) noexcept {
  return c.service_gate && elapsed_ns(now_ns, *c.service_gate) < kServiceGateHoldNs;
}

std::optional<std::uint64_t> service_gate_lapses_ns(const LoopControl& c) noexcept {
  if (!c.service_gate) return std::nullopt;
  // This is the first instant at which `service_gate_holds` answers false, so a wake-up set for it
  // finds the gate lapsed.
  return sat_add(*c.service_gate, kServiceGateHoldNs);
}

bool command_skip(const LoopControl& c, std::uint64_t now_ns) noexcept {
  if (c.skip_next || c.video_paused) return true;
  if (service_gate_holds(c, now_ns)) return true;
  // The end time itself still holds the frame.
  return c.self_gate_on && now_ns <= c.self_gate_until;
}

bool held_by_service_gate(const LoopControl& c, std::uint64_t now_ns) noexcept {
  // The self-gate is not consulted: a capture held by both gates still answers true.
  return !c.skip_next && !c.video_paused && service_gate_holds(c, now_ns);
}

std::string_view name_of(SkipReason r) noexcept {
  switch (r) {
    case SkipReason::QueueGate:
      return "gate";
    case SkipReason::Command:
      return "cmd";
    case SkipReason::OutputFull:
      return "media_full";
    case SkipReason::Floor:
      return "floor";
  }
  return "?";
}

}  // namespace zv::host::agent
