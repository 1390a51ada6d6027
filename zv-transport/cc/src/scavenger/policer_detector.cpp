/*
 * Turns running totals of acked and lost bytes into a loss signal, groups a lasting signal into an
 * episode, and turns a finished episode into a relay budget in bits per second. detector_step
 * drives it: it fills 20 ms slots, tests the loss sums, opens an episode and measures delivery
 * while the episode runs. compute_verdict then replays a rate limiter over the send buckets to
 * judge whether such a limiter explains the losses. A Line verdict can withdraw a tentative budget
 * and start a pause; an episode that ends quietly goes through accept_relay_budget. All state
 * lives in the PolicerDetector passed in, and times are nanoseconds that are expected not to go
 * back.
 */
#include "zv/transport/scavenger/policer_detector.hpp"

#include <algorithm>
#include <limits>
#include "zv/base/saturating.hpp"

namespace zv::transport::scavenger {

namespace {

__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kPolicerDetectorMs = 1'000'000;
constexpr std::uint64_t kPolicerDetectorSec = 1'000'000'000;
constexpr std::uint64_t kPolicerDetectorMax = std::numeric_limits<std::uint64_t>::max();

// Clamps a 128-bit intermediate to the 64-bit maximum, so an oversized result stays large instead
// of wrapping to a small one.
std::uint64_t sat64(u128 v) {
  return v > kPolicerDetectorMax ? kPolicerDetectorMax : static_cast<std::uint64_t>(v);
}
// Bits per second from bytes over a span in nanoseconds: 125,000 bytes in 1,000,000,000 ns gives
// 1,000,000. The product needs up to 97 bits, hence u128, and a zero span is divided as 1 ns.
std::uint64_t rate_of(std::uint64_t bytes, std::uint64_t span) {
  return sat64(static_cast<u128>(bytes) * 8 * kPolicerDetectorSec /
               std::max<std::uint64_t>(span, 1));
}

void zero_slots(PolicerDetector& d) {
  d.slots.fill({});
  d.current = {};
}

// Replays the N buckets of 20 ms after bucket s against a limiter running at the measured rate,
// then stores the verdict, its counter and the report. Losses beyond what that limiter would have
// dropped point to the line rather than to a policer. Without a valid result the rate is 0 and the
// verdict is NoEvidence.
void compute_verdict(PolicerDetector& d, PolicerEpisode& ep, const LimiterBuckets& b,
                     std::uint64_t s, std::uint64_t N) {
  const std::uint64_t sample = ep.result.valid ? rate_of(ep.result.acked, ep.result.span) : 0;
  // Bytes the limiter lets through in 20 ms at 97% of the sample: rate / 8 * 0.02 * 0.97 equals
  // rate * 97 / 40,000. For 8,000,000 bit/s that is 19,400 bytes.
  const std::uint64_t bucket = sat64(static_cast<u128>(sample) * 97 / 40'000);
  std::uint64_t carry = 0, sent = 0, excess_sum = 0, paced = 0, lost = 0, unexplained = 0;
  for (std::uint64_t k = s + 1; k <= s + N; ++k) {
    LimiterBucket bk = b.bucket_20ms(k);
    // The stored number tells which bucket a slot holds now; any other number means there is no
    // data for k, so it counts as empty.
    if (bk.number_plus_one != k + 1) bk = {};
    // With a 19,400-byte allowance, 30,000 sent and 15,000 lost, the excess is 10,600. Loss is
    // explained up to the excess plus 1,200, so 3,200 bytes stay unexplained, and 4,400 unused
    // bytes carry over.
    const std::uint64_t allowance = sat_add(carry, bucket);
    const std::uint64_t excess = sat_sub(bk.sent, allowance);
    const std::uint64_t unexp = sat_sub(bk.lost, sat_add(excess, 1200));
    const std::uint64_t delivered = sat_sub(bk.sent, bk.lost);
    // Unused allowance carries into the next bucket but is capped at two buckets' worth, so a
    // quiet stretch cannot excuse an unlimited burst. The test before doubling keeps 2 * bucket
    // from overflowing.
    carry = std::min(sat_sub(allowance, delivered),
                     bucket > kPolicerDetectorMax / 2 ? kPolicerDetectorMax : 2 * bucket);
    sent = sat_add(sent, bk.sent);
    excess_sum = sat_add(excess_sum, excess);
    paced = sat_add(paced, bk.paced);
    lost = sat_add(lost, bk.lost);
    unexplained = sat_add(unexplained, unexp);
  }
  EpisodeVerdict v;
  bool below_new = false;
  if (!ep.result.valid) {
    v = EpisodeVerdict::NoEvidence;
  } else {
    const std::uint64_t new_rate = rate_of(paced, N * 20 * kPolicerDetectorMs);
    // A sample below 105% of the paced rate over the same buckets gives Line: a 10.0 Mbit/s sample
    // against 9.6 paced compares 1000 with 1008 and is below.
    if (static_cast<u128>(sample) * 100 < static_cast<u128>(new_rate) * 105) {
      v = EpisodeVerdict::Line;
      below_new = true;
    } else if (unexplained >= 3600 &&
               static_cast<u128>(unexplained) * 100 >= static_cast<u128>(sent) * 2) {
      v = EpisodeVerdict::Line;
    } else {
      // Fewer than 3,600 lost bytes are too few to name a policer.
      v = lost < 3600 ? EpisodeVerdict::NoEvidence : EpisodeVerdict::Policer;
    }
  }
  ep.verdict = v;
  d.verdicts[static_cast<std::size_t>(v)] += 1;
  d.report = EpisodeReport{ep.started_at, sample,     N,      sent, paced,    lost,
                           unexplained,   excess_sum, bucket, v,    below_new};
  // Only a budget still marked tentative is withdrawn. The candidate goes with it, otherwise the
  // next low rate could be confirmed by a value from before the withdrawal.
  if (v == EpisodeVerdict::Line && d.enabled && d.budget_tentative && d.relay_budget) {
    d.relay_budget.reset();
    d.budget_candidate.reset();
    d.budget_tentative = false;
    d.budget_withdrawn = true;
    d.budgets_withdrawn += 1;
  }
}

}  // namespace

std::string_view to_string(EpisodeVerdict v) {
  switch (v) {
    case EpisodeVerdict::Policer:
      return "policer";
    case EpisodeVerdict::Line:
      return "line";
    case EpisodeVerdict::NoEvidence:
      return "no_evidence";
  }
  return "no_evidence";
}

// Searches back from bucket `from` through from - span, both included, for the newest 1 ms bucket
// with loss. A slot already reused by a later bucket ends the search with nullopt, while one still
// holding an older number is skipped as having no data.
std::optional<std::uint64_t> newest_lossy_bucket(const LimiterBuckets& b, std::uint64_t from,
                                                 std::uint64_t span) {
  const std::uint64_t lo = sat_sub(from, span);
  for (std::uint64_t n = from;; --n) {
    const LimiterBucket bk = b.bucket_1ms(n);
    if (bk.number_plus_one > n + 1) return std::nullopt;
    if (bk.number_plus_one == n + 1 && bk.lost > 0) return n;
    // Leaving on equality before the decrement keeps n from wrapping below zero when lo is 0.
    if (n == lo) break;
  }
  return std::nullopt;
}

// Sums delivery over the buckets after `after` up to `to`, first moving `to` back to the last
// lossy bucket so that the span runs from loss to loss. With after = 100 and the last loss at 130,
// the span is 30 ms, valid for rtt10 up to 60 ms. Returns nullopt when a needed slot was reused,
// and an empty Delivery when no loss lies in the window.
std::optional<Delivery> bucket_window_sum(const LimiterBuckets& b, std::uint64_t after,
                                          std::uint64_t to, std::uint64_t rtt10) {
  if (b.bucket_1ms(after).number_plus_one > after + 1) return std::nullopt;
  while (to > after + 1) {
    const LimiterBucket bk = b.bucket_1ms(to);
    // Stopping here leaves `to` on the reused slot, and the summing loop below then reaches it and
    // returns nullopt.
    if (bk.number_plus_one > to + 1) break;
    if (bk.number_plus_one < to + 1 || bk.lost == 0) {
      --to;
      continue;
    }
    break;
  }
  std::uint64_t sent = 0, lost = 0;
  bool any_loss = false;
  for (std::uint64_t n = after + 1; n <= to; ++n) {
    const LimiterBucket bk = b.bucket_1ms(n);
    if (bk.number_plus_one > n + 1) return std::nullopt;
    if (bk.number_plus_one < n + 1) continue;
    sent = sat_add(sent, bk.sent);
    lost = sat_add(lost, bk.lost);
    any_loss = any_loss || bk.lost > 0;
  }
  if (!any_loss) return Delivery{};
  const std::uint64_t span = (to - after) * kPolicerDetectorMs;
  return Delivery{span >= rtt10 / 2, sat_sub(sent, lost), lost, span};
}

// Takes a first rate, or one of at least 85% of the current budget, at once. A lower one must come
// twice, with the two values within an eighth of the larger. Budget 10M: 8M is refused and kept as
// candidate, then 7.5M differs by 0.5M, 8 * 0.5M <= 8M, and becomes the budget.
bool accept_relay_budget(PolicerDetector& d, std::uint64_t rate) {
  bool accept = false;
  if (!d.relay_budget) {
    accept = true;
  } else if (static_cast<u128>(rate) * 100 >= static_cast<u128>(*d.relay_budget) * 85) {
    accept = true;
  } else if (d.budget_candidate) {
    const std::uint64_t c = *d.budget_candidate;
    const std::uint64_t diff = rate > c ? rate - c : c - rate;
    accept = static_cast<u128>(diff) * 8 <= std::max(rate, c);
  }
  if (!accept) {
    d.budget_candidate = rate;
    return false;
  }
  d.relay_budget = rate;
  d.budget_candidate.reset();
  return true;
}

// Runs one step and returns whether the loss signal stands after it. Order matters: deltas must
// enter the slots before the sums are taken, and a verdict is computed before the check that may
// end the episode on it.
bool detector_step(PolicerDetector& d, std::uint64_t now, std::uint64_t acked_total,
                   std::uint64_t lost_total, std::optional<std::uint64_t> rtt_floor,
                   const LimiterBuckets* buckets, std::uint64_t bucket_clock) {
  // 1. hold
  if (d.hold_until && now < *d.hold_until) {
    // Totals keep moving during the hold, so losses seen in it do not appear as one big delta
    // afterwards.
    d.prev_totals = PolicerDetector::Totals{acked_total, lost_total};
    d.loss_signal = false;
    return false;
  }
  // 2. deltas
  std::uint64_t da = 0, dl = 0;
  // The first call only sets the baseline; without earlier totals there is no delta.
  if (d.prev_totals) {
    da = sat_sub(acked_total, d.prev_totals->acked);
    if (lost_total > d.prev_totals->lost) {
      dl = lost_total - d.prev_totals->lost;
      d.last_loss = PolicerEpisode::Mark{now, acked_total, lost_total};
    }
  }
  d.prev_totals = PolicerDetector::Totals{acked_total, lost_total};
  // 3. slots
  if (!d.slot_clock) d.slot_clock = now;
  if (sat_sub(now, *d.slot_clock) >= 20 * kPolicerDetectorMs) {
    const std::uint64_t K = sat_sub(now, *d.slot_clock) / (20 * kPolicerDetectorMs);
    // 51 rounds are enough for any gap: the first stores the current slot and the next 50
    // overwrite the whole ring with zeros, that slot included.
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(K, 51); ++k) {
      d.slots[d.slot_index] = d.current;
      d.current = {};
      d.slot_index = (d.slot_index + 1) % 50;
    }
    // Advances by whole slots and keeps the remainder: after 50 ms, K is 2, the clock moves 40 ms
    // and 10 ms count towards the next slot.
    d.slot_clock = sat_add(*d.slot_clock, K * 20 * kPolicerDetectorMs);
  }
  d.current.acked = sat_add(d.current.acked, da);
  d.current.lost = sat_add(d.current.lost, dl);
  // 4. sums
  std::uint64_t acked_1s = d.current.acked, lost_1s = d.current.lost;
  for (const auto& s : d.slots) {
    acked_1s = sat_add(acked_1s, s.acked);
    lost_1s = sat_add(lost_1s, s.lost);
  }
  // Short sum over the running slot and the last five closed ones, 100 to 120 ms. Adding 50 before
  // subtracting k keeps the unsigned index from wrapping.
  std::uint64_t ra = d.current.acked, rl = d.current.lost;
  for (std::size_t k = 1; k <= 5; ++k) {
    const auto& s = d.slots[(d.slot_index + 50 - k) % 50];
    ra = sat_add(ra, s.acked);
    rl = sat_add(rl, s.lost);
  }
  // Both bounds are inclusive: 4,800 lost with 91,200 acked is exactly 5% and counts as heavy.
  const bool heavy = rl >= 4800 && static_cast<u128>(rl) * 100 >= (static_cast<u128>(ra) + rl) * 5;
  // 5. pause
  if (d.paused_since) {
    const std::uint64_t p = sat_sub(now, *d.paused_since);
    // Under heavy loss the pause lasts a full second, otherwise it ends just past 100 ms. The
    // slots are then cleared, so losses from the pause cannot raise the signal right after it.
    const bool ends = heavy ? p >= kPolicerDetectorSec : p > 100 * kPolicerDetectorMs;
    d.loss_signal = false;
    if (ends) {
      d.paused_since.reset();
      zero_slots(d);
      d.window_since = now;
    }
    return false;
  }
  // 6. signal
  if (!d.window_since) d.window_since = now;
  // Needs a full second since the window began, because after a reset the ring is partly empty and
  // the ratio would rest on little data.
  const bool one_second =
      sat_sub(now, *d.window_since) >= kPolicerDetectorSec && lost_1s >= 4800 &&
      static_cast<u128>(lost_1s) * 100 >= (static_cast<u128>(lost_1s) + acked_1s) * 2;
  const bool signal = heavy || one_second;
  d.loss_signal = signal;
  // 7. start
  if (signal && !d.episode) {
    d.episodes += 1;
    PolicerEpisode ep;
    ep.rtt_known = rtt_floor.has_value();
    ep.rtt10 = rtt_floor ? std::max<std::uint64_t>(*rtt_floor, 10 * kPolicerDetectorMs) : 0;
    const bool recent_loss =
        d.last_loss && sat_sub(now, d.last_loss->at) <= 120 * kPolicerDetectorMs;
    // The mark carries the totals from just after the last loss, so later differences leave that
    // loss out. A loss older than 120 ms is not used and the mark is set to now.
    ep.loss_mark = recent_loss ? *d.last_loss : PolicerEpisode::Mark{now, acked_total, lost_total};
    if (heavy && recent_loss && buckets && ep.rtt_known)
      ep.lossy_bucket =
          newest_lossy_bucket(*buckets, bucket_clock / kPolicerDetectorMs,
                              (ep.rtt10 + 120 * kPolicerDetectorMs) / kPolicerDetectorMs);
    ep.buckets = buckets != nullptr;
    ep.start_clock = bucket_clock;
    // The one-second sums serve as the first result, valid only if that test itself fired.
    ep.result = Delivery{one_second, acked_1s, lost_1s, kPolicerDetectorSec};
    ep.started_at = ep.last_signal_at = now;
    ep.acked_at_start = acked_total;
    ep.lost_at_start = lost_total;
    d.episode = ep;
  }
  // 8. episode progress
  if (!d.episode) return signal;
  PolicerEpisode& ep = *d.episode;
  const std::uint64_t age = sat_sub(now, ep.started_at);
  // Taken once, after one rtt10. It replaces the result only when no lossy bucket was found and
  // the one-second sums were not valid.
  if (ep.rtt_known && !ep.rtt_sample && age >= ep.rtt10) {
    ep.rtt_sample = Delivery{true, sat_sub(acked_total, ep.loss_mark.acked),
                             sat_sub(lost_total, ep.loss_mark.lost),
                             std::max(sat_sub(now, ep.loss_mark.at), ep.rtt10)};
    if (!ep.lossy_bucket && !ep.result.valid) ep.result = *ep.rtt_sample;
  }
  // Runs once, 1.5 * rtt10 + 30 ms after the start (90 ms for 40 ms). The bucket sum replaces the
  // earlier result, with the RTT sample as fallback when slots were reused.
  if (ep.buckets && buckets && ep.lossy_bucket && !ep.summed &&
      age >= ep.rtt10 + ep.rtt10 / 2 + 30 * kPolicerDetectorMs) {
    const auto W = bucket_window_sum(*buckets, *ep.lossy_bucket,
                                     ep.start_clock / kPolicerDetectorMs, ep.rtt10);
    if (!W)
      ep.result = ep.rtt_sample ? *ep.rtt_sample : Delivery{};
    else
      ep.result = *W;
    ep.summed = true;
  }
  if (ep.buckets && buckets && !ep.verdict) {
    const std::uint64_t s = ep.start_clock / (20 * kPolicerDetectorMs);
    const std::uint64_t N = std::max<std::uint64_t>(
        5, (ep.rtt10 + 20 * kPolicerDetectorMs - 1) / (20 * kPolicerDetectorMs));
    // Waits for the end of bucket s + N plus rtt10, a margin and 20 ms. With rtt10 = 50 ms and a
    // start clock of 1,010 ms, s = 50 and N = 5: 1,120 + 50 + 12.5 + 20 - 1,010 gives 192.5 ms.
    const std::uint64_t due =
        sat_sub(sat_add(sat_add(sat_add((s + 1 + N) * 20 * kPolicerDetectorMs, ep.rtt10),
                                std::max(ep.rtt10 / 4, 10 * kPolicerDetectorMs)),
                        20 * kPolicerDetectorMs),
                ep.start_clock);
    if (age >= due) compute_verdict(d, ep, *buckets, s, N);
  }
  if (d.enabled && ep.verdict &&
      (*ep.verdict == EpisodeVerdict::Line ||
       (*ep.verdict == EpisodeVerdict::NoEvidence && d.budget_withdrawn))) {
    // The reference ep is invalid from here on, so this branch must return without touching it.
    // Leaving early also means no budget is taken from this episode.
    d.episode.reset();
    d.pauses += 1;
    d.paused_now = true;
    d.paused_since = now;
    zero_slots(d);
    d.window_since = now;
    d.loss_signal = false;
    return false;
  }
  if (signal) {
    ep.last_signal_at = now;
    return true;
  }
  if (sat_sub(now, ep.last_signal_at) < 500 * kPolicerDetectorMs) return false;
  // Copied because the reset below destroys the episode that ep refers to.
  const PolicerEpisode done = ep;
  d.episode.reset();
  zero_slots(d);
  d.window_since = now;
  if (done.result.valid) {
    const std::uint64_t la = sat_sub(acked_total, done.acked_at_start),
                        ll = sat_sub(lost_total, done.lost_at_start);
    // Four times the loss share of the whole episode, in millionths, must not exceed that of the
    // sample. A sample with 12% loss passes if the episode lost 2% (80,000 <= 120,000) but not at
    // 4%.
    const u128 f_ep =
        (la + ll) ? static_cast<u128>(ll) * 1'000'000 / (static_cast<u128>(la) + ll) * 4 : 0;
    const u128 rn = static_cast<u128>(done.result.acked) + done.result.lost;
    const u128 f_res = rn ? static_cast<u128>(done.result.lost) * 1'000'000 / rn : 0;
    if (done.result.lost >= 4800 && static_cast<u128>(done.result.lost) * 100 >= rn * 2 &&
        f_ep <= f_res) {
      if (accept_relay_budget(d, rate_of(done.result.acked, done.result.span)))
        d.budget_tentative = !(done.verdict && *done.verdict == EpisodeVerdict::Policer);
    }
  }
  return false;
}

// Drops everything tied to the running clock and totals but keeps the relay budget, its candidate
// and flags, the counters and any hold.
void detector_idle_reset(PolicerDetector& d) {
  d.slot_clock.reset();
  d.prev_totals.reset();
  d.last_loss.reset();
  d.window_since.reset();
  d.paused_since.reset();
  d.episode.reset();
  d.slots.fill({});
  d.slot_index = 0;
  d.current = {};
  d.loss_signal = false;
  d.paused_now = false;
}

void detector_full_reset(PolicerDetector& d) {
  const bool enabled = d.enabled;
  d = PolicerDetector{};
  d.enabled = enabled;
}

// The hold is set after the reset, which would otherwise erase it. It lasts three RTTs but at
// least 500 ms: an RTT of 100 ms gives 500 ms, 200 ms gives 600 ms.
void detector_reset_with_hold(PolicerDetector& d, std::uint64_t now, std::uint64_t rtt) {
  detector_full_reset(d);
  d.hold_until =
      sat_add(now, std::max(rtt > kPolicerDetectorMax / 3 ? kPolicerDetectorMax : 3 * rtt,
                            500 * kPolicerDetectorMs));
}

}  // namespace zv::transport::scavenger
