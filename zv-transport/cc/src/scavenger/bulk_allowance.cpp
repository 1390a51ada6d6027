/*
 * Works out, call by call, the sending rate granted to bulk traffic. allowance_step takes the time
 * and a set of inputs and updates the state held in BulkAllowance: it cuts to the floor on strong
 * signals, halves on weaker ones, and otherwise lets adjust_allowance move the rate at most once
 * per round trip. After a long eligible run it drops to the floor for a short slowdown, then ramps
 * back up. Calls need a clock that does not run backwards, since holds, evaluations and time
 * counters are measured from stored timestamps.
 */
#include "zv/transport/scavenger/bulk_allowance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::transport::scavenger {

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t since(std::uint64_t now, std::uint64_t t) {
  return now > t ? now - t : 0;
}
std::uint64_t sadd(std::uint64_t a, std::uint64_t b) {
  // Comparing against the room left above a detects overflow before the addition could wrap.
  return kMax - a < b ? kMax : a + b;
}

/// now + rtt + 10 ms. A round-trip time near the largest duration saturates rather than
/// overflowing: the hold then simply lasts for ever.
std::uint64_t hold_after(std::uint64_t now, std::uint64_t rtt) {
  return sadd(sadd(now, rtt), 10 * kMs);
}

// Restarts from the floor rate c and drops the holds and evaluation history. With eval_at empty,
// the next evaluation only sets a new baseline, so the rate cannot move on stale timing. The
// counters and backoff_at survive.
void leave_pause(BulkAllowance& a, std::uint32_t c) {
  a.rate = c;
  a.phase = BulkPhase{};
  a.eval_at.reset();
  a.changed = false;
  a.hold_until.reset();
  a.eligible_since.reset();
  a.loss_hold_until.reset();
  a.last_cut.reset();
}

// One evaluation step. The flag allowed bars growth only; a decrease goes through regardless. In
// the steady phase a rate of 10,000,000 with a 1 ms delay grows by half of max(500,000,
// 1,000,000), to 10,500,000. With both delays at 2.4 ms it is multiplied by 0.8, and from 3 ms on
// by 0.5.
void adjust_allowance(BulkAllowance& a, std::uint64_t delay, std::uint64_t eff, bool allowed,
                      std::uint32_t c, std::uint32_t cap) {
  double r = a.rate;
  bool done = false;
  if (a.phase.kind == BulkPhaseKind::Ramp) {
    if (delay < 1'500'000) {
      if (allowed) {
        r *= 1.5;
        // A ramp after a slowdown stops exactly at the rate held before it; without a resume rate
        // only the cap limits it.
        if (a.phase.resume && r >= *a.phase.resume) {
          r = *a.phase.resume;
          a.phase = BulkPhase{BulkPhaseKind::Steady, std::nullopt, 0, 0};
        }
      }
      done = true;
    } else {
      // A delay of 1.5 ms or more ends the ramp, and done stays false so that the steady rules
      // below apply in this same call.
      a.phase = BulkPhase{BulkPhaseKind::Steady, std::nullopt, 0, 0};
    }
  }
  if (!done) {
    if (delay < 2 * kMs) {
      if (allowed) r += (1 - static_cast<double>(delay) / 2e6) * std::max(0.05 * r, 1e6);
    } else if (eff > 2 * kMs) {
      r *= std::max(1 - (static_cast<double>(eff) - 2e6) / 2e6, 0.5);
    }
  }
  // The upper bound is raised to c because std::clamp needs ordered bounds.
  r = std::clamp(r, static_cast<double>(c), static_cast<double>(std::max(cap, c)));
  // Converting a double outside the 32-bit range to an integer is undefined, so the range is
  // enforced before the cast.
  r = std::clamp(r, 0.0, 4294967295.0);
  a.rate = static_cast<std::uint32_t>(r);
}

}  // namespace

std::string_view to_string(DelayReason r) {
  switch (r) {
    case DelayReason::Queue:
      return "queue";
    case DelayReason::Overuse:
      return "overuse";
    case DelayReason::Decrease:
      return "decrease";
    case DelayReason::Headroom:
      return "headroom";
    case DelayReason::Loss:
      return "loss";
    case DelayReason::LongRtt:
      return "long_rtt";
    case DelayReason::None:
      return "-";
  }
  return "-";
}

