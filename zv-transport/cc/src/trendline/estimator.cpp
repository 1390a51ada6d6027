// Construction, shared queries, the snapshot, send events, path changes and the feedback
// watchdog of the delay-based estimator.

#include <algorithm>
#include <cmath>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {

using namespace detail;

// The value is turned into fixed text with static lifetime, so the returned view stays valid for
// as long as the program runs.
std::string_view to_string(DrainVerdict v) {
  switch (v) {
    case DrainVerdict::Confirmed:
      return "Confirmed";
    case DrainVerdict::Refuted:
      return "Refuted";
    case DrainVerdict::Between:
      return "Between";
    case DrainVerdict::Undecided:
      return "Undecided";
    case DrainVerdict::Stalled:
      return "Stalled";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so
  // compilers can warn when a new verdict lacks a case.
  return "Undecided";
}

GccEstimator::GccEstimator(const GccParams& params, LogSink log) : log_(std::move(log)) {
  s_.params = params;
  // Must run before the window is copied into the trendline below. With a window of 1 the slope
  // fit would have no spread in x and give a trend of 0 each time; with 0, Trendline::update would
  // pop from an empty buffer.
  s_.params.trend_window = std::max<std::uint64_t>(params.trend_window, 2);
  s_.estimate_bps = params.start_bps;
  s_.trend.window = s_.params.trend_window;
  s_.trend.gain = params.threshold_gain;
  s_.trend.samples.reserve(s_.params.trend_window);
  s_.send_history.reserve(4096);
  s_.sent_bytes_history.reserve(4096);
  s_.owd_min_10s.reserve(16384);
  s_.owd_min_500ms.reserve(1024);
  s_.owd_guard_window.reserve(4096);
  s_.load_samples.reserve(256);
  s_.noise_samples.reserve(1024);
  s_.matched_packets.reserve(8192);
  s_.drain_owd_window.reserve(1024);
  s_.young_losses.reserve(256);
  s_.unsent_seqs.reserve(256);
  s_.loss_outcomes.reserve(512);
  s_.delivered_history.reserve(4096);
  s_.recv_rate_history.reserve(2048);
  s_.rtt_samples.reserve(1024);
  s_.edge_cut_times.reserve(16);
}

// The span points into the caller's initializer list, which lives only for the duration of the
// call, so a sink that defers its output has to copy the fields.
void GccEstimator::log(LogLevel level, std::string_view msg,
                       std::initializer_list<LogField> fields) const {
  if (!log_) return;
  log_(level, kTarget, msg, std::span<const LogField>(fields.begin(), fields.size()));
}

// ---- queries ----

std::optional<double> GccEstimator::send_rate_1s(MonoNs now) const {
  if (!s_.first_send_at) return std::nullopt;
  // Starting no earlier than the first send keeps a young session from being averaged over time in
  // which nothing could be sent. With 50,000 bytes sent since a first send 400 ms ago, the result
  // is 50,000 * 8e9 / 4e8 = 1 Mbit/s.
  const MonoNs start = std::max(dsub(now, kSec), *s_.first_send_at);
  if (now < start || now - start < 250 * kMs) return std::nullopt;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < s_.sent_bytes_history.size(); ++i) {
    const auto& r = s_.sent_bytes_history[i];
    if (r.t >= start && r.t <= now) bytes += r.bytes;
  }
  return static_cast<double>(bytes) * 8e9 / static_cast<double>(now - start);
}

// Unlike send_rate_1s there is no minimum span, so the value is very coarse right after the first
// send: one 1200-byte packet read 1 ms later gives 9.6 Mbit/s.
std::optional<double> GccEstimator::send_rate_250ms(MonoNs now) const {
  if (!s_.first_send_at) return std::nullopt;
  const MonoNs start = std::max(dsub(now, 250 * kMs), *s_.first_send_at);
  if (now <= start) return std::nullopt;
  std::uint64_t bytes = 0;
  for (std::size_t i = s_.sent_bytes_history.size(); i-- > 0;) {
    const auto& r = s_.sent_bytes_history[i];
    if (r.t >= start && r.t <= now) bytes += r.bytes;
  }
  return static_cast<double>(bytes) * 8e9 / static_cast<double>(now - start);
}

