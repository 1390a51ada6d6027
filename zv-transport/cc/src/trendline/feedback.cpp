// Feedback processing: matching reports to sends, losses, receive rate, queue terms, the
// trendline filter and the overuse detector.

#include <algorithm>
#include <cmath>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {

using namespace detail;

namespace {

/// Sliding minimum over a time window, as a monotonic queue of (time, value).
void push_min(Ring<TimedValue>& q, MonoNs t, std::int64_t v, std::uint64_t window, bool keep_one) {
  while (!q.empty() && q.back().v >= v) q.pop_back();
  // Larger or equal values at the back have already gone, so values rise strictly from front to
  // back and the front is the window minimum: a queue of 5, 8 that receives 7 becomes 5, 7.
  q.push_back({t, v});
  // The window reaches back from the time just pushed, not from a clock. The new entry lies inside
  // it, so callers can read front() straight after a push.
  const MonoNs lo = dsub(t, window);
  while (!q.empty() && q.front().t < lo && (!keep_one || q.size() > 1)) q.pop_front();
}

// Compares the signed distance modulo 2^32, so the order survives wraparound: 0xFFFFFFFF comes
// before 1 because the difference is -2. This holds only while the two numbers are less than 2^31
// apart.
bool seq_before(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace

// Both ends are exclusive. record_gap sets the start to the send time of the last packet before
// the gap, so that packet is still treated as a normal one.
bool GccEstimator::in_gap(MonoNs sent) const {
  return s_.gap_window && s_.gap_window->start < sent && sent < s_.gap_window->end;
}

// Runs one report through the whole estimator, and the order of the steps matters. Gaps are found
// before losses are judged, so that losses inside a gap can be excused. Delay samples are taken
// before grouping, because they set the in_gap flags the groups rely on. The trend is updated
// before the detector, whose verdict goes into the rate decision. A report without any matched
// packet still updates the loss state but stops before the delay steps.
void GccEstimator::on_feedback(const FeedbackReport& r) {
  // 1. entry
  s_.feedback += 1;
  s_.first_unanswered_send.reset();
  s_.unanswered_30ms_at.reset();

  // 2. feedback came back
  if (s_.feedback_lost) {
    s_.feedback_lost = false;
    s_.feedback_returned = s_.feedback_lost_at;
    if (!s_.send_history.empty()) {
      // The newest send so far divides the silence from the new epoch. resume_sent_after filters
      // by send time, while epoch_boundary_seq also works for lost packets whose send record
      // cannot be found.
      const SendRecord n = s_.send_history.back();
      s_.resume_sent_after = sadd(n.sent_at, 1);
      s_.epoch_boundary_seq = n.seq + 1;
      s_.rtt_resume_at = sadd(n.sent_at, kSec + 1);
      s_.silence_guard_until = sadd(n.sent_at, 15 * kSec + 1);
      s_.young_losses.clear();
      // The trend, the previous group and the gap tracker all hold the last state before the
      // silence. Keeping them would turn the first delta afterwards into one huge false delay
      // change.
      reset_trend();
      s_.prev_group.reset();
      s_.pending_gap_delta.reset();
      s_.gap_tracker.reset();
      s_.gap_burst = false;
      s_.newest_sample.reset();
      s_.drain_since.reset();
      s_.long_queue_since.reset();
      interrupt_drain_check(true);
      s_.matched_packets.clear();
      s_.latest_matched_sent.reset();
      if (s_.episode && (s_.episode->phase.kind == PhaseKind::ProbeLow ||
                         s_.episode->phase.kind == PhaseKind::ProbeReturn)) {
        // A probe cannot be judged across a silence, so the episode falls back to its open phase
        // and the counting of probe packets stops.
        s_.episode->phase.kind = PhaseKind::Open;
        s_.probe_window_since.reset();
      }
    }
    abort_response_probe("тишина");
  }

  // 3. report values
  s_.rtt_ns = ns_of(r.rtt);
  s_.jitter_ns = ns_of(r.jitter);
  s_.ecn_ce = r.ce;
  // On a path reset the arrivals and losses of this report are not used; only the values stored
  // above are kept.
  if (r.path_reset) {
    on_path_changed();
    return;
  }

  // 4. window and match
  MonoNs t_max = 0;
  for (const auto& p : r.received) t_max = std::max(t_max, p.arrival);
  // W is the RTT plus four times the jitter, but at least 30 ms. An RTT of 50 ms with 5 ms jitter
  // gives 70 ms; 10 ms with 2 ms gives 18 ms, which is raised to 30 ms.
  const std::uint64_t W = std::max<std::uint64_t>(
      sadd(s_.rtt_ns, sadd(s_.jitter_ns, sadd(s_.jitter_ns, 2 * s_.jitter_ns))), 30 * kMs);
  matched_.clear();
  received_seqs_.clear();
  for (const auto& p : r.received) {
    received_seqs_.push_back(p.seq);
    // A packet without a send record has no send time, so it takes no part in the delay steps, yet
    // it still counts as received in the loss window.
    if (auto rec = find_send_record(p.seq)) matched_.push_back({p.seq, p.arrival, *rec, false});
  }
  // Later steps walk the packets in sequence order and take T from the last one. The stable sort
  // keeps equal numbers in report order.
  std::stable_sort(matched_.begin(), matched_.end(),
                   [](const MatchedPair& a, const MatchedPair& b) { return a.seq < b.seq; });
  std::sort(received_seqs_.begin(), received_seqs_.end());
  auto was_received = [&](std::uint32_t seq) {
    return std::binary_search(received_seqs_.begin(), received_seqs_.end(), seq);
  };
  auto is_unsent = [&](std::uint32_t seq) {
    for (std::size_t i = 0; i < s_.unsent_seqs.size(); ++i)
      if (s_.unsent_seqs[i] == seq) return true;
    return false;
  };
  // Packets sent before the later of the two cut-offs are left out of the delay steps; 0 means
  // there is no cut-off.
  MonoNs lower = 0;
  if (s_.ignore_sent_before) lower = std::max(lower, *s_.ignore_sent_before);
  if (s_.resume_sent_after) lower = std::max(lower, *s_.resume_sent_after);

  // 5. arrival gaps
  scan_arrival_gaps(0, lower);

  // 6. young losses
  std::uint64_t late_lost = 0;
  // Without arrivals t_max stays 0 and no age can be measured, so the young losses wait for a
  // later report.
  if (!r.received.empty()) {
    s_.young_losses.retain([&](const GccState::Young& y) {
      // An entry is decided only once it is at least W older than the newest arrival. With W at 70
      // ms and t_max at 1000 ms, a packet sent at 920 ms is decided now, while one sent at 940 ms
      // keeps waiting.
      if (dsub(t_max, y.sent_at) < W) return true;
      if (was_received(y.seq)) return false;
      if (!is_unsent(y.seq)) {
        s_.young_counted += 1;
        late_lost += 1;
        if (s_.probe_window_since && y.sent_at >= *s_.probe_window_since) s_.probe_lost += 1;
      }
      return false;
    });
  }

  // 7. missing packets
  std::uint64_t lost_now = 0, young_now = 0;
  for (const std::uint32_t seq : r.lost) {
    if (is_unsent(seq)) {
      s_.ignored_self_dropped += 1;
      continue;
    }
    const auto rec = find_send_record(seq);
    if (s_.ignore_sent_before && rec && rec->sent_at < *s_.ignore_sent_before) continue;
    // Losses from before the end of the silence are tallied separately, so that the outage of the
    // feedback does not read as loss on the link.
    if (s_.epoch_boundary_seq && seq_before(seq, *s_.epoch_boundary_seq)) {
      s_.pre_epoch_losses += 1;
      continue;
    }
    if (rec && in_gap(rec->sent_at)) {
      s_.gap_excused += 1;
      continue;
    }
    // A packet this young may only be reordered or still under way. It is parked in young_losses
    // and step 6 of a later report decides about it.
    if (rec && dsub(t_max, rec->sent_at) < W) {
      s_.ignored_in_flight += 1;
      young_now += 1;
      // The same number can be reported missing repeatedly; a second entry would later count as a
      // second loss.
      bool known = false;
      for (std::size_t i = 0; i < s_.young_losses.size() && !known; ++i)
        known = s_.young_losses[i].seq == seq;
      if (!known) {
        if (s_.young_losses.size() >= 4096) s_.young_losses.pop_front();
        s_.young_losses.push_back({seq, rec->sent_at});
      }
      continue;
    }
    // A missing packet without a send record also lands here, since neither its age nor its place
    // in a gap can be checked.
    lost_now += 1;
    if (rec && s_.probe_window_since && rec->sent_at >= *s_.probe_window_since) s_.probe_lost += 1;
  }
  s_.report_acked = sat32(r.received.size());
  s_.report_lost = sat32(late_lost + lost_now);
  s_.report_young = sat32(young_now);
  s_.report_young_counted = sat32(late_lost);

  // 8. loss window
  {
    const std::uint64_t lost = s_.report_lost;
    std::uint64_t acked = 0, repaired = 0;
    const bool resumed = s_.rtt_resume_at && s_.epoch_boundary_seq;
    for (const auto& p : r.received) {
      const auto rec = find_send_record(p.seq);
      if (resumed) {
        if (!seq_before(p.seq, *s_.epoch_boundary_seq)) acked += 1;
      } else if (!(rec && in_gap(rec->sent_at))) {
        // Arrivals inside a gap are left out just as losses inside it are, so both sides of the
        // ratio cover the same packets.
        acked += 1;
      }
      if (rec && rec->resent) {
        if (s_.ignore_sent_before && rec->sent_at < *s_.ignore_sent_before) continue;
        if (s_.resume_sent_after && s_.rtt_resume_at && rec->sent_at < *s_.resume_sent_after)
          continue;
        repaired += 1;
      }
    }
    if (lost + acked > 0) {
      // A report with losses only has no arrival time, so it is stamped with the time of the
      // previous feedback.
      const MonoNs t = t_max != 0 ? t_max : s_.last_feedback_at.value_or(0);
      s_.loss_outcomes.push_back({t, sat32(acked), sat32(lost), sat32(repaired)});
      s_.win_acked += acked;
      s_.win_lost += lost;
      s_.win_repaired += repaired;
      while (!s_.loss_outcomes.empty()) {
        const auto& fr = s_.loss_outcomes.front();
        const bool too_many = s_.loss_outcomes.size() > 4096;
        const std::uint64_t left = s_.win_acked + s_.win_lost - fr.acked - fr.lost;
        // Entries older than one second leave only if at least 100 packets remain, which keeps the
        // ratio meaningful at low rates. With 150 packets in the window, a front entry of 40 may
        // go (110 left), but one of 60 stays (90 left).
        const bool old = fr.t < dsub(t, kSec) && left >= 100;
        if (!too_many && !old) break;
        s_.win_acked -= fr.acked;
        s_.win_lost -= fr.lost;
        s_.win_repaired -= fr.repaired;
        s_.loss_outcomes.pop_front();
      }
      const double n = static_cast<double>(s_.win_acked + s_.win_lost);
      const double lr = n > 0 ? static_cast<double>(s_.win_lost) / n : 0.0;
      // Resent packets that arrived count as losses here, giving the loss before repair. With 95
      // acked, 5 lost and 5 repaired the ratios are 0.05 and 0.10, which move averages starting at
      // 0 to 0.01 and 0.02.
      const double pr = n > 0 ? static_cast<double>(s_.win_lost + s_.win_repaired) / n : 0.0;
      s_.loss = 0.8 * s_.loss + 0.2 * lr;
      s_.loss_pre_repair = 0.8 * s_.loss_pre_repair + 0.2 * pr;
    }
  }

  // 9. probe counting
  if (s_.probe_window_since)
    for (const auto& m : matched_)
      if (m.rec.sent_at >= *s_.probe_window_since) s_.probe_acked += 1;

  // 10.
  if (matched_.empty()) return;

  // 11. receive side
  const MonoNs T = matched_.back().arrival;
  {
    arrivals_.clear();
    for (const auto& m : matched_) arrivals_.push_back(m.arrival);
    std::sort(arrivals_.begin(), arrivals_.end());
    // Starting from the previous report's last arrival means a pause between two reports is
    // noticed as well as one inside a report.
    std::optional<MonoNs> prev = s_.last_arrival;
    for (const MonoNs a : arrivals_) {
      if (prev && dsub(a, *prev) > 100 * kMs) s_.link_fade_at = T;
      prev = a;
    }
    s_.last_arrival = s_.last_arrival ? std::max(*s_.last_arrival, T) : T;
  }
  {
    for (const auto& m : matched_) s_.delivered_history.push_back({m.arrival, m.rec.size});
    const MonoNs lo = dsub(T, kSec);
    while (!s_.delivered_history.empty() && s_.delivered_history.front().t < lo)
      s_.delivered_history.pop_front();
    if (!s_.delivered_history.empty()) {
      const std::uint64_t span = dsub(T, s_.delivered_history.front().t);
      // A shorter span would make the rate swing wildly. At 500 ms, 62,500 bytes give 1 Mbit/s.
      // The first result is taken whole, and later ones enter with a weight of 0.3.
      if (span >= 250 * kMs) {
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < s_.delivered_history.size(); ++i)
          bytes += s_.delivered_history[i].bytes;
        const double rate = static_cast<double>(bytes) * 8e9 / static_cast<double>(span);
        s_.recv_rate_bps = s_.recv_rate_bps > 0 ? 0.7 * s_.recv_rate_bps + 0.3 * rate : rate;
        s_.recv_rate_history.push_back({T, s_.recv_rate_bps});
        const MonoNs lo30 = dsub(T, 30 * kSec);
        while (!s_.recv_rate_history.empty() && s_.recv_rate_history.front().t < lo30)
          s_.recv_rate_history.pop_front();
      }
    }
  }
  for (auto& m : matched_) {
    if (m.rec.sent_at < lower) continue;
    const MonoNs sent = m.rec.sent_at;
    m.in_gap = in_gap(sent);
    if (s_.matched_packets.size() >= 8192) s_.matched_packets.pop_front();
    s_.matched_packets.push_back({sent, m.arrival, m.rec.size, m.in_gap});
    s_.latest_matched_sent =
        s_.latest_matched_sent ? std::max(*s_.latest_matched_sent, sent) : sent;
    // Packets in a gap carry the delay of the stall, so they must not reach the delay windows.
    // They only feed the burst totals that gap_release judges.
    if (m.in_gap) {
      if (s_.gap_burst) {
        s_.burst_bytes += m.rec.size;
        s_.burst_first_arrival = std::min(s_.burst_first_arrival, m.arrival);
        s_.burst_last_arrival = std::max(s_.burst_last_arrival, m.arrival);
      }
      continue;
    }
    if (s_.drain_check) drain_packet(sent, m.arrival);
    // The value may be negative when the two clocks differ. The queue terms below use only
    // differences from the 10 s minimum, so a constant clock offset cancels out.
    const std::int64_t owd = static_cast<std::int64_t>(m.arrival - sent);
    push_min(s_.owd_min_10s, sent, owd, 10 * kSec, false);
    push_min(s_.owd_min_500ms, sent, owd, 500 * kMs, false);
    push_min(s_.owd_guard_window, sent, owd, kSec, true);
    s_.owd_ewma = s_.owd_ewma ? 0.2 * static_cast<double>(owd) + 0.8 * *s_.owd_ewma
                              : static_cast<double>(owd);
    const double min10 = static_cast<double>(s_.owd_min_10s.front().v);
    // The queue is the excess over the lowest delay of the last 10 s: an average of 48 ms over a
    // minimum of 40 ms means 8 ms. The two terms that follow use short-window minimums instead, so
    // single late packets do not raise them.
    s_.queue = *s_.owd_ewma - min10;
    s_.fwd_queue = static_cast<double>(s_.owd_min_500ms.front().v) - min10;
    s_.guard_queue = static_cast<double>(s_.owd_guard_window.front().v) - min10;
    s_.last_owd_sample_at = m.arrival;
    if (!s_.first_owd_sample_at) s_.first_owd_sample_at = m.arrival;
    // Only packets sent later than the newest sample are compared, so reordering cannot fake a
    // jump. A rise above 100 ms marks a stall, which drain_evaluate reads.
    if (!s_.newest_sample || sent > s_.newest_sample->t) {
      if (s_.newest_sample && owd - s_.newest_sample->v > static_cast<std::int64_t>(100 * kMs))
        s_.jitter_stall_since = m.arrival;
      s_.newest_sample = TimedValue{sent, owd};
    }
  }
  if (s_.latest_matched_sent) {
    const MonoNs lo = dsub(*s_.latest_matched_sent, kSec);
    while (!s_.matched_packets.empty() && s_.matched_packets.front().sent_at < lo)
      s_.matched_packets.pop_front();
  }

  // 12. arrival groups
  groups_.clear();
  {
    // Sums of nanosecond timestamps are kept in 128 bits so that a large group cannot overflow
    // them.
    u128 sum_s = 0, sum_a = 0;
    std::uint64_t count = 0;
    MonoNs first_sent = 0;
    bool gap_flag = false;
    auto close = [&] {
      if (count == 0) return;
      groups_.push_back(
          {static_cast<MonoNs>(sum_s / count), static_cast<MonoNs>(sum_a / count), gap_flag});
      sum_s = sum_a = 0;
      count = 0;
    };
    for (const auto& m : matched_) {
      if (m.rec.sent_at < lower) continue;
      // A group spans at most 5 ms of send time, measured from its first packet: sends at 0, 3, 5
      // and 6 ms form one group of three and start another. It never mixes packets from inside and
      // outside a gap.
      if (count > 0 && (m.in_gap != gap_flag || dsub(m.rec.sent_at, first_sent) > 5 * kMs)) close();
      if (count == 0) {
        first_sent = m.rec.sent_at;
        gap_flag = m.in_gap;
      }
      sum_s += m.rec.sent_at;
      sum_a += m.arrival;
      ++count;
    }
    close();
  }

  // 13. drain check and gap release
  if (s_.drain_check) drain_evaluate(T);
  // Must run before the trend loop, because a withdrawn gap clears the in_gap flags of the groups
  // and may put back the previous group.
  const bool released = gap_release(T);

  // 14. trendline
  bool fed = false;
  for (const auto& g : groups_) {
    if (!s_.prev_group) {
      s_.prev_group = ArrivalGroup{g.send, g.arrival};
      continue;
    }
    const ArrivalGroup prev = *s_.prev_group;
    // Groups not sent later than the previous one give no usable delta, but they still become the
    // reference for the next.
    const bool has_delta = g.send > prev.send;
    const double delta_ms =
        has_delta
            ? static_cast<double>(static_cast<i128>(g.arrival) - static_cast<i128>(prev.arrival) -
                                  (static_cast<i128>(g.send) - static_cast<i128>(prev.send))) /
                  1e6
            : 0.0;
    // The delta of a gap group is held back rather than fed. If gap_release later withdraws the
    // gap, it feeds the last held value.
    if (g.in_gap && !released) {
      s_.pending_gap_delta = has_delta ? std::optional<double>(delta_ms) : std::nullopt;
    } else if (has_delta) {
      s_.trend.update(delta_ms, static_cast<double>(g.arrival) / 1e6);
      fed = true;
    }
    s_.prev_group = ArrivalGroup{g.send, g.arrival};
  }

  // 15. epoch settle and RTT terms
  MonoNs S = 0;
  for (const auto& m : matched_) S = std::max(S, m.rec.sent_at);
  // The hold lasts until a packet sent at or after the settle point has been matched.
  if (s_.epoch_settle_until && S < *s_.epoch_settle_until) {
    s_.epoch_hold = s_.epoch_hold_pending;
  } else {
    s_.epoch_settle_until.reset();
    s_.epoch_hold = s_.epoch_hold_pending = false;
  }
  const bool settling = s_.epoch_settle_until.has_value();
  if (s_.rtt_resume_at) {
    const MonoNs newest = s_.send_history.empty() ? 0 : s_.send_history.back().sent_at;
    // Recovery ends once a packet from beyond the resume point was matched or merely sent, or
    // earlier if the queue clearly exceeds the threshold.
    if (S >= *s_.rtt_resume_at || newest >= *s_.rtt_resume_at ||
        s_.queue - s_.owd_noise > static_cast<double>(ns_of(s_.params.queue_threshold)))
      s_.rtt_resume_at.reset();
  }
  const bool recovering = s_.rtt_resume_at.has_value();
  if (!settling && !recovering && s_.rtt_ns != 0) {
    s_.rtt_samples.push_back({s_.rtt_ns, T});
    const MonoNs lo = dsub(T, 10 * kSec);
    while (!s_.rtt_samples.empty() && s_.rtt_samples.front().t < lo) s_.rtt_samples.pop_front();
    std::uint64_t mn = s_.rtt_ns;
    for (std::size_t i = 0; i < s_.rtt_samples.size(); ++i)
      mn = std::min(mn, s_.rtt_samples[i].rtt_ns);
    // The RTT excess over its 10 s minimum is smoothed: 80 ms against a minimum of 50 ms lifts a
    // standing queue of 0 to 9 ms.
    s_.standing_queue = 0.7 * s_.standing_queue + 0.3 * static_cast<double>(s_.rtt_ns - mn);
  }

  // 16. detector
  const std::uint64_t dt = s_.last_feedback_at
                               ? std::min<std::uint64_t>(dsub(T, *s_.last_feedback_at), 200 * kMs)
                               : 30 * kMs;
  // Has to follow the computation of dt, which measures from the previous value. dt is capped at
  // 200 ms, and is 30 ms for the first report.
  s_.last_feedback_at = T;
  if (fed) {
    const double trend = s_.trend.trend_ms;
    const double at = std::fabs(trend);
    // A trend more than 15 above the threshold is taken as a spike and does not adapt it;
    // otherwise one spike would make the detector deaf to what follows.
    if (!(at > s_.threshold_ms + 15)) {
      const double k = at < s_.threshold_ms ? s_.k_down : s_.k_up;
      s_.threshold_ms +=
          k * (at - s_.threshold_ms) * std::min(static_cast<double>(dt) / 1e6, 100.0);
      s_.threshold_ms = std::clamp(s_.threshold_ms, 6.0, 600.0);
    }
    const double eff = std::max(s_.threshold_ms, s_.trend_noise_ms);
    if (trend > eff) {
      s_.overuse_time_ns += dt;
      s_.overuse_count += 1;
      // One high reading is not enough. With dt at 30 ms the first report gives 30 ms and a count
      // of 1, and the second raises Overuse if the trend has not fallen. Until then usage keeps
      // its earlier value.
      if (s_.overuse_time_ns > 10 * kMs && s_.overuse_count >= 2 && trend >= s_.prev_trend) {
        s_.usage = BandwidthUsage::Overuse;
        s_.overuse_time_ns = 0;
        s_.overuse_count = 0;
      }
    } else if (trend < -eff) {
      s_.usage = BandwidthUsage::Underuse;
      s_.overuse_time_ns = 0;
      s_.overuse_count = 0;
    } else {
      s_.usage = BandwidthUsage::Normal;
      s_.overuse_time_ns = 0;
      s_.overuse_count = 0;
    }
    s_.prev_trend = trend;
  }

  // 17. noise level and delay-response probe
  noise_and_probe(T, !settling && !recovering);

  // 18. rate decision
  decide_rate(T, dt, s_.usage);
}

}  // namespace zv::transport::cc
