// Arrival gaps (outages, stalls and compressed bursts kept out of the delay trend) and the
// drain check that verifies an overshoot decrease by the fall of the one-way delay.

#include <algorithm>
#include <cmath>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {

using namespace detail;

// Walks the matched packets in sequence order and compares each with gap_tracker, the last normal
// packet. It looks for three patterns: a stall, where packets were held and then released; an
// outage, where packets vanished while sending went on; and a short compressed burst. One call
// records at most one gap, because recording clears the tracker and ends the scan.
void GccEstimator::scan_arrival_gaps(std::size_t first, MonoNs lower) {
  for (std::size_t i = first; i < matched_.size(); ++i) {
    const auto& m = matched_[i];
    const MonoNs s = m.rec.sent_at, a = m.arrival;
    if (s < lower || in_gap(s)) continue;
    if (!s_.gap_tracker) {
      s_.gap_tracker = GccState::GapTracker{s, m.seq, a};
      continue;
    }
    const auto tr = *s_.gap_tracker;
    // Packets sent no later than the reference are reordered or duplicate, and would give a
    // meaningless send distance.
    if (s <= tr.sent_at) continue;
    const std::uint64_t gap = dsub(a, tr.arrival);
    const std::uint64_t send_delta = s - tr.sent_at;
    // This is the part of the silence that sending does not explain. Arrivals 300 ms apart with
    // sends 20 ms apart leave 280 ms, a stall; with sends 290 ms apart only 10 ms remain, which
    // can at most be an outage.
    const std::uint64_t extra = dsub(gap, send_delta);
    const bool gap_range = gap >= 200 * kMs && gap <= kSec;

    if (gap_range && extra >= 200 * kMs) {  // stall
      std::uint64_t count = 0, sum = 0;
      MonoNs rmax = a;
      for (std::size_t k = i; k < matched_.size(); ++k) {
        ++count;
        sum += matched_[k].rec.size;
        rmax = std::max(rmax, matched_[k].arrival);
      }
      // Fewer than four packets, or less than 10 ms between arrivals, cannot give a usable rate;
      // the stall is then recorded unchecked and gap_release may still withdraw it.
      if (count >= 4 && rmax - a >= 10 * kMs) {
        const double rate =
            static_cast<double>(sum - m.rec.size) * 8e9 / static_cast<double>(rmax - a);
        const auto sr = send_rate_1s(rmax);
        // If the held packets drain more slowly than 90 % of the send rate, the link itself is
        // slow. The delay is then real congestion and must stay in the trend, so no gap is
        // recorded.
        if (sr && 0.9 * *sr > rate) {
          s_.gaps_withdrawn += 1;
          return;
        }
      }
      record_gap(a, s, extra, true, false);
      return;
    }
    if (gap_range) {  // outage: continuous sending across the gap
      // An outage requires missing sequence numbers between the two packets; adjacent numbers mean
      // that nothing was sent in between.
      if (static_cast<std::uint64_t>(m.seq) > static_cast<std::uint64_t>(tr.seq) + 1) {
        if (auto idx = find_send_index(tr.seq)) {
          bool continuous = false;
          // Follows the send history from the last normal packet up to this one. A pause of 100 ms
          // or more means the sender itself was quiet, so the silence says nothing about the path.
          for (std::size_t k = *idx + 1; k < s_.send_history.size(); ++k) {
            const auto& prev = s_.send_history[k - 1];
            const auto& cur = s_.send_history[k];
            if (dsub(cur.sent_at, prev.sent_at) >= 100 * kMs) break;
            if (cur.seq >= m.seq) {
              continuous = true;
              break;
            }
          }
          if (continuous) {
            record_gap(a, s, extra, false, false);
            return;
          }
        }
      }
    }
    if (gap <= kSec && extra >= 30 * kMs && extra < 200 * kMs &&
        (!s_.last_burst_gap_at || dsub(a, *s_.last_burst_gap_at) >= kSec) &&
        !s_.owd_min_10s.empty()) {
      const std::int64_t prev_owd = static_cast<std::int64_t>(tr.arrival - tr.sent_at);
      const double q =
          static_cast<double>(prev_owd - s_.owd_min_10s.front().v) - std::max(s_.owd_noise, 0.0);
      // With a queue already standing before the pause, the extra delay may be congestion and has
      // to remain visible to the trend.
      if (q <= static_cast<double>(ns_of(s_.params.queue_threshold))) {
        // A packet sent before this limit would have arrived before a at the previous delay, so it
        // was held back. With a at 1000 ms and a delay of 40 ms the limit is 960 ms: a packet sent
        // at 950 ms was due at 990 ms.
        const MonoNs limit = static_cast<MonoNs>(static_cast<std::int64_t>(a) - prev_owd);
        std::uint64_t count = 0, bytes = 0;
        MonoNs L = a;
        for (std::size_t k = i; k < matched_.size(); ++k) {
          const auto& p = matched_[k];
          if (p.rec.sent_at >= limit) break;
          if (p.arrival < a) continue;
          ++count;
          if (k != i) bytes += p.rec.size;
          L = std::max(L, p.arrival);
        }
        // The burst is compared with the highest rate known: the current receive rate, its last 30
        // s and the present send rate.
        double peak = s_.recv_rate_bps;
        const MonoNs lo = dsub(a, 30 * kSec);
        for (std::size_t k = 0; k < s_.recv_rate_history.size(); ++k)
          if (s_.recv_rate_history[k].t >= lo) peak = std::max(peak, s_.recv_rate_history[k].bps);
        if (!s_.send_history.empty())
          if (auto sr = send_rate_1s(s_.send_history.back().sent_at)) peak = std::max(peak, *sr);
        // Only a burst at four times the peak or more shows that packets were released together.
        // At a peak of 2 Mbit/s this takes 8 Mbit/s, or 10,000 bytes in 10 ms after the first
        // packet.
        if (count >= 4 &&
            static_cast<double>(bytes) * 8e9 >= 4 * peak * static_cast<double>(L - a)) {
          record_gap(a, s, extra, true, true);
          return;
        }
      }
    }
    s_.gap_tracker = GccState::GapTracker{s, m.seq, a};
  }
}