// Returns {acked, lost} counted strictly after the last loss-driven decrease, so outcomes that
// were already answered by a cut do not argue for another one. Without such a decrease the whole
// window counts.
std::pair<std::uint64_t, std::uint64_t> GccEstimator::fresh_outcomes() const {
  std::uint64_t a = 0, l = 0;
  for (std::size_t i = 0; i < s_.loss_outcomes.size(); ++i) {
    const auto& o = s_.loss_outcomes[i];
    if (!s_.last_loss_decrease_at || o.t > *s_.last_loss_decrease_at) {
      a += o.acked;
      l += o.lost;
    }
  }
  return {a, l};
}

// Time between the oldest and newest outcome, hence 0 for a single entry as well as for none.
std::uint64_t GccEstimator::loss_window_span() const {
  if (s_.loss_outcomes.empty()) return 0;
  return dsub(s_.loss_outcomes.back().t, s_.loss_outcomes.front().t);
}

// Two independent delay measures must agree: each has its noise level subtracted and the smaller
// one wins. With queue 30 ms and noise 5 ms against standing queue 40 ms and noise 22 ms, the
// terms are 25 and 18 ms, and 18 ms is returned. A negative term ends up as 0.
double GccEstimator::confirmed_queue(MonoNs now) const {
  // One-way delay evidence older than 500 ms is treated as no confirmed queue at all, not as the
  // last known one.
  if (!s_.last_owd_sample_at || dsub(now, *s_.last_owd_sample_at) > 500 * kMs ||
      s_.owd_min_500ms.empty())
    return 0;
  const double rtt_term = std::max(s_.standing_queue - s_.rtt_noise, 0.0);
  return std::max(0.0, std::min(s_.queue - s_.owd_noise, rtt_term));
}

double GccEstimator::max_by_second() const {
  double m = 0;
  for (double v : s_.rate_max_by_second)
    if (v > m) m = v;
  return m;
}

// Gives 85% of the best per-second rate while a jitter stall is recent (at most 10 s old) and the
// caller has armed it. A cleared rate table yields 0, which differs from nullopt.
std::optional<double> GccEstimator::jitter_anchor(MonoNs now, bool armed) const {
  if (!s_.jitter_stall_since || dsub(now, *s_.jitter_stall_since) > 10 * kSec || !armed ||
      !s_.first_owd_sample_at)
    return std::nullopt;
  // The reference is the latest of the first delay sample and the two send cut-offs. Sending must
  // have continued for at least a second past it before the anchor applies.
  MonoNs ref = *s_.first_owd_sample_at;
  if (s_.ignore_sent_before) ref = std::max(ref, *s_.ignore_sent_before);
  if (s_.resume_sent_after) ref = std::max(ref, *s_.resume_sent_after);
  if (s_.send_history.empty() || s_.send_history.back().sent_at < sadd(ref, kSec))
    return std::nullopt;
  // The anchor is withdrawn once guard_over_since has been set for 600 ms, so a lasting condition
  // overrides the jitter explanation.
  if (s_.guard_over_since && dsub(now, *s_.guard_over_since) >= 600 * kMs) return std::nullopt;
  return 0.85 * max_by_second();
}

// Compares what was sent with what arrived for the same stretch of packets, at most one second
// back from the newest matched send. Delivery is divided by the arrival span and sending by the
// send span: 100,000 bytes arriving over 500 ms is 1.6 Mbit/s, while 110,000 bytes sent over 400
// ms is 2.2 Mbit/s.
std::optional<GccEstimator::WindowRates> GccEstimator::window_rates() const {
  if (!s_.latest_matched_sent) return std::nullopt;
  const MonoNs S = *s_.latest_matched_sent;
  MonoNs start = dsub(S, kSec);
  if (s_.ignore_sent_before) start = std::max(start, *s_.ignore_sent_before);
  if (s_.resume_sent_after) start = std::max(start, *s_.resume_sent_after);
  // Matched packets older than the send history are left out, since their sends could no longer be
  // summed below. The 1 ns step back keeps the oldest recorded packet, because the loop skips
  // sent_at equal to start.
  if (!s_.send_history.empty()) start = std::max(start, dsub(s_.send_history.front().sent_at, 1));
  std::uint64_t bytes = 0;
  MonoNs a_min = kMaxNs, a_max = 0, t0 = kMaxNs;
  bool any = false;
  for (std::size_t i = 0; i < s_.matched_packets.size(); ++i) {
    const auto& m = s_.matched_packets[i];
    if (m.sent_at <= start) continue;
    // Arrivals from before the stall are skipped, and t0 then moves to the first packet that is
    // kept, so the send total covers the same stretch.
    if (s_.jitter_stall_since && m.arrival < *s_.jitter_stall_since) continue;
    any = true;
    bytes += m.size;
    a_min = std::min(a_min, m.arrival);
    a_max = std::max(a_max, m.arrival);
    t0 = std::min(t0, m.sent_at);
  }
  if (!any) return std::nullopt;
  const std::uint64_t aspan = a_max - a_min;
  // Both spans need 250 ms; this also rules out a zero divisor below.
  if (aspan < 250 * kMs || dsub(S, t0) < 250 * kMs) return std::nullopt;
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < s_.send_history.size(); ++i) {
    const auto& r = s_.send_history[i];
    // Counts every recorded send in the range, matched or not, so lost packets show up as send
    // above delivery.
    if (r.sent_at >= t0 && r.sent_at <= S) sent += r.size;
  }
  WindowRates w;
  w.delivery = static_cast<double>(bytes) * 8e9 / static_cast<double>(aspan);
  w.send = static_cast<double>(sent) * 8e9 / static_cast<double>(S - t0);
  return w;
}

