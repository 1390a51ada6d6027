/*
 * Decides whether to pace at the given rate or at twice that rate. headroom_step is a two-state
 * machine over PaceHeadroom: unboosted, it waits out a hold and then boosts on clean feedback;
 * boosted, it trips on lost feedback, a low estimate, loss or a queue, and sets the next hold.
 * note_link_bytes supplies the recent-activity mark that decides how queue spikes and trips are
 * judged. headroom_epoch_changed discards evidence that belongs to the earlier epoch, and
 * bulk_may_load tells from a BulkAllowance whether bulk traffic may be loading the link.
 */
#include "zv/transport/scavenger/pace_headroom.hpp"

#include <algorithm>
#include <limits>

namespace zv::transport::scavenger {

namespace {

// The __extension__ keyword keeps pedantic builds from warning about the 128-bit type.
__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kPaceHeadroomMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kPaceHeadroomMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pace_headroom_since(std::uint64_t now, std::uint64_t t) {
  return now > t ? now - t : 0;
}
std::uint64_t pace_headroom_sadd(std::uint64_t a, std::uint64_t b) {
  return kPaceHeadroomMax - a < b ? kPaceHeadroomMax : a + b;
}
std::uint32_t doubled(std::uint32_t rate) {
  const std::uint64_t v = 2ull * rate;
  // Stops at the 32-bit maximum: 3,000,000,000 gives 4,294,967,295 rather than a wrapped value.
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
std::uint64_t ns_of(cc::Duration d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}
// Doubles a hold within 10 to 320 seconds: 0 gives 10 s, then 20, 40 and so on up to 320.
std::uint64_t grown(std::uint64_t hold) {
  return std::min<std::uint64_t>(
      std::max<std::uint64_t>(hold > kPaceHeadroomMax / 2 ? kPaceHeadroomMax : 2 * hold, 10 * kSec),
      320 * kSec);
}

bool both_windows(const PaceHeadroom& h, std::uint64_t now) {
  return h.queue_confirmed_at && pace_headroom_since(now, *h.queue_confirmed_at) <= 60 * kSec &&
         h.stable_at && pace_headroom_since(now, *h.stable_at) <= 60 * kSec;
}

}  // namespace

std::string_view to_string(std::optional<TripReason> r) {
  if (!r) return "-";
  switch (*r) {
    case TripReason::Silence:
      return "silence";
    case TripReason::NoSnapshot:
      return "no_snapshot";
    case TripReason::Estimate:
      return "estimate";
    case TripReason::Loss:
      return "loss";
    case TripReason::Queue:
      return "queue";
  }
  return "-";
}

// Returns rate or its saturated double. Spike detection runs before the state is examined, so a
// queue confirmed in this call can already lift a hold below.
std::uint32_t headroom_step(PaceHeadroom& h, std::uint64_t now, std::uint32_t rate,
                            std::uint32_t ceiling, const std::optional<cc::EstimatorSnapshot>& snap,
                            bool feedback_lost) {
  // 1. stability
  if (h.boosted && pace_headroom_since(now, std::max(*h.boosted, h.epoch_changed_at)) >= kSec)
    h.stable_at = now;

  // 2. spike detection
  bool spike = false, confirmed_now = false;
  // Each feedback is judged once; a call with an unchanged feedback value leaves spike false.
  if (snap && snap->feedback != h.last_feedback) {
    h.last_feedback = snap->feedback;
    const std::uint64_t q = ns_of(snap->queue);
    if (q <= 5 * kPaceHeadroomMs) {
      h.bulk_blamed = false;
      h.last_spike_queue = 0;
      h.run_len = 0;
    } else {
      // Must compare with the previous spike before that value is overwritten.
      h.queue_falling = q < h.last_spike_queue;
      h.last_spike_queue = q;
      if (h.bulk_active) h.bulk_blamed = true;
      if (h.run_len == 0) h.run_start = now;
      if (h.run_len != 0xFFFFFFFFu) h.run_len += 1;
      h.spikes[h.spikes_written % 32] = {now, q};
      h.spikes_written += 1;
      // Spikes count as evidence after a trip only once 100 ms and a round trip have passed,
      // leaving time for effects of the boost to fade.
      const std::uint64_t cutoff = pace_headroom_sadd(
          pace_headroom_sadd(h.last_trip_at, 100 * kPaceHeadroomMs), ns_of(snap->rtt));
      const std::size_t stored =
          static_cast<std::size_t>(std::min<std::uint64_t>(h.spikes_written, 32));
      std::uint64_t recent = 0, n = 0, n_after = 0, q_max = 0, t_old = now;
      for (std::size_t i = 0; i < stored; ++i) {
        const auto& e = h.spikes[i];
        const std::uint64_t age = pace_headroom_since(now, e.at);
        if (age <= 100 * kPaceHeadroomMs) ++recent;
        if (age <= 300 * kPaceHeadroomMs) {
          ++n;
          t_old = std::min(t_old, e.at);
          q_max = std::max(q_max, e.queue);
          if (!h.boosted && e.at >= cutoff) ++n_after;
        }
      }
      // The current spike is already in the ring, so two recent entries mean one more within the
      // last 100 ms.
      const bool dense = recent >= 2;
      const bool span_ok = pace_headroom_since(now, t_old) >= 100 * kPaceHeadroomMs;
      const bool active = now < h.active_until;
      bool s;
      auto confirm = [&] {
        const std::uint64_t lhs = q > kPaceHeadroomMax / 4 ? kPaceHeadroomMax : 4 * q;
        const std::uint64_t rhs = q_max > kPaceHeadroomMax / 3 ? kPaceHeadroomMax : 3 * q_max;
        // Confirms a queue that is still at least three quarters of its 300 ms peak. With a peak
        // of 12 ms, 9 ms confirms (36 ≥ 36) and 8 ms does not (32 < 36).
        if (lhs >= rhs) {
          h.queue_confirmed_at = now;
          confirmed_now = true;
        }
        s = span_ok;
      };
      if (n <= 3) {
        s = false;
      } else if (h.run_len <= 3) {
        if (span_ok && active && n_after >= 2)
          confirm();
        else
          s = span_ok;
      } else if (!(span_ok && active)) {
        s = span_ok;
      } else if (n_after >= 2) {
        confirm();
      } else if (pace_headroom_since(now, h.run_start) < 100 * kPaceHeadroomMs) {
        s = true;
      } else if (both_windows(h, now)) {
        confirm();
      } else {
        s = true;
      }
      // Evaluated after confirm, so a confirmation made just now counts. Without recent activity
      // and both confirmations, the simpler density test decides.
      spike = (active && both_windows(h, now)) ? s : dense;
    }
  }

  std::optional<TripReason> reason;
  if (h.boosted) {
    // 3. k = 2
    if (!snap)
      reason = TripReason::NoSnapshot;
    else if (feedback_lost)
      reason = TripReason::Silence;
    else if (rate < ceiling || ceiling == 0)
      reason = TripReason::Estimate;
    else if (snap->loss >= 0.02)
      reason = TripReason::Loss;
    else if (spike) {
      // A spike while bulk traffic is active, or while a queue blamed on it is draining, is
      // counted as absorbed and does not end the boost.
      if (h.bulk_active || (h.bulk_blamed && h.queue_falling)) {
        h.bulk_blamed = true;
        h.absorbed += 1;
      } else {
        h.bulk_blamed = false;
        reason = TripReason::Queue;
      }
    }
    if (!reason) return doubled(rate);
  } else {
    // 4. k = 1
    if (h.revocable && confirmed_now && now < h.active_until && h.stable_at &&
        pace_headroom_since(now, *h.stable_at) <= 60 * kSec && now < h.hold_until) {
      // Undoes the last trip's growth of the hold. Ending the hold at now lets the check below
      // pass, so this same call may boost again.
      h.hold = h.prev_hold;
      h.hold_until = now;
      h.revocable = false;
      h.lifts += 1;
    }
    if (now < h.hold_until) return rate;
    if (snap && ceiling >= 1 && rate >= ceiling && !feedback_lost &&
        snap->usage != cc::BandwidthUsage::Overuse && snap->loss < 0.02 &&
        ns_of(snap->queue) <= 5 * kPaceHeadroomMs) {
      h.boosted = now;
      h.revocable = false;
      // A carried reference makes the new boost count from an earlier one's start, so a trip soon
      // after it is not treated as an immediate failure.
      h.boost_ref = (h.carry && now < h.active_until && both_windows(h, now)) ? *h.carry : now;
      h.carry.reset();
      return doubled(rate);
    }
    return rate;
  }

  // 5. trip
  const TripReason r = *reason;
  h.trip_reason = r;
  // Emptying the ring keeps spikes from before the trip from being counted again.
  h.spikes_written = 0;
  h.boosted_ns = pace_headroom_sadd(h.boosted_ns, pace_headroom_since(now, *h.boosted));
  const std::uint64_t since_ref = pace_headroom_since(now, h.boost_ref);
  const bool b_ok = now < h.active_until && both_windows(h, now);
  const bool est_or_queue = r == TripReason::Estimate || r == TripReason::Queue;
  // With recent activity and both confirmations, an estimate or queue trip sets no hold. An
  // estimate trip within 200 ms of the reference is excluded and lengthens the hold instead.
  if (est_or_queue && b_ok && !(r == TripReason::Estimate && since_ref < 200 * kPaceHeadroomMs)) {
    h.last_hold = 0;
    h.hold_until = now;
    h.revocable = false;
    h.cancels += 1;
    if (r == TripReason::Queue && pace_headroom_since(now, *h.boosted) >= 200 * kPaceHeadroomMs)
      h.carry = h.boost_ref;
    else
      h.carry.reset();
  } else if (est_or_queue && since_ref < 200 * kPaceHeadroomMs) {
    h.carry.reset();
    h.prev_hold = h.hold;
    h.hold = grown(h.hold);
    h.hold_until = pace_headroom_sadd(now, h.hold);
    h.last_hold = h.hold;
    h.revocable = false;
  } else {
    h.carry.reset();
    h.prev_hold = h.hold;
    // A boost that lasted 30 s resets the hold to 10 s; a shorter one doubles it. From a 20 s
    // hold, a trip after 5 s gives 40 s and one after 31 s gives 10 s.
    h.hold = since_ref >= 30 * kSec ? 10 * kSec : grown(h.hold);
    h.hold_until = pace_headroom_sadd(now, h.hold);
    h.last_hold = h.hold;
    // Only estimate and queue trips can be lifted early by a later confirmation; loss and missing
    // feedback serve the full hold.
    h.revocable = est_or_queue;
  }
  h.trips += 1;
  h.boosted.reset();
  h.last_trip_at = now;
  return rate;
}

void note_link_bytes(PaceHeadroom& h, std::uint64_t now, std::uint64_t bytes) {
  if (!h.link_sample) {
    h.link_sample = PaceHeadroom::LinkSample{now, bytes};
    return;
  }
  const auto s = *h.link_sample;
  if (bytes < s.bytes) {  // the counter went backwards
    h.link_sample = PaceHeadroom::LinkSample{now, bytes};
    return;
  }
  const std::uint64_t dt = pace_headroom_since(now, s.at);
  const std::uint64_t dv = bytes - s.bytes;
  // The threshold is 128,000 bits per second: over 2 s, 32,000 bytes just qualify. The product
  // needs 128 bits because it passes 64 at about 2.3 GB.
  const bool busy_long =
      dt > kSec && static_cast<u128>(dv) * 8 * kSec >= static_cast<u128>(dt) * 128'000;
  const bool busy_short = dt <= kSec && dv >= 16'000;
  if (busy_long || busy_short) h.active_until = pace_headroom_sadd(now, 5 * kSec);
  // A quiet sample younger than a second is kept, so small amounts add up across calls.
  if (dt >= kSec || busy_short) h.link_sample = PaceHeadroom::LinkSample{now, bytes};
}

// True above the floor and for one window after reaching it. With the floor reached at 100 ms and
// a 26 ms window, that ends at 126 ms, but a stall_sent of 120 ms still gives true later.
bool bulk_may_load(const BulkAllowance& a, std::uint64_t now,
                   std::optional<std::uint64_t> stall_sent) {
  if (!a.on) return false;
  if (!a.floor_since || pace_headroom_since(now, *a.floor_since) < a.window) return true;
  return stall_sent && *stall_sent <= now &&
         pace_headroom_since(*stall_sent, *a.floor_since) < a.window;
}

// Forgets confirmations and spikes but leaves a running boost or hold in place. Stability must
// then last a full second from now before it counts again.
void headroom_epoch_changed(PaceHeadroom& h, std::uint64_t now) {
  h.queue_confirmed_at.reset();
  h.stable_at.reset();
  h.carry.reset();
  h.revocable = false;
  h.epoch_changed_at = now;
  // Drops any carried start, so the boost's length is measured from when it really began.
  if (h.boosted) h.boost_ref = *h.boosted;
  h.run_len = 0;
  h.spikes_written = 0;
  h.bulk_blamed = false;
  h.last_spike_queue = 0;
}

}  // namespace zv::transport::scavenger