std::uint32_t allowance_step(BulkAllowance& a, std::uint64_t now, const BulkInputs& in) {
  // A floor of at least 1 keeps every unpaused result above zero, so a returned 0 means paused.
  const std::uint32_t c = std::max<std::uint32_t>(in.floor, 1);
  const std::uint64_t dt = a.last_call ? since(now, *a.last_call) : 0;
  a.last_call = now;
  std::uint32_t result = 0;
  bool active = false;

  // 1. holding
  if (a.holding) {
    // Holding lasts only while the previous call was active and the stay at the floor is shorter
    // than the window set in the tail.
    const bool still = a.on && (!a.floor_since || since(now, *a.floor_since) < a.window);
    if (!still) a.holding = false;
  }
  const bool holding_in_effect = a.holding;

  if (in.paused) {  // 2.
    a.paused_ns = sadd(a.paused_ns, dt);
    a.phase = BulkPhase{BulkPhaseKind::Paused, std::nullopt, 0, 0};
    a.eligible_since.reset();
    result = 0;
  } else {
    if (a.phase.kind == BulkPhaseKind::Paused) leave_pause(a, c);  // 3.
    if (!in.eligible) {                                            // 4.
      a.eligible_since.reset();
      // A gap in eligibility of under one second keeps the rate; from one second on it falls back
      // to the floor. Either way eligible_since is cleared, so the count towards the next slowdown
      // starts again.
      if (!a.ineligible_since) {
        a.ineligible_since = now;
        a.rate = std::max(a.rate, c);
      } else if (since(now, *a.ineligible_since) < 1'000'000'000) {
        a.rate = std::max(a.rate, c);
      } else {
        leave_pause(a, c);
      }
      result = a.rate;
    } else {  // 5.
      active = true;
      a.ineligible_since.reset();
      if (!a.eligible_since) a.eligible_since = now;
      // 29,296,875 × 1024 ns is exactly 30 seconds of unbroken eligibility.
      const bool long_run = since(now, *a.eligible_since) / 1024 >= 29'296'875;
      if (in.writer_limited) a.writer_limited_ns = sadd(a.writer_limited_ns, dt);
      const std::uint64_t rtt10 = std::max<std::uint64_t>(in.rtt, 10 * kMs);
      std::uint32_t cap =
          (in.relay_cap && *in.relay_cap < 1'000'000'000u) ? *in.relay_cap : 1'000'000'000u;
      // The floor wins over a lower relay cap, which also keeps the clamps below valid.
      cap = std::max(cap, c);
      const bool slowdown = a.phase.kind == BulkPhaseKind::Slowdown;
      if (slowdown) {
        // During a slowdown the rate itself sits at c, and return_rate holds what the ramp will
        // climb back to. Cuts and halvings then act on return_rate.
        a.phase.return_rate = std::clamp(a.phase.return_rate, c, cap);
        a.rate = c;
        result = c;
      } else {
        a.rate = std::clamp(a.rate, c, cap);
        result = a.rate;
      }

      // 6. signals
      std::uint64_t eff = in.delay;
      // The alternative delay counts only if it dates from before the last cut. It softens the
      // proportional decrease alone; the cut and halving tests keep using in.delay.
      if (in.alt_delay && a.last_cut && in.alt_at < *a.last_cut)
        eff = std::min(in.delay, *in.alt_delay);
      if (eff < in.delay) a.report_counted_ns = sadd(a.report_counted_ns, dt);
      const DelayReason reason = in.delay < 4 * kMs ? in.delay_reason : DelayReason::Queue;
      const bool in_hold = a.hold_until && now < *a.hold_until;
      const bool relay_loss = in.loss && in.relay_cap.has_value();
      if (relay_loss) a.loss_hold_until = sadd(now, 500 * kMs);
      const std::uint32_t current = slowdown ? a.phase.return_rate : a.rate;

      // 7. cut
      if ((relay_loss || in.delay > 5 * kMs || in.delay_reason == DelayReason::Headroom) &&
          current > c) {
        a.hold_until = hold_after(now, in.rtt);
        a.backoff_at = a.eval_at = a.last_cut = now;
        a.changed = true;
        a.halvings += 1;
        a.last_halve = relay_loss                                 ? DelayReason::Loss
                       : in.delay_reason == DelayReason::Headroom ? DelayReason::Headroom
                                                                  : DelayReason::Queue;
        a.holding = !relay_loss;
        a.rate = c;
        if (slowdown)
          a.phase.return_rate = c;
        else
          a.phase = BulkPhase{BulkPhaseKind::Steady, std::nullopt, 0, 0};
        result = c;
      } else {
        const bool wait = reason == DelayReason::None || in_hold ||
                          (a.backoff_at && since(now, *a.backoff_at) < rtt10);
        if (!wait) {  // a. halve
          a.hold_until = hold_after(now, in.rtt);
          a.backoff_at = a.eval_at = now;
          a.changed = true;
          // At the floor the hold and back-off timers still restart, but no halving is counted.
          if (current > c) {
            a.halvings += 1;
            a.last_halve = reason;
            a.last_cut = now;
          }
          if (slowdown) {
            a.phase.return_rate = std::max(a.phase.return_rate / 2, c);
            result = c;
          } else {
            a.rate = std::max(a.rate / 2, c);
            a.phase = BulkPhase{BulkPhaseKind::Steady, std::nullopt, 0, 0};
            result = a.rate;
          }
        } else if (slowdown) {  // b.
          if (now >= a.phase.end) {
            const std::uint32_t back = a.phase.return_rate;
            a.phase = BulkPhase{BulkPhaseKind::Ramp, back, 0, 0};
            a.rate = c;
            // Restarting eligible_since gives a full 30 seconds before the next slowdown.
            a.eligible_since = a.eval_at = now;
          }
          result = c;
        } else if (long_run) {  // c.
          const std::uint64_t len =
              std::max<std::uint64_t>(in.rtt > kMax / 2 ? kMax : 2 * in.rtt, 20 * kMs);
          // The current result must be saved as the return rate before it is overwritten with c.
          // The slowdown lasts two round trips but at least 20 ms: 100 ms for a 50 ms round trip,
          // 20 ms for 5 ms.
          a.phase = BulkPhase{BulkPhaseKind::Slowdown, std::nullopt, result, sadd(now, len)};
          a.rate = c;
          a.slowdowns += 1;
          result = c;
        } else if (!a.eval_at) {  // d.
          a.eval_at = now;
          a.sample_key = in.sample_key;
        } else if (since(now, *a.eval_at) >= rtt10 && !in_hold) {
          a.eval_at = now;
          // A repeated sample key means no new measurement, so it cannot justify growth; a missing
          // key on either side counts as new.
          const bool fresh = !in.sample_key || !a.sample_key || *a.sample_key != *in.sample_key;
          a.sample_key = in.sample_key;
          const bool allowed = fresh && !holding_in_effect && !in.no_increase &&
                               !in.writer_limited && !a.changed &&
                               !(a.loss_hold_until && now < *a.loss_hold_until);
          // The flag costs the first evaluation after a cut or halving its growth, then clears.
          a.changed = false;
          const std::uint32_t prev = result;
          adjust_allowance(a, in.delay, eff, allowed, c, cap);
          if (a.rate < prev) {
            a.hold_until = hold_after(now, in.rtt);
            a.last_cut = now;
          }
          result = a.rate;
        }
      }
      if (result <= c) a.floor_ns = sadd(a.floor_ns, dt);
    }
  }

  // 9. tail
  a.on = active;
  a.rtt10 = std::max<std::uint64_t>(in.rtt, 10 * kMs);
  if (active && result <= c) {
    if (!a.floor_since) {
      a.floor_since = now;
      a.window = 0;
    }
    // With a 20 ms round trip and 6 ms delay the window is 26 ms, and it can grow to at most 90 ms
    // as the delay rises.
    a.window = std::min(sadd(sadd(a.rtt10, a.rtt10), 50 * kMs),
                        std::max(sadd(a.rtt10, in.delay), a.window));
  } else {
    a.floor_since.reset();
    a.holding = false;
  }
  return result;
}

}  // namespace zv::transport::scavenger