// Measures back from the newest record rather than from the current time, so a pause in deliveries
// does not lower the rate. The value -1 means too little data, and callers must test for it.
double GccEstimator::delivered_rate_500ms() const {
  if (s_.delivered_history.empty()) return -1;
  const MonoNs newest = s_.delivered_history.back().t;
  const MonoNs lo = dsub(newest, 500 * kMs);
  std::uint64_t bytes = 0;
  MonoNs oldest = newest;
  for (std::size_t i = s_.delivered_history.size(); i-- > 0;) {
    const auto& d = s_.delivered_history[i];
    // Stopping at the first older record relies on the history being in time order.
    if (d.t < lo) break;
    bytes += d.bytes;
    oldest = std::min(oldest, d.t);
  }
  const std::uint64_t span = newest - oldest;
  if (span < 250 * kMs) return -1;
  return static_cast<double>(bytes) * 8e9 / static_cast<double>(span);
}

// Takes the most cautious delivery measure available, doubles it, and never exceeds the earlier
// rate. With before 8, delivery 1.5, send_at_start 1 and start_bps 2 Mbit/s, the candidates are 3,
// 2 and 0.5, so 3 Mbit/s is returned. The last two candidates keep the result off zero when
// nothing was delivered.
double GccEstimator::drain_restore_rate(double before, double send_at_start) const {
  double c = s_.recv_rate_bps;
  if (const double d = delivered_rate_500ms(); d >= 0) c = std::min(c, d);
  if (auto w = window_rates()) c = std::min(c, w->delivery);
  return std::min(before, std::max({2 * c, 2 * send_at_start, 0.25 * s_.params.start_bps}));
}

// Binary search that depends on send_history being sorted by seq, which on_packet_sent maintains
// by inserting late numbers in place. The index is valid only until the history is next changed.
std::optional<std::size_t> GccEstimator::find_send_index(std::uint32_t seq) const {
  std::size_t lo = 0, hi = s_.send_history.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (s_.send_history[mid].seq < seq)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < s_.send_history.size() && s_.send_history[lo].seq == seq) return lo;
  return std::nullopt;
}

std::optional<SendRecord> GccEstimator::find_send_record(std::uint32_t seq) const {
  if (auto i = find_send_index(seq)) return s_.send_history[*i];
  return std::nullopt;
}

// Two-proportion z-test with a pooled loss share; positive means pa is higher. For 10% against 2%,
// each over 200 outcomes, the pooled share is 6% and the score about 3.4. Zero counts are raised
// to 1 to avoid dividing by zero.
double GccEstimator::loss_z_score(double pa, std::uint64_t na, double pb, std::uint64_t nb) {
  const double ma = static_cast<double>(std::max<std::uint64_t>(na, 1));
  const double mb = static_cast<double>(std::max<std::uint64_t>(nb, 1));
  const double p = (pb * mb + pa * ma) / (ma + mb);
  const double var = p * (1 - p) * (1 / ma + 1 / mb);
  if (var > 0) return (pa - pb) / std::sqrt(var);
  // A pooled share of 0 or 1 leaves no variance to divide by, so the answer comes from comparing
  // the shares directly.
  return pb < pa ? std::numeric_limits<double>::infinity() : 0.0;
}