// Needs gap_tracker to be set, as it supplies the start of the gap. For an outage the gap ends at
// the first packet after it; for a stall or burst it also covers later packets that were held.
void GccEstimator::record_gap(MonoNs a, MonoNs s, std::uint64_t extra, bool stalled, bool burst) {
  const auto tr = *s_.gap_tracker;
  MonoNs end = s;
  if (stalled) {
    // One past the newest send, because the end of the window is exclusive and that packet may
    // have been held too.
    const MonoNs upper = s_.send_history.empty() ? s : sadd(s_.send_history.back().sent_at, 1);
    MonoNs v;
    if (s_.owd_min_10s.empty()) {
      v = upper;
    } else {
      // Packets sent before a minus the lowest delay should already have arrived, so they belong
      // to the gap. With a at 1000 ms and a minimum of 40 ms it ends at 960 ms, subject to the
      // bounds below.
      const std::int64_t d = static_cast<std::int64_t>(a) - s_.owd_min_10s.front().v;
      v = d < 0 ? 0 : static_cast<MonoNs>(d);
    }
    // Where send order and sequence order disagree the bounds may cross; the gap then
    // ends at the packet itself.
    end = upper < s ? s : std::clamp(v, s, upper);
  }
  s_.gap_window = GccState::GapWindow{tr.sent_at, end};
  s_.gap_tracker.reset();
  // Only a stall is measured further by gap_release; a burst has already passed its rate test.
  s_.gap_burst = stalled && !burst;
  s_.burst_bytes = 0;
  s_.burst_first_arrival = s_.burst_last_arrival = a;
  s_.gap_saved_group = ArrivalGroup{tr.sent_at, tr.arrival};
  s_.pending_gap_delta.reset();
  s_.arrival_gaps += 1;
  if (burst) {
    s_.last_burst_gap_at = a;
    if (extra > 100 * kMs) s_.jitter_stall_since = a;
  } else {
    s_.jitter_stall_since = a;
  }
  // Otherwise the first delay after the gap would be compared with one from before it and could be
  // marked as another stall.
  s_.newest_sample.reset();
  const std::size_t before = s_.young_losses.size();
  // Relies on the gap_window set above: losses waiting for a decision are excused if they fall
  // inside the new gap.
  s_.young_losses.retain([&](const GccState::Young& y) { return !in_gap(y.sent_at); });
  s_.gap_excused += before - s_.young_losses.size();
  log(LogLevel::Debug, "CC: разрыв прибытий — пакеты разрыва вне тренда и окон задержки",
      {f("arrival_gaps", s_.arrival_gaps), f("stalled", stalled), f("burst", burst)});
}

