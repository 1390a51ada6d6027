// Rate decisions: multiplicative growth, decreases on queues, overuse edges, losses and ECN
// marks, the jitter and silence guards, loss episodes with their bounce, the rate probe and
// the final clamp.

#include <algorithm>
#include <cmath>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {

using namespace detail;

namespace {
enum class GuardKind { None, Silence, Jitter };
// True in the two phases where the estimate is being tested; decide_rate allows no growth in them
// and does not close the episode.
bool probing(const LossEpisode& e) {
  return e.phase.kind == PhaseKind::ProbeLow || e.phase.kind == PhaseKind::ProbeReturn;
}
}  // namespace

// One decision: reads the signals already gathered in s_, picks Increase, Hold or Decrease, and
// writes the new estimate and action. The numbered steps depend on their order. Episode
// bookkeeping comes before the trigger because it can silence or delay a decrease, the guards are
// worked out before the cut they limit, and the clamp comes last so that growth, cuts and bounces
// all pass through it.
void GccEstimator::decide_rate(MonoNs now, std::uint64_t dt_ns, BandwidthUsage usage) {
  const auto& P = s_.params;
  const double thr = static_cast<double>(ns_of(P.delay_threshold));
  const double qthr = static_cast<double>(ns_of(P.queue_threshold));

  // 1. per-second maxima
  {
    const std::uint64_t sec = now / kSec;
    if (sec > s_.rate_max_second) {
      // Zeroes the slots of seconds that passed without a call: from second 12 to 15 it clears
      // slots 3, 4 and 5. Ten steps clear the whole ring, so a longer gap needs no more.
      const std::uint64_t steps = std::min<std::uint64_t>(sec - s_.rate_max_second, 10);
      for (std::uint64_t k = 1; k <= steps; ++k)
        s_.rate_max_by_second[(s_.rate_max_second + k) % 10] = 0;
      s_.rate_max_second = sec;
    }
    double& slot = s_.rate_max_by_second[sec % 10];
    if (!std::isnan(s_.estimate_bps)) slot = std::max(slot, s_.estimate_bps);
  }

  // 2. a running delay-response probe holds the rate
  if (s_.response_probe) {
    // The usage is still recorded, so an overuse that began during the probe is not taken for a
    // new edge afterwards. The return also skips the clamp and the episode handling.
    s_.action = RateControlState::Hold;
    s_.last_usage = usage;
    return;
  }

  // 3. signals
  double est = s_.estimate_bps;
  // The noise level is taken off first, so only the part of the queue above it counts, and never
  // less than zero.
  const double rtt_term = std::max(s_.standing_queue - s_.rtt_noise, 0.0);
  const double owd_term = std::max(s_.queue - s_.owd_noise, 0.0);
  const double confirmed = confirmed_queue(now);
  if (s_.guard_queue - s_.owd_noise > qthr) {
    if (!s_.guard_over_since) s_.guard_over_since = now;
  } else {
    s_.guard_over_since.reset();
  }
  // Needs a standing queue above 200 ms for more than a second without a break; the first sighting
  // only starts the timer.
  bool long_queue = false;
  if (s_.standing_queue <= 200e6) {
    s_.long_queue_since.reset();
  } else if (!s_.long_queue_since) {
    s_.long_queue_since = now;
  } else {
    long_queue = dsub(now, *s_.long_queue_since) > kSec;
  }
  const bool drain = confirmed > qthr;
  if (drain) {
    if (!s_.drain_since) s_.drain_since = now;
  } else {
    s_.drain_since.reset();
  }
  // Spaces decreases by rtt + 2 * jitter, at least 50 ms, so the effect of one cut can show before
  // the next. An RTT of 40 ms with 10 ms of jitter gives 60 ms.
  const bool decrease_cooldown =
      !s_.last_decrease_at || dsub(now, *s_.last_decrease_at) >=
                                  std::max<std::uint64_t>(s_.rtt_ns + 2 * s_.jitter_ns, 50 * kMs);
  // True only on the step where usage turns to Overuse, and only with at least half the delay
  // threshold of queue behind it. This is why last_usage is updated at the end of the step and not
  // before.
  const bool edge = usage == BandwidthUsage::Overuse && s_.last_usage != BandwidthUsage::Overuse &&
                    owd_term >= thr / 2;
  const auto fresh = fresh_outcomes();
  // After a loss decrease the same losses must not cut again. A new signal needs rtt + jitter (at
  // least 300 ms) to pass and 20 or more fresh outcomes with over 10% lost; with 20 outcomes that
  // means 3 lost. On top of this s_.loss itself must be above 10%.
  bool loss_signal;
  if (!s_.last_loss_decrease_at) {
    loss_signal = true;
  } else {
    const std::uint64_t n = fresh.first + fresh.second;
    loss_signal = dsub(now, *s_.last_loss_decrease_at) >=
                      std::max<std::uint64_t>(s_.rtt_ns + s_.jitter_ns, 300 * kMs) &&
                  n >= 20 && static_cast<double>(fresh.second) > 0.1 * static_cast<double>(n);
  }
  loss_signal = loss_signal && s_.loss > 0.1;
  const bool ecn = s_.ecn_ce != 0;
  const auto sr250 = send_rate_250ms(now);
  // Sees a fade when the 250 ms send rate falls below 80% of the best receive rate of the last 30
  // s: with a 10M peak, below 8M. Without a send rate it reports none.
  auto fade_by_rates = [&] {
    double peak30 = s_.recv_rate_bps;
    const MonoNs lo = dsub(now, 30 * kSec);
    for (std::size_t i = 0; i < s_.recv_rate_history.size(); ++i)
      if (s_.recv_rate_history[i].t >= lo) peak30 = std::max(peak30, s_.recv_rate_history[i].bps);
    return peak30 > 0 && sr250 && *sr250 < 0.8 * peak30;
  };
  const bool link_fade =
      (s_.link_fade_at && dsub(now, *s_.link_fade_at) <= kSec) || fade_by_rates();
  const auto sr1 = send_rate_1s(now);
  // The sender uses less than 80% of the estimate, so measured rates show what was offered rather
  // than what the link can carry.
  const bool app_limited = sr1 && *sr1 < 0.8 * est;
  const bool qot = confirmed > thr;
  const bool loss_high = s_.loss > 0.1;

  // 4. episode bookkeeping
  auto& ep = s_.episode;
  // True when loss must be handled as an ordinary cut and not as a fade. While app-limited only a
  // confirmed queue decides. Otherwise an episode already marked loss_fade is needed, with no such
  // queue and a known send rate below 80% of its cap.
  bool hold_back;
  if (app_limited)
    hold_back = qot;
  else if (!ep)
    hold_back = true;
  else
    hold_back = qot || !ep->loss_fade || !sr1 || *sr1 >= 0.8 * ep->cap_bps;
  const bool loss_fade =
      loss_signal && !ecn && !(ep && ep->phase.kind == PhaseKind::Congestion) && !hold_back;
  bool decrease_signal = edge;
  if (loss_signal) {
    // Once a loss-fade episode has had its decrease, further loss alone no longer cuts; step_probe
    // decides what the loss means, and only an overuse edge still triggers here.
    decrease_signal = (loss_fade && ep) ? (edge || !(ep->decreased && ep->loss_fade)) : true;
  }
  // An estimate becomes last_good only after a full second of normal usage with a small RTT queue
  // and no episode open. That keeps a rate reached during trouble from becoming the target of a
  // bounce.
  if (usage == BandwidthUsage::Normal && rtt_term < thr) {
    if (!ep) {
      if (!s_.good_since)
        s_.good_since = now;
      else if (dsub(now, *s_.good_since) >= kSec)
        s_.last_good_bps = est;
    }
  } else {
    s_.good_since.reset();
  }
  if (!ep && (drain || edge || loss_fade)) {
    LossEpisode e;
    // A new episode within 5 s of a bounce suggests the bounce went too high. Such an episode is
    // not settled, which bars it from bouncing again.
    e.after_bounce = s_.last_rebound_at && dsub(now, *s_.last_rebound_at) < 5 * kSec;
    e.settled = !e.after_bounce &&
                (!s_.response_probe_ended_at || dsub(now, *s_.response_probe_ended_at) >= 5 * kSec);
    e.cap_bps = est;
    // The cap falls back to the rate held before the bounce, unless the link is fading or this
    // loss fade follows a bounce made after path loss.
    if (e.after_bounce && !link_fade && s_.bounce_from_bps > 0 &&
        (!loss_fade || !s_.bounce_after_path_loss))
      e.cap_bps = std::min(s_.bounce_from_bps, est);
    e.bounce_to_bps = s_.last_good_bps > 0 ? s_.last_good_bps : est;
    e.started_at = now;
    e.faded_at_start = link_fade;
    ep = e;
  }
  if (ep) {
    // Stays set for the rest of the episode and already at 2% loss, well below the 10% of the loss
    // signal; it rules out the lossless bounce in step 13.
    if (ecn || s_.loss >= 0.02) ep->lossy = true;
    if (loss_fade) ep->loss_fade = true;
  }
  // An episode that was cut while app-limited and saw no loss may still bounce back. For it a
  // drain triggers another cut only after lasting a second past the later of its start and the
  // last decrease. In all other cases the drain counts at once.
  const bool bounce_candidate = ep && ep->decreased && !ep->lossy && ep->app_limited_decrease;
  bool drain_persisting;
  if (drain && bounce_candidate) {
    MonoNs ref = *s_.drain_since;
    if (s_.last_decrease_at) ref = std::max(ref, *s_.last_decrease_at);
    drain_persisting = dsub(now, ref) >= kSec;
  } else {
    drain_persisting = !bounce_candidate;
  }
  bool probe_step = false;
  if (ep && !s_.epoch_hold) {
    // The probe runs only in a loss-fade episode that has already been cut. If either condition
    // went away during a probe, the phase is set back to Open so that it does not stay stuck in a
    // probing phase.
    if (ep->loss_fade && ep->decreased) {
      probe_step = step_probe(now, est, loss_signal);
    } else if (probing(*ep)) {
      ep->phase.kind = PhaseKind::Open;
      s_.probe_window_since.reset();
    }
  }
  const bool in_probe = ep && probing(*ep);
  // step_probe may have lowered or restored the estimate, so the copy taken earlier is stale.
  est = s_.estimate_bps;

  // 5. send overshoot
  bool send_overshoot = false, rates_known = false, new_anchor = false;
  std::optional<WindowRates> wr;
  {
    const MonoNs anchor = ep ? ep->started_at : now;
    // A stored drain verdict counts only for the episode it was made in, recognised by its start
    // time. For a new anchor it reads as None, which allows one drain check per episode.
    const DrainStored v = s_.drain_anchor == anchor ? s_.drain_verdict : DrainStored::None;
    const MonoNs newest = s_.send_history.empty() ? 0 : s_.send_history.back().sent_at;
    if (!s_.drain_check && v != DrainStored::Pending && long_queue &&
        (!s_.drain_hold_off || newest >= *s_.drain_hold_off) &&
        s_.fwd_queue - s_.owd_noise > 200e6) {
      wr = window_rates();
      if (wr) {
        rates_known = true;
        // Sending more than 5% above what gets delivered, on top of a long queue, means the queue
        // is fed by this sender. That lets a drain trigger a cut without waiting for it to
        // persist.
        send_overshoot = wr->send > 1.05 * wr->delivery;
      }
      new_anchor = v == DrainStored::None;
    }
  }

  // 6., 7. trigger and action
  const bool trigger = ecn || decrease_signal || (drain && (drain_persisting || send_overshoot));
  // The order of the tests sets the priority. Every source of a trigger also appears in the Hold
  // test, so a cut blocked by the cooldown or by epoch_hold holds the rate and does not let it
  // grow. Growth is what remains when no signal is present.
  RateControlState action;
  if (probe_step)
    action = RateControlState::Hold;
  else if (decrease_cooldown && trigger && !s_.epoch_hold)
    action = RateControlState::Decrease;
  else if (usage == BandwidthUsage::Underuse || drain || edge || loss_high || ecn || loss_signal)
    action = RateControlState::Hold;
  else if (in_probe || rtt_term >= thr)
    action = RateControlState::Hold;
  else
    action = RateControlState::Increase;
  // While a drain check begun under app limitation is running, delay alone may not cut again; loss
  // and ECN still may.
  if (action == RateControlState::Decrease && s_.drain_check && s_.drain_check->app_limited &&
      !(loss_high || ecn || loss_signal))
    action = RateControlState::Hold;

  // 8. guard of a decrease
  GuardKind guard = GuardKind::None;
  double guard_value = 0;
  {
    const MonoNs newest = s_.send_history.empty() ? 0 : s_.send_history.back().sent_at;
    // The guard lasts until a packet sent at or after silence_guard_until is in the history. In
    // the first second after sending resumes it holds whatever the queue says; later a guard queue
    // above the queue threshold ends it early.
    bool silence = s_.silence_guard_until && app_limited && newest < *s_.silence_guard_until;
    if (silence) {
      const bool early = s_.resume_sent_after && newest < sadd(*s_.resume_sent_after, kSec);
      if (!early && s_.guard_queue - s_.owd_noise > qthr) silence = false;
    }
    if (silence) {
      guard = GuardKind::Silence;
      guard_value = s_.pre_silence_bps / 2;
      // Half the rate from before the silence is the floor, unless the jitter anchor is at least
      // as high; the higher of the two protects the estimate.
      if (auto ja = jitter_anchor(now, true); ja && *ja >= guard_value) {
        guard = GuardKind::Jitter;
        guard_value = *ja;
      }
    } else if (auto ja = jitter_anchor(now, app_limited)) {
      guard = GuardKind::Jitter;
      guard_value = *ja;
    }
  }

  // 9. absorbed decrease
  if (action == RateControlState::Decrease && !ecn && !loss_signal && !send_overshoot &&
      !loss_high && guard != GuardKind::None && guard_value >= est) {
    // The guard floor is at or above the estimate, so a delay-only cut could not lower it anyway.
    // Holding avoids counting a decrease or restarting the cooldown for nothing.
    action = RateControlState::Hold;
    if (guard == GuardKind::Jitter) {
      s_.jitter_guarded += 1;
      log(LogLevel::Debug, "CC: снижение по задержке поглощено охраной от джиттера",
          {bps("estimate_bps", est), f("jitter_guarded", s_.jitter_guarded)});
    } else {
      s_.silence_guarded += 1;
      log(LogLevel::Debug, "CC: снижение по задержке поглощено охраной после тишины",
          {bps("estimate_bps", est), f("silence_guarded", s_.silence_guarded)});
    }
  }

  if (action == RateControlState::Increase) {
    // 10. increase
    double next = est * (1 + 0.08 * static_cast<double>(dt_ns) / 1e9);
    // Growth is 8% per second in proportion to dt: 100 ms adds 0.8%. In a loss-fade episode it
    // stops at the cap, and the inner max keeps a cap below the estimate from turning growth into
    // a cut.
    if (ep && ep->loss_fade) next = std::min(next, std::max(ep->cap_bps, est));
    s_.estimate_bps = next;
  } else if (action == RateControlState::Decrease) {
    // 11. decrease
    const DecreaseReason reason = ecn           ? DecreaseReason::Ecn
                                  : loss_signal ? DecreaseReason::Loss
                                  : !edge       ? DecreaseReason::OverQueue
                                                : DecreaseReason::Edge;
    const bool delay_only = !ecn && !loss_signal && s_.loss <= 0.1;
    const double recv = s_.recv_rate_bps;
    // Cuts by half the loss share: 20% loss leaves 90% of the estimate, and full loss leaves half.
    const double lossy_cut = (1 - 0.5 * std::min(s_.loss, 1.0)) * est;
    double next;
    // A receive rate at or below the minimum says too little about the link, so the cut is taken
    // from the estimate and not from that rate.
    if (recv <= P.min_bps) {
      next = 0.85 * est;
      if (loss_signal) next = std::min(next, lossy_cut);
    } else {
      double base = 0.85 * recv;
      if (loss_signal) base = std::min(base, lossy_cut);
      // Without a confirmed queue the receive rate itself is the floor. With one, a cut down to
      // half of it is allowed. For 10M received and no loss signal, the result is 10M in the first
      // case and 8.5M in the second.
      next = std::max(base, confirmed_queue(now) > thr ? recv / 2 : recv);
    }
    double peak2 = recv;
    {
      const MonoNs lo = dsub(now, 2 * kSec);
      for (std::size_t i = 0; i < s_.recv_rate_history.size(); ++i)
        if (s_.recv_rate_history[i].t >= lo) peak2 = std::max(peak2, s_.recv_rate_history[i].bps);
    }
    // When app-limited or in a fade, the current receive rate understates the link, so the cut
    // uses the 2 s peak and at least half the cap, but never raises the estimate. With estimate
    // and cap at 4M and a peak of 1M, 0.85M loses to 2M and the estimate drops to 2M.
    const double ref = ep ? ep->cap_bps : est;
    if ((app_limited && !ecn && !loss_signal && (s_.loss <= 0.1 || (edge && !qot))) || loss_fade)
      next = std::min(std::max(0.85 * peak2, 0.5 * ref), est);
    // A delay-only decrease while app-limited (a signal that delay noise can fake) stops at a
    // quarter of the start rate and never lowers an estimate already below it. Any other
    // decrease stops at a tenth of the start rate when it starts above that; an estimate
    // already at or below it falls as the rules above say, down to the clamp's floor: on a
    // link slower than a tenth of the start rate the bound would otherwise hold the estimate
    // above the link for good.
    double lo;
    if (delay_only && app_limited) {
      lo = std::min(0.25 * P.start_bps, est);
    } else {
      lo = 0.1 * P.start_bps;
      if (est <= lo) lo = P.clamp_floor();
    }
    next = std::max(next, lo);
    bool guarded = false;
    // The guard limits cuts made for delay alone; one with loss or ECN behind it goes through in
    // full. Taking the minimum with est keeps the guard from raising the rate.
    if (delay_only && guard != GuardKind::None) {
      const double g = std::min(guard_value, est);
      if (next < g) {
        next = g;
        guarded = true;
      }
    }
    bool drain_probe = false;
    // To empty the queue the rate must go below what is delivered, so it is set to at most 90% of
    // the lowest delivery figure at hand: 5M gives 4.5M. This comes after the guard and may go
    // below it, but not below lo. A negative figure from delivered_rate_500ms is ignored.
    if (send_overshoot && delay_only) {
      double drain_rate = recv;
      if (rates_known) {
        if (const double d = delivered_rate_500ms(); d >= 0) drain_rate = std::min(drain_rate, d);
        if (wr) drain_rate = std::min(drain_rate, wr->delivery);
      }
      next = std::min(std::max(std::min(next, 0.9 * drain_rate), lo), est);
      // Records the state before the cut so that the outcome can be compared with it. Marking the
      // verdict Pending under this anchor stops the next steps from opening a second check for the
      // same episode.
      if (new_anchor) {
        DrainCheck dc;
        dc.start_sent = s_.send_history.empty() ? 0 : s_.send_history.back().sent_at;
        dc.anchor = ep ? ep->started_at : now;
        dc.pre_probe_bps = est;
        dc.capacity_bps = drain_rate;
        dc.send_at_start = sr1.value_or(0);
        dc.started_at = now;
        dc.app_limited = app_limited;
        s_.drain_check = dc;
        s_.drain_owd_window.clear();
        s_.drain_anchor = dc.anchor;
        s_.drain_verdict = DrainStored::Pending;
        drain_probe = true;
      }
    }
    s_.estimate_bps = next;
    s_.decreases += 1;
    if (s_.drain_check && !delay_only) s_.drain_check->lossy = true;
    // A cut limited by a guard does not restart the cooldown, so a real signal right after it can
    // still cut at once.
    if (!guarded) {
      s_.last_decrease_at = now;
    } else if (guard == GuardKind::Jitter) {
      s_.jitter_guarded += 1;
    } else {
      s_.silence_guarded += 1;
    }
    {
      // Old per-second maxima would keep the anchor above the new rate. They survive only a
      // delay-only cut that stays at or above the smaller of anchor and estimate.
      const auto ja = jitter_anchor(now, app_limited);
      if (!(delay_only && ja && next >= std::min(*ja, est))) clear_rate_max(next);
    }
    if (loss_signal) s_.last_loss_decrease_at = now;
    if (reason == DecreaseReason::Edge) {
      if (s_.edge_cut_times.size() >= 64) s_.edge_cut_times.pop_front();
      s_.edge_cut_times.push_back(now);
    }
    if (ep) {
      const bool fade_now = fade_by_rates();
      bool devalued = false;
      // Delay forced a cut soon after a bounce and no fade explains it, so the rate bounced to was
      // too high. Both the bounce target and last_good drop to the new rate, otherwise the next
      // bounce would repeat the mistake.
      if (ep->after_bounce && delay_only && !ep->decreased && !fade_now && !ep->faded_at_start) {
        const double old = ep->bounce_to_bps;
        ep->bounce_to_bps = next;
        s_.last_good_bps = next;
        devalued = true;
        log(LogLevel::Info, "CC: last_good обесценен — перегрузка в пределах 5 с после отскока",
            {bps("old_bps", old), bps("new_bps", next)});
      }
      // A guarded cut that left the estimate where it was does not count as a decrease. An earlier
      // one is remembered unless the target was devalued in this step.
      ep->decreased = !guarded || next < est || (ep->decreased && !devalued);
      if (app_limited) ep->app_limited_decrease = true;
      // A loss cut without an edge takes the fade mark off the episode; a later step that sees a
      // loss fade can set it again.
      if (loss_signal && !edge) ep->loss_fade = false;
    }
    const double n = static_cast<double>(s_.win_acked + s_.win_lost);
    log(LogLevel::Info, "CC: снижение оценки",
        {f("reason", to_string(reason)),
         bps("before_bps", est),
         bps("after_bps", next),
         bps("recv_rate_bps", recv),
         bps("recv_peak_bps", peak2),
         f("app_limited", app_limited),
         f("delay_only", delay_only),
         f("standing_queue_us", us_of(s_.standing_queue)),
         f("rtt_noise_us", us_of(s_.rtt_noise)),
         f("confirmed_queue_us", us_of(confirmed_queue(now))),
         f("confirmed_rtt_term_us", us_of(rtt_term)),
         f("confirmed_owd_term_us", us_of(owd_term)),
         f("owd_noise_us", us_of(s_.owd_noise)),
         f("rtt_us", s_.rtt_ns / 1000),
         f("loss", s_.loss),
         f("loss_window", n > 0 ? static_cast<double>(s_.win_lost) / n : 0.0),
         f("report_acked", s_.report_acked),
         f("report_lost", s_.report_lost),
         f("report_young", s_.report_young),
         f("report_young_counted", s_.report_young_counted),
         f("link_fade", link_fade),
         f("loss_fade", loss_fade),
         bps("send_rate_bps", sr1.value_or(0)),
         f("fresh_acked", fresh.first),
         f("fresh_lost", fresh.second),
         f("loss_window_span_ms", loss_window_span() / kMs),
         f("loss_window_outcomes", s_.win_acked + s_.win_lost),
         f("decreases", s_.decreases),
         f("silence_guard", guarded && guard == GuardKind::Silence),
         f("jitter_guard", guarded && guard == GuardKind::Jitter),
         f("guard_queue_us", us_of(s_.guard_queue)),
         bps("jitter_anchor_bps", max_by_second()),
         f("drain", send_overshoot && delay_only),
         f("drain_probe", drain_probe),
         f("fwd_queue_us", us_of(s_.fwd_queue - s_.owd_noise))});
  }

  // 12.
  s_.action = action;
  s_.last_usage = usage;

  // 13. episode end and bounce
  if (ep && usage != BandwidthUsage::Overuse && rtt_term < thr) {
    const double cur = s_.estimate_bps;
    // Copied because the episode is reset below before its fields are used for the bounce and the
    // log.
    const LossEpisode e = *ep;
    // Remembers the rate it leaves, since a new episode within 5 s uses it as its cap. Callers
    // check first that the target is above the current estimate.
    auto bounce = [&](bool after_path_loss) {
      s_.bounce_from_bps = cur;
      s_.bounce_after_path_loss = after_path_loss;
      s_.estimate_bps = e.bounce_to_bps;
      s_.rebounds += 1;
      s_.last_rebound_at = now;
    };
    const std::uint64_t episode_ms = dsub(now, e.started_at) / kMs;
    // Without loss the episode ends as soon as the queue signals are gone. It bounces only if it
    // was cut while app-limited, lasted at most 1,500 ms, was settled and never saw loss or ECN;
    // such a short delay peak says little about the capacity.
    if (e.phase.kind != PhaseKind::Congestion && !e.loss_fade) {
      ep.reset();
      s_.probe_window_since.reset();
      if (e.decreased && e.app_limited_decrease && e.settled && !e.lossy &&
          dsub(now, e.started_at) <= 1500 * kMs && e.bounce_to_bps > cur) {
        bounce(false);
        log(LogLevel::Info,
            "CC: отскок к последней хорошей оценке после короткого эпизода без потерь",
            {bps("before_bps", cur), bps("after_bps", e.bounce_to_bps),
             bps("last_good_bps", e.bounce_to_bps), f("episode_ms", episode_ms),
             f("app_limited", e.app_limited_decrease), f("rebounds", s_.rebounds)});
      }
    } else if (!probing(e)) {
      const auto fo = fresh_outcomes();
      const std::uint64_t fn = fo.first + fo.second;
      const std::uint64_t wn = s_.win_acked + s_.win_lost;
      // An episode with loss also needs proof that the loss is over: at least 20 fresh outcomes
      // with under 2% lost, so 1 lost in 50 is not enough. The whole window must be clean too,
      // unless the link faded, in which case old losses in the window are accepted.
      const bool fresh_clean =
          fn >= 20 && static_cast<double>(fo.second) < 0.02 * static_cast<double>(fn);
      const bool faded_since = s_.link_fade_at && *s_.link_fade_at >= e.started_at;
      const bool window_clean =
          wn == 0 || static_cast<double>(s_.win_lost) < 0.02 * static_cast<double>(wn);
      if (fresh_clean && (e.faded_at_start || faded_since || window_clean)) {
        ep.reset();
        s_.probe_window_since.reset();
        s_.path_loss_memo.reset();
        // A Congestion verdict closes without a bounce, because the lower rate was the right one.
        if (e.phase.kind != PhaseKind::Congestion) {
          const bool recent_loss_cut =
              s_.last_loss_decrease_at && dsub(now, *s_.last_loss_decrease_at) <= kSec;
          // Bounces when the losses were found to belong to the path, or when a fade explains a
          // loss cut made within the last second. Otherwise the rate has to grow back step by
          // step.
          if (e.decreased && e.settled && e.bounce_to_bps > cur &&
              (e.phase.kind == PhaseKind::PathLoss ||
               (recent_loss_cut && (e.faded_at_start || faded_since)))) {
            bounce(e.phase.kind == PhaseKind::PathLoss);
            const std::uint64_t since_ms = s_.last_loss_decrease_at
                                               ? dsub(now, *s_.last_loss_decrease_at) / kMs
                                               : std::numeric_limits<std::uint64_t>::max() / kMs;
            log(LogLevel::Info,
                "CC: отскок к последней хорошей оценке после замирания линка с потерями",
                {bps("before_bps", cur), bps("after_bps", e.bounce_to_bps),
                 bps("last_good_bps", e.bounce_to_bps), f("episode_ms", episode_ms),
                 f("since_loss_decrease_ms", since_ms),
                 f("loss_window_span_ms", loss_window_span() / kMs), f("loss", s_.loss),
                 f("rebounds", s_.rebounds)});
          }
        }
      }
    }
  }

  // 14. clamp
  const double floor = P.clamp_floor();
  const double v = s_.estimate_bps;
  // NaN would pass through min and max unpredictably, so it becomes the floor. The upper bound is
  // applied last and wins if the two ever cross.
  s_.estimate_bps =
      std::isnan(v) ? floor : std::min(std::max(v, floor), static_cast<double>(P.max_bps));
}