// Loss must both reach twice the reference and be statistically clear. 30 lost of 600 against 2%
// over 500 scores about 2.6 and counts as a rise; the same shares over 120 and 100 outcomes score
// about 1.2 and do not.
bool GccEstimator::loss_rose(std::uint64_t acked, std::uint64_t lost, double ref_loss,
                             std::uint64_t ref_outcomes) {
  const std::uint64_t n = acked + lost;
  const double r = n == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(n);
  // With a reference of 0 this test lets everything through, and the significance check alone
  // decides.
  if (r < 2 * ref_loss) return false;
  const double ma = static_cast<double>(std::max<std::uint64_t>(n, 1));
  const double mb = static_cast<double>(std::max<std::uint64_t>(ref_outcomes, 1));
  const double p = (ref_loss * mb + r * ma) / (ma + mb);
  const double var = p * (1 - p) * (1 / ma + 1 / mb);
  if (var > 0) return loss_z_score(r, n, ref_loss, ref_outcomes) >= 2.5;
  return r > ref_loss;
}

// ---- interface queries ----

std::uint32_t GccEstimator::target_rate_bps() const {
  const std::uint32_t v = rate_to_u32(s_.estimate_bps);
  // Only the reported rate drops to the floor; estimate_bps itself is kept, so the estimate
  // applies again as soon as the flag clears.
  return s_.feedback_lost ? std::min(v, s_.params.min_bps) : v;
}

// Built on the target rate, so the budget also shrinks to the floor while feedback is lost.
std::uint64_t GccEstimator::budget_bytes(Duration elapsed) const {
  return bytes_for(target_rate_bps(), elapsed);
}

std::uint32_t GccEstimator::spare_rate_bps() const {
  if (s_.feedback_lost) return 0;
  return rate_to_u32(s_.estimate_bps - std::max(0.0, s_.recv_rate_bps));
}

std::optional<MonoNs> GccEstimator::feedback_lost_since() const {
  if (!s_.feedback_lost) return std::nullopt;
  // This is the first send that went unanswered, which is earlier than the moment the watchdog
  // declared the loss.
  return s_.feedback_lost_since;
}

std::optional<EstimatorSnapshot> GccEstimator::snapshot() const {
  auto dur = [](double ns) {
    // Negative and NaN inputs fail the comparison and become 0. The cap stays just under the int64
    // maximum, because converting an out-of-range double is undefined.
    return Duration(ns > 0 ? static_cast<std::int64_t>(std::min(ns, 9.2e18)) : 0);
  };
  EstimatorSnapshot out;
  if (s_.newest_sample) out.stall_test_sent_at = s_.newest_sample->t;
  out.rtt = Duration(static_cast<std::int64_t>(s_.rtt_ns));
  out.jitter = Duration(static_cast<std::int64_t>(s_.jitter_ns));
  out.queue = dur(s_.queue);
  out.standing_queue = dur(s_.standing_queue);
  out.rtt_noise = dur(s_.rtt_noise);
  out.owd_noise = dur(s_.owd_noise);
  const double rtt_term = std::max(s_.standing_queue - s_.rtt_noise, 0.0);
  const double owd_term = s_.queue - s_.owd_noise;
  out.confirmed_rtt_term = dur(rtt_term);
  out.confirmed_owd_term = dur(owd_term);
  // The snapshot takes no current time, so sample age is measured against the last feedback. The
  // order check comes first because the times are unsigned and the difference would wrap. If any
  // condition fails, the field keeps its default.
  if (s_.last_feedback_at && s_.last_owd_sample_at &&
      *s_.last_owd_sample_at <= *s_.last_feedback_at &&
      *s_.last_feedback_at - *s_.last_owd_sample_at <= 500 * kMs && !s_.owd_min_500ms.empty())
    out.confirmed_queue = dur(std::min(owd_term, rtt_term));
  out.guard_queue = dur(s_.guard_queue);
  if (s_.jitter_stall_since) {
    const std::uint64_t age =
        s_.last_feedback_at ? dsub(*s_.last_feedback_at, *s_.jitter_stall_since) : 0;
    out.jitter_stall_age = Duration(static_cast<std::int64_t>(age));
  }
  out.trend_ms = s_.trend.trend_ms;
  out.threshold_ms = s_.threshold_ms;
  out.loss = s_.loss;
  out.threshold_eff_ms = std::max(s_.threshold_ms, s_.trend_noise_ms);
  out.feedback = s_.feedback;
  out.decreases = s_.decreases;
  out.ecn_ce = s_.ecn_ce;
  out.silence_guarded = s_.silence_guarded;
  out.jitter_guarded = s_.jitter_guarded;
  out.arrival_gaps = s_.arrival_gaps;
  out.gap_excused = s_.gap_excused;
  out.gaps_withdrawn = s_.gaps_withdrawn;
  out.drain_refuted = s_.drain_refuted;
  out.drain_verified = s_.drain_verified;
  out.ignored_self_dropped = s_.ignored_self_dropped;
  out.ignored_in_flight = s_.ignored_in_flight;
  out.young_counted = s_.young_counted;
  const double n = static_cast<double>(s_.win_acked + s_.win_lost);
  if (n > 0) {
    out.loss_window = static_cast<double>(s_.win_lost) / n;
    // Repaired losses are added to the numerator only. With 90 acked, 10 lost and 5 repaired, the
    // two ratios are 10% and 15%.
    out.loss_window_pre_repair = static_cast<double>(s_.win_lost + s_.win_repaired) / n;
  }
  out.loss_pre_repair = s_.loss_pre_repair;
  // Reports the target rate, so it shows the floor during lost feedback rather than the retained
  // estimate.
  out.estimate_bps = target_rate_bps();
  out.noise_samples = sat32(s_.noise_samples.size());
  out.recv_rate_bps = rate_to_u32(s_.recv_rate_bps);
  out.usage = s_.usage;
  out.action = s_.action;
  return out;
}