// Gives a recorded stall a second look once its burst spans 20 ms, which may take several reports.
// If the burst came in below 90 % of the send rate, the link was slow and the gap is withdrawn.
// The return value tells on_feedback to feed the gap groups to the trend. Each stall is judged
// only once, since gap_burst is cleared before the rate test.
bool GccEstimator::gap_release(MonoNs T) {
  if (!s_.gap_burst || dsub(s_.burst_last_arrival, s_.burst_first_arrival) < 20 * kMs) return false;
  s_.gap_burst = false;
  const auto pending = s_.pending_gap_delta;
  s_.pending_gap_delta.reset();
  const std::uint64_t span = s_.burst_last_arrival - s_.burst_first_arrival;
  const double burst_bps = static_cast<double>(s_.burst_bytes) * 8e9 / static_cast<double>(span);
  const auto sr = send_rate_1s(T);
  if (!(sr && burst_bps < 0.9 * *sr)) return false;
  s_.gap_window.reset();
  s_.gaps_withdrawn += 1;
  if (pending) {
    const double x = s_.prev_group ? static_cast<double>(s_.prev_group->arrival) / 1e6
                                   : static_cast<double>(T) / 1e6;
    s_.trend.update(*pending, x);
  } else {
    // With no delta held back, the group from before the gap becomes the reference again, so that
    // the next delta includes the whole delay rise.
    s_.prev_group = s_.gap_saved_group;
  }
  s_.gap_saved_group.reset();
  // in-gap packets of this report are fed like all others from here on
  for (auto& m : matched_) m.in_gap = false;
  for (auto& g : groups_) g.in_gap = false;
  log(LogLevel::Debug, "CC: разрыв прибытий снят — линк вернулся уже отправки",
      {f("burst_bps", clamp_u32(burst_bps))});
  return true;
}

// Collects the delays that drain_evaluate compares. The lowest delay among packets sent 50 to 100
// ms after the start is the baseline, and a 50 ms sliding minimum follows the current level.
// Packets sent later than 1550 ms after the start only mark the check as complete.
void GccEstimator::drain_packet(MonoNs sent, MonoNs arrival) {
  auto& dc = *s_.drain_check;
  const std::int64_t owd = static_cast<std::int64_t>(arrival - sent);
  const MonoNs b50 = sadd(dc.start_sent, 50 * kMs);
  if (sent >= b50 && sent <= sadd(dc.start_sent, 100 * kMs))
    dc.baseline_owd = dc.baseline_owd ? std::min(*dc.baseline_owd, owd) : owd;
  if (sent > sadd(dc.start_sent, 1550 * kMs)) {
    dc.complete = true;
    return;
  }
  // Slight reordering is accepted, but a packet sent over 50 ms before the newest tracked one
  // falls outside the window.
  if (sent >= b50 && sadd(sent, 50 * kMs) >= dc.newest_tracked) {
    dc.min_tracked_sent = std::min(dc.min_tracked_sent, sent);
    dc.first_tracked_arrival = std::min(dc.first_tracked_arrival, arrival);
    dc.last_tracked_arrival = std::max(dc.last_tracked_arrival, arrival);
    auto& w = s_.drain_owd_window;
    while (!w.empty() && w.back().v >= owd) w.pop_back();
    if (w.size() >= 1024) w.pop_front();
    w.push_back({sent, owd});
    dc.newest_tracked = std::max(dc.newest_tracked, sent);
    const MonoNs lo = dsub(dc.newest_tracked, 50 * kMs);
    while (!w.empty() && w.front().t < lo) w.pop_front();
  }
}