// ---- rate probe ----

void GccEstimator::enter_path_loss(MonoNs now, double L, std::uint64_t N, double loss_before,
                                   std::uint64_t outcomes_before, const EpisodePhase& from) {
  // Puts the episode into PathLoss and sets the loss level that later readings must exceed to
  // reopen the question. After a recheck, the loss that caused it is remembered for 30 s. If that
  // is above L, it becomes the baseline: a memo of 0.20 beats a new 0.12, so the same level does
  // not start probe after probe. An expired memo is dropped. An episode must be open.
  if (from.recheck)
    s_.path_loss_memo =
        GccState::PathLossMemo{from.recheck_loss, from.recheck_outcomes, sadd(now, 30 * kSec)};
  double pl = L;
  std::uint64_t po = N;
  if (s_.path_loss_memo) {
    if (now < s_.path_loss_memo->until) {
      if (s_.path_loss_memo->loss > L) {
        pl = s_.path_loss_memo->loss;
        po = s_.path_loss_memo->outcomes;
      }
    } else {
      s_.path_loss_memo.reset();
    }
  }
  EpisodePhase ph;
  ph.kind = PhaseKind::PathLoss;
  ph.decided_at = now;
  ph.path_loss = pl;
  ph.path_outcomes = po;
  ph.loss_before = loss_before;
  ph.outcomes_before = outcomes_before;
  s_.episode->phase = ph;
}