// ---- send side ----

void GccEstimator::on_packet_sent(std::uint32_t seq, std::uint64_t size, MonoNs sent_at) {
  const std::uint32_t size32 = sat32(size);
  auto& h = s_.send_history;
  // Increasing numbers take the cheap append; anything else is placed by binary search, so the
  // order that find_send_index needs is kept.
  if (h.empty() || h.back().seq < seq) {
    h.push_back({sent_at, seq, size32, false});
  } else {
    std::size_t lo = 0, hi = h.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (h[mid].seq < seq)
        lo = mid + 1;
      else
        hi = mid;
    }
    // A repeated number only marks the existing record, which keeps its first send time and size.
    if (lo < h.size() && h[lo].seq == seq)
      h[lo].resent = true;
    else
      h.insert(lo, {sent_at, seq, size32, false});
  }
  while (h.size() > 4096) h.pop_front();

  if (s_.drain_check) {
    auto& dc = *s_.drain_check;
    const MonoNs base = sadd(dc.start_sent, 50 * kMs);
    if (sent_at >= base) {
      const std::uint64_t d = sent_at - base;
      // Sends are sorted into 10 ms buckets beginning 50 ms after the check's start. A packet 73
      // ms after the start has d = 23 ms and lands in bucket 2; the limit makes 149 the highest
      // index.
      if (d <= 1'499'999'999) dc.sent_buckets[d / (10 * kMs)] += size32;
    }
  }
  if (!s_.first_send_at) s_.first_send_at = sent_at;
  // Repeated and late packets are counted here too, since their bytes did go out. sent_bytes_total
  // must change with every push and pop so that it stays the sum of the history.
  s_.sent_bytes_history.push_back({sent_at, size32});
  s_.sent_bytes_total += size32;
  // Guards the unsigned subtraction during the first second of the clock.
  if (sent_at >= kSec) {
    const MonoNs lo = sent_at - kSec;
    while (!s_.sent_bytes_history.empty() && s_.sent_bytes_history.front().t < lo) {
      s_.sent_bytes_total -= s_.sent_bytes_history.front().bytes;
      s_.sent_bytes_history.pop_front();
    }
  }
  // The watchdog's wait starts only at a second mark, set by the first packet sent at least 30 ms
  // after the oldest unanswered one. For sends at 0, 10 and 35 ms the mark is 35 ms, so a single
  // packet or a short burst never starts it.
  if (!s_.first_unanswered_send) {
    s_.first_unanswered_send = sent_at;
  } else if (!s_.unanswered_30ms_at && dsub(sent_at, *s_.first_unanswered_send) >= 30 * kMs &&
             sent_at >= *s_.first_unanswered_send) {
    s_.unanswered_30ms_at = sent_at;
  }
}