// Decides whether the lower send rate made the delay fall as far as the measured capacity
// predicts. While the data do not suffice it returns and is called again with the next report.
// Once there is a verdict, the check ends, and the estimate is kept, restored or lowered for
// another check.
void GccEstimator::drain_evaluate(MonoNs T) {
  // A copy, because the stored check is cleared below while its values are still needed.
  const DrainCheck dc = *s_.drain_check;
  const MonoNs N = s_.send_history.empty() ? 0 : s_.send_history.back().sent_at;
  const bool overdue = N > sadd(dc.start_sent, 4550 * kMs);
  std::optional<DrainVerdict> verdict;
  double expected = 0, fall = 0;
  if (dc.newest_tracked < sadd(dc.start_sent, 550 * kMs)) {
    if (overdue) verdict = DrainVerdict::Undecided;
  } else {
    const std::uint64_t tracked = dsub(dc.newest_tracked, sadd(dc.start_sent, 50 * kMs));
    const std::uint64_t span = std::min<std::uint64_t>(tracked, 1500 * kMs);
    // Each bucket stands for 10 ms of sending: 500 ms tracked gives 50 buckets, and the limits
    // keep the count between 1 and 150.
    const std::size_t n = std::clamp<std::size_t>(span / (10 * kMs), 1, 150);
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k) bytes += dc.sent_buckets[k];
    const double win = static_cast<double>(n) * 10e6;
    const double sent_rate = static_cast<double>(bytes) * 8e9 / win;
    if (!(dc.capacity_bps > 0)) {
      verdict = DrainVerdict::Undecided;
    } else {
      // Sending below capacity should drain the queue by the unused share of the time. At 80 % of
      // capacity over 500 ms, 0.2 * 450 ms gives an expected fall of 90 ms. Below 30 ms the effect
      // is too small to judge, so the check waits for more data or ends undecided.
      expected = std::max(0.0, 1 - sent_rate / dc.capacity_bps) * (win - 50e6);
      if (expected >= 30e6) {
        if (s_.jitter_stall_since && *s_.jitter_stall_since >= dc.started_at) {
          verdict = DrainVerdict::Stalled;
        } else if (dc.baseline_owd && !s_.drain_owd_window.empty()) {
          fall = static_cast<double>(*dc.baseline_owd - s_.drain_owd_window.front().v);
          const double send_spread =
              static_cast<double>(dsub(dc.newest_tracked, dc.min_tracked_sent));
          const double arr_spread =
              static_cast<double>(dsub(dc.last_tracked_arrival, dc.first_tracked_arrival));
          // Refuted is possible only if arrivals are spread at most 5 % wider than the sends. For
          // an expected fall of 90 ms, 45 ms or more confirms, from -18 ms up to below 18 ms
          // refutes, and the rest is Between.
          if (arr_spread <= 1.05 * send_spread) {
            if (fall >= 0.5 * expected)
              verdict = DrainVerdict::Confirmed;
            else if (fall < -0.2 * expected)
              verdict = DrainVerdict::Between;
            else if (fall < 0.2 * expected)
              verdict = DrainVerdict::Refuted;
            else
              verdict = DrainVerdict::Between;
          } else {
            verdict = fall >= 0.5 * expected ? DrainVerdict::Confirmed : DrainVerdict::Between;
          }
        } else {
          verdict = DrainVerdict::Undecided;
        }
      } else if (tracked >= 1500 * kMs || overdue || dc.complete) {
        verdict = DrainVerdict::Undecided;
      }
    }
  }
  if (!verdict) return;

  // Cleared before the verdict is acted on, so that a repeat can store its new check in the same
  // place.
  s_.drain_check.reset();
  s_.drain_owd_window.clear();
  auto restore = [&] {
    const double r = drain_restore_rate(dc.pre_probe_bps, dc.send_at_start);
    // Restoring only ever raises the estimate; a higher current value stays.
    if (r > s_.estimate_bps) s_.estimate_bps = r;
  };
  bool repeat = false;
  auto repeat_or_restore = [&] {
    if (dc.series < 3)
      repeat = true;
    else
      restore();
  };
  switch (*verdict) {
    case DrainVerdict::Confirmed:
      s_.drain_verified += 1;
      s_.drain_anchor = dc.anchor;
      s_.drain_verdict = DrainStored::Verified;
      break;
    case DrainVerdict::Refuted:
      // A first refutation leads to a repeat or a restore. Only a second one in the same series is
      // counted, and it also sets a hold-off of 5 s past the newest send.
      if (!dc.refuted_before) {
        if (!dc.lossy) repeat_or_restore();
      } else {
        s_.drain_refuted += 1;
        s_.drain_hold_off = s_.send_history.empty() ? 5 * kSec : sadd(N, 5 * kSec);
        if (!dc.lossy) restore();
      }
      break;
    case DrainVerdict::Between:
    case DrainVerdict::Stalled:
      if (!dc.lossy) repeat_or_restore();
      break;
    case DrainVerdict::Undecided:
      if (!dc.lossy) restore();
      break;
  }
  if (repeat) {
    double cap = s_.recv_rate_bps;
    // A negative result means there is no measurement, so it must not pull the cap down.
    if (const double d = delivered_rate_500ms(); d >= 0) cap = std::min(cap, d);
    if (auto w = window_rates()) cap = std::min(cap, w->delivery);
    const double restored =
        std::max(s_.estimate_bps, drain_restore_rate(dc.pre_probe_bps, dc.send_at_start));
    // Each repeat goes deeper: series 1 gives 0.8 of the cap and series 2 gives 0.7. The result is
    // at least a tenth of the start rate unless the restored rate is lower still.
    s_.estimate_bps =
        std::min(restored, std::max((0.9 - 0.1 * dc.series) * cap, 0.1 * s_.params.start_bps));
    DrainCheck next;
    next.start_sent = N;
    next.anchor = dc.anchor;
    next.pre_probe_bps = dc.pre_probe_bps;
    next.send_at_start = dc.send_at_start;
    next.app_limited = dc.app_limited;
    next.capacity_bps = cap;
    next.started_at = T;
    next.series = dc.series + 1;
    // Carries the refutation forward, so that another one in the next check counts as the second.
    next.refuted_before = dc.refuted_before || *verdict == DrainVerdict::Refuted;
    s_.drain_check = next;
    s_.drain_anchor = dc.anchor;
    s_.drain_verdict = DrainStored::Pending;
  }
  const bool zero = *verdict == DrainVerdict::Undecided;
  log(LogLevel::Info, "CC: проверка осушения откликом задержки",
      {f("verdict", to_string(*verdict)), f("series", dc.series),
       f("capacity_bps", clamp_u32(dc.capacity_bps)),
       f("pre_probe_bps", clamp_u32(dc.pre_probe_bps)),
       f("expected_fall_us", zero ? std::uint64_t{0} : us_of(expected)),
       f("fall_us", (zero || *verdict == DrainVerdict::Stalled)
                        ? std::int64_t{0}
                        : static_cast<std::int64_t>(fall / 1000)),
       bps("estimate_bps", s_.estimate_bps), f("next_probe", repeat),
       f("drain_refuted", s_.drain_refuted), f("drain_verified", s_.drain_verified)});
}

}  // namespace zv::transport::cc