// Ends a probe disturbed by a real decrease. Clearing loss_fade also keeps step_probe from running
// again until a new loss fade marks the episode.
void GccEstimator::abort_probe(std::uint64_t generation) {
  auto& ep = *s_.episode;
  ep.phase.kind = PhaseKind::Open;
  ep.loss_fade = false;
  s_.probe_window_since.reset();
  log(LogLevel::Info, "CC: проба темпа прервана — снижение в фазе пробы",
      {bps("estimate_bps", s_.estimate_bps), f("decreases_in_probe", s_.decreases - generation)});
}

// Tests whether losses depend on the send rate. From Open or PathLoss it lowers the estimate
// (ProbeLow), restores it if the loss fell (ProbeReturn), and ends in Congestion if the loss came
// back, else in PathLoss. Returns true when a probe phase begins or finishes normally, which makes
// decide_rate hold for this step; false leaves the usual rules in force. Needs an open episode. ph
// refers to the episode's own phase, so assigning to it moves the state machine.
bool GccEstimator::step_probe(MonoNs now, double est, bool loss_signal) {
  auto& ep = *s_.episode;
  EpisodePhase& ph = ep.phase;
  const std::uint64_t pn = s_.probe_acked + s_.probe_lost;
  const double probe_loss = pn ? static_cast<double>(s_.probe_lost) / static_cast<double>(pn) : 0.0;

  switch (ph.kind) {
    case PhaseKind::Open:
    case PhaseKind::PathLoss: {
      EpisodePhase carried;  // recheck values handed to the next phase
      bool may_start = true;
      if (ph.kind == PhaseKind::PathLoss) {
        bool complete = false;
        if (loss_rose(s_.win_acked, s_.win_lost, ph.path_loss, ph.path_outcomes)) {
          if (!ph.rise_seen) {
            ph.rise_seen = true;
            ph.rise_since = now;
          }
          // After a path-loss verdict a new probe normally waits 10 s. A rise in loss that lasts
          // 500 ms opens it sooner, and its numbers travel along as the recheck values. A single
          // reading without the rise restarts the 500 ms.
          if (dsub(now, ph.rise_since) >= 500 * kMs) {
            complete = true;
            const std::uint64_t wn = s_.win_acked + s_.win_lost;
            carried.recheck = true;
            carried.recheck_loss =
                wn ? static_cast<double>(s_.win_lost) / static_cast<double>(wn) : 0.0;
            carried.recheck_outcomes = wn;
          }
        } else {
          ph.rise_seen = false;
        }
        may_start = complete || dsub(now, ph.decided_at) >= 10 * kSec;
      }
      // The last decrease must be at least a second old, so the send rate and fresh losses read
      // below describe a settled rate.
      if (!may_start || !s_.last_decrease_at || dsub(now, *s_.last_decrease_at) < kSec ||
          !loss_signal)
        return false;
      const double floor =
          std::max(0.1 * s_.params.start_bps, static_cast<double>(s_.params.min_bps));
      const double send = send_rate_1s(now).value_or(0);
      const auto [fa, fl] = fresh_outcomes();
      const double loss_before =
          static_cast<double>(fl) / static_cast<double>(std::max<std::uint64_t>(fa + fl, 1));
      const std::uint64_t outcomes_before = fa + fl;
      // Aims at 125% of what is getting through, at most half the estimate, and not below the
      // floor. With an estimate of 10M, 4M sent and 20% loss, 1.25 * 4M * 0.8 gives 4M.
      const double level = std::max(std::min(1.25 * send * (1 - loss_before), 0.5 * est), floor);
      // Since the level is otherwise at most half the estimate, only the floor can bring it here.
      // So small a drop would show no clear change in loss, so the losses are put down to the path
      // without a test.
      if (level > 0.8 * est) {
        enter_path_loss(now, loss_before, outcomes_before, loss_before, outcomes_before, carried);
        log(LogLevel::Info,
            "CC: проба темпа невозможна (оценка у отправки или у пола) — потери считаются путевыми",
            {bps("estimate_bps", est), bps("level_bps", level), bps("send_rate_bps", send)});
        return false;
      }
      s_.estimate_bps = level;
      clear_rate_max(level);
      s_.probe_window_since = now;
      // Counting starts anew so that the loss measured covers the probe window and not the time
      // before it.
      s_.probe_acked = s_.probe_lost = 0;
      EpisodePhase low;
      low.kind = PhaseKind::ProbeLow;
      low.recheck = carried.recheck;
      low.recheck_loss = carried.recheck_loss;
      low.recheck_outcomes = carried.recheck_outcomes;
      low.started_at = now;
      low.before_bps = est;
      low.level_bps = level;
      low.loss_before = loss_before;
      low.send_before_bps = send;
      low.outcomes_before = outcomes_before;
      // Serves as a stamp: if the counter differs on a later step, a real decrease happened during
      // the probe and its figures no longer compare.
      low.generation = s_.decreases;
      ph = low;
      log(LogLevel::Info, "CC: проба темпа — оценка временно снижена",
          {bps("before_bps", est), bps("level_bps", level), bps("send_rate_bps", send),
           f("loss_before", loss_before)});
      return true;
    }
    case PhaseKind::ProbeLow: {
      if (s_.decreases != ph.generation) {
        // The cut was made from the lowered level, so it is scaled back to the original rate:
        // before 10M, level 4M, cut to 3.2M gives 8M. The cap keeps the result from exceeding the
        // rate before the probe.
        if (ph.level_bps > 0)
          s_.estimate_bps = std::min(est * ph.before_bps / ph.level_bps, ph.before_bps);
        abort_probe(ph.generation);
        return false;
      }
      if (pn < 20 || dsub(now, ph.started_at) < kSec) return false;
      const double loss_low = probe_loss;
      const std::uint64_t outcomes_low = pn;
      const double send_now = send_rate_1s(now).value_or(0);
      // The loss to expect if the link still delivers the same absolute rate as before. With 10M
      // sent and 30% lost, 7M got through; sending 8M would then lose 1 - 7/8 = 12.5%, and 7M or
      // less nothing.
      const double expected =
          send_now > 0 ? std::max(1 - (1 - ph.loss_before) * ph.send_before_bps / send_now, 0.0)
                       : 0.0;
      const double z = loss_z_score(ph.loss_before, ph.outcomes_before, loss_low, outcomes_low);
      // The old rate returns whatever the verdict; the probe itself is not a decrease.
      s_.estimate_bps = ph.before_bps;
      // Loss followed the rate if sending really dropped by over 10% or loss more than halved, the
      // change scores at least 2.5, and the loss has more than halved or lies nearer the expected
      // value. From 0.30 with 0.125 expected, a reading of 0.18 is 0.12 away from the old loss and
      // 0.055 from the expected one, so it followed.
      const bool followed =
          (send_now < 0.9 * ph.send_before_bps || loss_low < 0.5 * ph.loss_before) && z >= 2.5 &&
          (loss_low < 0.5 * ph.loss_before ||
           std::fabs(loss_low - ph.loss_before) > std::fabs(loss_low - expected));
      const double loss_before = ph.loss_before;
      std::string_view verdict;
      if (followed) {
        // A lower loss could be a coincidence, so a fresh count at the restored rate checks that
        // the loss returns with it.
        s_.probe_window_since = now;
        s_.probe_acked = s_.probe_lost = 0;
        EpisodePhase ret = ph;
        ret.kind = PhaseKind::ProbeReturn;
        ret.started_at = now;
        ret.loss_low = loss_low;
        ret.send_low_bps = send_now;
        ret.outcomes_low = outcomes_low;
        ph = ret;
        verdict = "проверка возвратом";
      } else {
        s_.probe_window_since.reset();
        // Copied because enter_path_loss overwrites the phase that ph refers to.
        const EpisodePhase from = ph;
        enter_path_loss(now, from.loss_before, from.outcomes_before, from.loss_before,
                        from.outcomes_before, from);
        verdict = "путевые";
      }
      log(LogLevel::Info, "CC: проба темпа — фаза «низ» окончена",
          {bps("estimate_bps", s_.estimate_bps), f("loss_before", loss_before),
           f("loss_low", loss_low), f("outcomes", outcomes_low), f("verdict", verdict)});
      return true;
    }
    case PhaseKind::ProbeReturn: {
      // Here the estimate was already back at its full rate, so the decrease stands and needs no
      // scaling.
      if (s_.decreases != ph.generation) {
        abort_probe(ph.generation);
        return false;
      }
      if (pn < 20 || dsub(now, ph.started_at) < 300 * kMs) return false;
      s_.probe_window_since.reset();
      const double loss_back = probe_loss;
      const std::uint64_t outcomes_back = pn;
      // Uses the 250 ms rate because this phase can end after 300 ms, when a one-second rate would
      // still include sending at the low level.
      const double send_now = send_rate_250ms(now).value_or(0);
      const double expected =
          send_now > 0 ? std::max(1 - (1 - ph.loss_low) * ph.send_low_bps / send_now, 0.0) : 0.0;
      // Loss must be back above 10% and fit the higher rate: at least double the low-phase loss,
      // nearer to the loss before the probe, or, if sending rose enough, nearer to what a link of
      // fixed capacity would lose. The score below must then confirm that the difference is more
      // than chance.
      const bool congestion_like =
          loss_back > 0.1 &&
          (ph.loss_low <= 0.5 * loss_back ||
           std::fabs(loss_back - ph.loss_low) > std::fabs(loss_back - ph.loss_before) ||
           (ph.send_low_bps < 0.9 * send_now &&
            std::fabs(loss_back - ph.loss_low) > std::fabs(loss_back - expected)));
      const EpisodePhase from = ph;
      std::string_view verdict;
      if (congestion_like &&
          loss_z_score(loss_back, outcomes_back, from.loss_low, from.outcomes_low) >= 2.5) {
        EpisodePhase c;
        c.kind = PhaseKind::Congestion;
        ph = c;
        // With the mark gone the probe does not run again in this phase, and decide_rate goes back
        // to ordinary loss cuts.
        ep.loss_fade = false;
        // The tested level becomes the new rate. The verdict counts as exactly one loss decrease,
        // and both timestamps are set so that the cooldowns start here and the same losses do not
        // cut again at once.
        s_.estimate_bps = std::min(from.level_bps, s_.estimate_bps);
        clear_rate_max(s_.estimate_bps);
        s_.decreases = from.generation + 1;
        s_.last_decrease_at = now;
        s_.last_loss_decrease_at = now;
        s_.path_loss_memo.reset();
        verdict = "перегрузочные";
      } else {
        // The larger of the two losses becomes the baseline, paired with the outcome count it was
        // measured from, so that a later comparison weighs it correctly.
        const bool back_larger = loss_back > from.loss_before;
        enter_path_loss(now, back_larger ? loss_back : from.loss_before,
                        back_larger ? outcomes_back : from.outcomes_before, from.loss_before,
                        from.outcomes_before, from);
        verdict = "путевые";
      }
      log(LogLevel::Info, "CC: проба темпа — вердикт",
          {bps("before_bps", est), bps("after_bps", s_.estimate_bps), f("loss_low", from.loss_low),
           f("loss_back", loss_back), f("outcomes", outcomes_back), f("verdict", verdict),
           f("decreases", s_.decreases)});
      return true;
    }
    case PhaseKind::Congestion:
      return false;
  }
  return false;
}

}  // namespace zv::transport::cc