void GccEstimator::note_sequence(std::uint32_t seq) {
  if (s_.unsent_seqs.size() >= 4096) s_.unsent_seqs.pop_front();
  s_.unsent_seqs.push_back(seq);
  // Removing the record keeps this number out of the send totals in window_rates and makes later
  // lookups fail.
  if (auto i = find_send_index(seq)) s_.send_history.erase(*i);
}

// ---- feedback watchdog ----

void GccEstimator::on_feedback_gap(MonoNs now) {
  if (s_.feedback_returned) {
    const MonoNs at = *s_.feedback_returned;
    // Cleared before logging so that each return of feedback is reported once.
    s_.feedback_returned.reset();
    log(LogLevel::Info, "CC: обратная связь вернулась — темп снова по оценке",
        {f("silent_ms", dsub(now, at) / kMs), bps("estimate_bps", s_.estimate_bps)});
  }
  // No loss is declared before the first feedback has ever arrived, nor a second time within the
  // same episode.
  if (s_.feedback_lost || s_.feedback == 0 || !s_.first_unanswered_send || !s_.unanswered_30ms_at)
    return;
  // Patience grows with RTT and jitter but stays between 500 ms and 1 s: RTT 100 ms with jitter 20
  // ms gives 430 and is raised to 500, RTT 300 ms with jitter 50 ms gives 750. The 128-bit sum
  // cannot overflow.
  const u128 raw = static_cast<u128>(s_.rtt_ns) + 4 * static_cast<u128>(s_.jitter_ns) + 250 * kMs;
  const std::uint64_t limit =
      raw > kSec ? kSec : std::max<std::uint64_t>(static_cast<std::uint64_t>(raw), 500 * kMs);
  const std::uint64_t waited = dsub(now, *s_.unanswered_30ms_at);
  if (waited < limit) return;
  s_.feedback_lost = true;
  s_.feedback_lost_at = now;
  s_.feedback_lost_since = s_.first_unanswered_send;
  s_.feedback_loss_episodes += 1;
  // If silence strikes again inside the guard period, the remembered rate may only rise. With 4
  // Mbit/s remembered and an estimate still at 1 Mbit/s, 4 is kept; otherwise repeated outages
  // would ratchet it down.
  if (s_.silence_guard_until && now < *s_.silence_guard_until) {
    if (s_.estimate_bps > s_.pre_silence_bps) s_.pre_silence_bps = s_.estimate_bps;
  } else if (!std::isnan(s_.estimate_bps)) {
    s_.pre_silence_bps = s_.estimate_bps;
  }
  const std::uint32_t est = rate_to_u32(s_.estimate_bps);
  log(LogLevel::Warn, "CC: нет обратной связи — темп и цель энкодера до пола",
      {f("episode", s_.feedback_loss_episodes),
       f("unanswered_ms", dsub(now, *s_.first_unanswered_send) / kMs), f("waited_ms", waited / kMs),
       f("limit_ms", limit / kMs), f("estimate_bps", est),
       f("floor_bps", std::min(est, s_.params.min_bps))});
}

// ---- resets shared by path changes and the return of feedback ----

void GccEstimator::reset_probe_arming() {
  s_.load_samples.clear();
  s_.edge_cut_times.clear();
  // The probe is armed here, not disarmed: after a reset a new response probe is allowed.
  s_.response_probe_armed = true;
  s_.probes = 0;
  s_.clear_queue_verdicts = 0;
  s_.noise_from_probe = false;
  s_.noise_verdict_until.reset();
}

// Leaves threshold_ms alone; both path handlers set it themselves right after this call.
void GccEstimator::reset_trend() {
  s_.trend.reset();
  s_.overuse_time_ns = 0;
  s_.prev_trend = 0;
  s_.overuse_count = 0;
  s_.usage = BandwidthUsage::Normal;
  s_.last_usage = BandwidthUsage::Normal;
}

// Drops every delay baseline, since samples taken after the reset cannot be compared with earlier
// ones. Noise levels are not touched, because the two path handlers treat them differently.
void GccEstimator::reset_delay_state() {
  s_.owd_min_10s.clear();
  s_.owd_min_500ms.clear();
  s_.owd_guard_window.clear();
  s_.rtt_samples.clear();
  s_.last_owd_sample_at.reset();
  s_.first_owd_sample_at.reset();
  s_.newest_sample.reset();
  s_.owd_ewma.reset();
  s_.prev_group.reset();
  s_.queue = s_.fwd_queue = s_.guard_queue = s_.standing_queue = 0;
}

void GccEstimator::interrupt_drain_check(bool restore) {
  if (s_.drain_check) {
    const auto dc = *s_.drain_check;
    // The estimate is raised only for a check not marked lossy, and is never lowered.
    // drain_restore_rate reads the matched packets and delivery history, so with restore set this
    // must run before those are cleared.
    if (restore && !dc.lossy) {
      const double r = drain_restore_rate(dc.pre_probe_bps, dc.send_at_start);
      if (r > s_.estimate_bps) s_.estimate_bps = r;
    }
    s_.drain_check.reset();
  }
  s_.drain_owd_window.clear();
  s_.drain_verdict = DrainStored::None;
}

void GccEstimator::abort_response_probe(std::string_view why) {
  if (!s_.response_probe) return;
  // The saved rate must be read before the reset destroys it.
  s_.estimate_bps = s_.response_probe->saved_bps;
  s_.response_probe.reset();
  log(LogLevel::Info, "CC: проба отклика задержки прервана",
      {bps("estimate_bps", s_.estimate_bps), f("why", why)});
}

// ---- path changes ----

void GccEstimator::on_path_epoch_changed(MonoNs now) {
  abort_response_probe("смена эпохи пути");
  reset_probe_arming();
  reset_trend();
  s_.threshold_ms = 12.5;
  reset_delay_state();
  s_.gap_tracker.reset();
  s_.gap_burst = false;
  s_.pending_gap_delta.reset();
  s_.last_burst_gap_at.reset();
  s_.drain_since.reset();
  s_.long_queue_since.reset();
  s_.good_since.reset();
  // Has to precede clearing matched_packets and moving ignore_sent_before to now; after either,
  // window_rates would find no packets and the restored rate would lose its delivery measure.
  interrupt_drain_check(true);
  s_.matched_packets.clear();
  s_.latest_matched_sent.reset();
  // Only the samples go; the noise levels themselves stay in use for now, whereas on_path_changed
  // zeroes them.
  s_.noise_samples.clear();
  s_.noise_learned = false;
  s_.noise_computed_at.reset();
  s_.noise_logged.reset();
  s_.noise_expires_at = sadd(now, 10 * kSec);
  s_.ignore_sent_before = now;
  s_.young_losses.clear();
  s_.path_loss_memo.reset();
  bool probe_aborted = false;
  if (s_.episode) {
    auto& ph = s_.episode->phase;
    if (ph.kind == PhaseKind::ProbeLow || ph.kind == PhaseKind::ProbeReturn) {
      // A probe in progress cannot be judged across two epochs, so the episode returns to its open
      // phase.
      ph.kind = PhaseKind::Open;
      s_.probe_window_since.reset();
      probe_aborted = true;
    } else if (ph.kind == PhaseKind::PathLoss) {
      // The phase stays as it is, but its loss figures go back to those held before it.
      ph.path_loss = ph.loss_before;
      ph.path_outcomes = ph.outcomes_before;
    }
  }
  s_.epoch_settle_until = sadd(now, kSec);
  // The hold is armed at most once per 5 s. For changes at 0, 3 and 6 s it is armed at 0,
  // cancelled at 3 and armed again at 6, because the cancelled change does not move the timestamp.
  if (!s_.epoch_hold_armed_at || dsub(now, *s_.epoch_hold_armed_at) >= 5 * kSec) {
    s_.epoch_hold_pending = true;
    s_.epoch_hold_armed_at = now;
  } else {
    s_.epoch_hold_pending = false;
  }
  log(LogLevel::Info,
      "CC: смена эпохи пути — тренд и минимум RTT сброшены, шумовой уровень — прежний до новых "
      "выборок",
      {f("estimate_bps", target_rate_bps()), f("hold", s_.epoch_hold_pending),
       f("probe_aborted", probe_aborted), f("noise_prior_us", us_of(s_.rtt_noise))});
}

void GccEstimator::on_path_changed() {
  // Runs before the halving below, so the cut is taken from the rate saved before the probe.
  abort_response_probe("смена пути");
  reset_probe_arming();
  // Halved, capped at 5 Mbit/s, then held at the floor: 20 Mbit/s becomes 5, and 4 becomes 2. The
  // floor is applied last and wins over the cap.
  s_.estimate_bps = std::max(std::min(0.5 * s_.estimate_bps, 5'000'000.0),
                             static_cast<double>(s_.params.min_bps));
  reset_trend();
  s_.threshold_ms = 12.5;
  reset_delay_state();
  s_.noise_samples.clear();
  s_.noise_learned = false;
  s_.noise_expires_at.reset();
  s_.noise_computed_at.reset();
  s_.noise_logged.reset();
  s_.rtt_noise = s_.owd_noise = s_.trend_noise_ms = 0;
  s_.unsent_seqs.clear();
  s_.young_losses.clear();
  s_.loss_outcomes.clear();
  s_.win_acked = s_.win_lost = s_.win_repaired = 0;
  s_.delivered_history.clear();
  s_.recv_rate_history.clear();
  s_.sent_bytes_history.clear();
  // Must be zeroed together with the history, or later pops would no longer match the total.
  s_.sent_bytes_total = 0;
  s_.recv_rate_bps = 0;
  s_.last_good_bps = 0;
  s_.rate_max_by_second.fill(0);
  // Makes both send-rate queries return nothing until packets are sent again.
  s_.first_send_at.reset();
  s_.last_arrival.reset();
  s_.link_fade_at.reset();
  s_.jitter_stall_since.reset();
  s_.last_loss_decrease_at.reset();
  s_.last_decrease_at.reset();
  s_.good_since.reset();
  s_.drain_since.reset();
  s_.long_queue_since.reset();
  s_.probe_window_since.reset();
  s_.path_loss_memo.reset();
  s_.silence_guard_until.reset();
  s_.episode.reset();
  s_.gap_window.reset();
  s_.gap_tracker.reset();
  s_.gap_burst = false;
  s_.pending_gap_delta.reset();
  s_.last_burst_gap_at.reset();
  s_.matched_packets.clear();
  s_.latest_matched_sent.reset();
  // No restore here, as that could lift the estimate back above the cut just made.
  interrupt_drain_check(false);
  log(LogLevel::Info, "путь сменился: история CC сброшена", {f("estimate_bps", target_rate_bps())});
}

void GccEstimator::clear_rate_max(double slot_value) {
  s_.rate_max_by_second.fill(0);
  // Slots are reused every ten seconds, so second 47 writes slot 7. Filling the rest with 0 makes
  // max_by_second return slot_value when it is positive.
  s_.rate_max_by_second[s_.rate_max_second % 10] = slot_value;
}

void Trendline::update(double delta_ms, double x_ms) {
  accumulated_ms += delta_ms;
  // The running sum is smoothed, not the single deltas. From zero, two deltas of 10 ms give sums
  // of 10 and 20 and smoothed values of 1 and 2.9.
  smoothed_ms = 0.9 * smoothed_ms + 0.1 * accumulated_ms;
  // Saturates instead of wrapping, which would drop the multiplier in the last line back to 0.
  if (deltas != 0xFFFFFFFFu) ++deltas;
  if (samples.size() >= window) samples.pop_front();
  samples.push_back({x_ms, smoothed_ms});
  // Four points are required before a slope is trusted, or fewer if the window itself is smaller
  // and could never hold four.
  const std::size_t need = std::min<std::uint64_t>(window, 4);
  if (samples.size() < need) {
    trend_ms = 0;
    return;
  }
  double mx = 0, my = 0;
  const double n = static_cast<double>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    mx += samples[i].first;
    my += samples[i].second;
  }
  mx /= n;
  my /= n;
  // Least-squares slope of smoothed delay over x, taken around the means.
  double num = 0, den = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double dx = samples[i].first - mx;
    num += dx * (samples[i].second - my);
    den += dx * dx;
  }
  // Samples sharing practically one x have no defined slope, so the trend is flat.
  if (den <= 2.220446049250313e-16) {
    trend_ms = 0;
    return;
  }
  // Scaling by the delta count holds back early slopes and stops growing at 60. With a gain of 4,
  // a slope of 0.02 gives 2.4 after 30 deltas and 4.8 from 60 on.
  trend_ms = num / den * std::min<double>(deltas, 60) * gain;
}

}  // namespace zv::transport::cc
