// Noise levels learned while the link is lightly used, and the delay-response probe that
// tells a standing queue from delay noise by halving the rate for about one RTT.

#include <algorithm>
#include <cmath>

#include "util.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::transport::cc {

using namespace detail;

namespace {

// Reorders v in place, so callers refill or discard the vector afterwards. It needs i < v.size(),
// which idx ensures for a non-empty vector.
std::uint32_t nth_of(std::vector<std::uint32_t>& v, std::size_t i) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Truncates q * n and clamps it to the last index: q = 0.9 with n = 8 gives 7.2, so index 7, the
// largest value. n must not be 0, because n - 1 would wrap.
std::size_t idx(double q, std::size_t n) {
  return std::min(static_cast<std::size_t>(q * static_cast<double>(n)), n - 1);
}

// Nanosecond queues become microseconds, and the trend's magnitude becomes thousandths of a
// millisecond. Note that rtt_us holds the standing queue, not a whole RTT; negative values are
// stored as 0.
NoiseSample sample_now(const GccState& s, MonoNs t, bool loaded) {
  NoiseSample x;
  x.t = t;
  x.rtt_us = clamp_u32(s.standing_queue / 1000);
  x.queue_us = clamp_u32(s.queue / 1000);
  x.trend_milli = clamp_u32(std::fabs(s.trend.trend_ms) * 1000);
  x.loaded = loaded;
  return x;
}

}  // namespace

// Sampling, learning and starting a probe need noise_step; trimming load samples, refuting a
// verdict and ending a running probe happen on every call. Refutation runs before the probe is
// judged, so a verdict reached in this call is first tested against loss in a later one.
void GccEstimator::noise_and_probe(MonoNs T, bool noise_step) {
  std::vector<std::uint32_t> scratch;
  auto recompute = [&] {
    const std::size_t n = s_.noise_samples.size();
    // Below 100 samples the earlier levels stay as they are, so code that removes samples has to
    // clear them itself.
    if (n < 100) return;
    s_.noise_learned = true;
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = s_.noise_samples[i].rtt_us;
    // The 90th percentile goes back to nanoseconds and is capped at 50 ms: 4000 µs becomes 4e6.
    s_.rtt_noise = std::min(static_cast<double>(nth_of(scratch, idx(0.9, n))) * 1000, 50e6);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = s_.noise_samples[i].queue_us;
    s_.owd_noise = std::min(static_cast<double>(nth_of(scratch, idx(0.9, n))) * 1000, 50e6);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = s_.noise_samples[i].trend_milli;
    s_.trend_noise_ms = std::min(static_cast<double>(nth_of(scratch, idx(0.99, n))) / 1000, 50.0);
  };

  if (noise_step) {
    // 1. expiry
    if (s_.noise_expires_at && T >= *s_.noise_expires_at) {
      s_.noise_expires_at.reset();
      // Learned levels outlive the expiry; only levels that did not come from samples are zeroed.
      if (!s_.noise_learned) s_.rtt_noise = s_.owd_noise = s_.trend_noise_ms = 0;
    }
    // 2. sample
    bool skip = s_.usage == BandwidthUsage::Overuse || s_.ecn_ce != 0 || s_.loss >= 0.02;
    // Once levels are learned, a lossy episode or the first 2 s of one adds no samples. Before
    // that, an episode alone does not block learning.
    if (!skip && s_.episode && s_.noise_learned &&
        (s_.episode->lossy || dsub(T, s_.episode->started_at) < 2 * kSec))
      skip = true;
    if (!skip) {
      const auto sr = send_rate_1s(T);
      // While a noise verdict holds, samples are taken under load too. They are marked loaded,
      // also when the send rate is unknown, so that a refutation can remove them; otherwise
      // sampling requires sending below half the estimate.
      if (s_.noise_verdict_until && T < *s_.noise_verdict_until) {
        s_.noise_samples.push_back(sample_now(s_, T, !sr || *sr >= s_.estimate_bps / 2));
      } else if (sr && *sr < s_.estimate_bps / 2) {
        s_.noise_samples.push_back(sample_now(s_, T, false));
      }
    }
    // 3. trim
    const MonoNs lo = dsub(T, 30 * kSec);
    while (!s_.noise_samples.empty() &&
           (s_.noise_samples.size() > 16384 || s_.noise_samples.front().t < lo))
      s_.noise_samples.pop_front();
    // 4., 5. recompute and log
    if (!s_.noise_computed_at || dsub(T, *s_.noise_computed_at) >= 250 * kMs) {
      s_.noise_computed_at = T;
      recompute();
      const bool first = !s_.noise_logged && s_.rtt_noise > 0;
      const bool moved = s_.noise_logged &&
                         std::fabs(s_.rtt_noise - s_.noise_logged->rtt_noise) >= 5e6 &&
                         dsub(T, s_.noise_logged->t) >= 5 * kSec;
      if (first || moved) {
        log(LogLevel::Info, "CC: шумовой уровень RTT",
            {f("rtt_noise_us", us_of(s_.rtt_noise)),
             f("standing_queue_us", us_of(s_.standing_queue)),
             f("samples", static_cast<std::uint64_t>(s_.noise_samples.size()))});
        s_.noise_logged = GccState::NoiseLogged{T, s_.rtt_noise};
      }
    }
    // 6. load sample
    s_.load_samples.push_back(sample_now(s_, T, true));
  }

  // 7. load trim
  {
    // The window has to cover both readers: the 2 s mean taken when a probe starts and the 400 ms
    // observed before its verdict.
    const MonoNs lo = dsub(T, 3450 * kMs);
    while (!s_.load_samples.empty() &&
           (s_.load_samples.size() > 1024 || s_.load_samples.front().t < lo))
      s_.load_samples.pop_front();
  }

  // 8. refutation
  if (s_.noise_refute_until && T < *s_.noise_refute_until && (s_.ecn_ce != 0 || s_.loss >= 0.02)) {
    s_.noise_verdict_until.reset();
    s_.noise_refute_until.reset();
    // Three is the limit checked before a start, so a refuted probe verdict rules out further
    // probes while the count stands.
    if (s_.noise_from_probe) s_.probes = 3;
    s_.noise_samples.retain([](const NoiseSample& x) { return !x.loaded; });
    // Forces a recompute from the remaining samples at the next noise step instead of waiting out
    // the 250 ms.
    s_.noise_computed_at.reset();
    if (s_.noise_samples.size() < 100) {
      s_.noise_learned = false;
      s_.rtt_noise = s_.owd_noise = s_.trend_noise_ms = 0;
    }
    log(LogLevel::Info,
        "CC: проба отклика задержки — вердикт «шум» опровергнут потерями, выборки пробы и учёбы "
        "под нагрузкой убраны",
        {bps("estimate_bps", s_.estimate_bps), f("loss", s_.loss), f("ecn_ce", s_.ecn_ce)});
  }

  // 9., 10. running probe
  if (s_.response_probe) {
    // A copy, since the state is reset below before the saved rate and the time bounds are read.
    const auto probe = *s_.response_probe;
    const bool overuse_loss = s_.usage == BandwidthUsage::Overuse && s_.loss >= 0.02;
    // CE marks or loss above 10% end the probe at once without a verdict. Loss from 2% up ends it
    // early only together with overuse, so 5% loss without overuse lets it run on.
    if (s_.ecn_ce != 0 || s_.loss > 0.1) {
      s_.response_probe.reset();
      s_.response_probe_ended_at = T;
      s_.estimate_bps = probe.saved_bps;
      log(LogLevel::Info, "CC: проба отклика задержки прервана потерями или CE",
          {f("loss", s_.loss), f("ecn_ce", s_.ecn_ce)});
    } else if (T < probe.observe_end && !overuse_loss) {
      // the probe goes on
    } else {
      s_.response_probe.reset();
      s_.response_probe_ended_at = T;
      s_.estimate_bps = probe.saved_bps;
      if (overuse_loss) {
        log(LogLevel::Info, "CC: проба отклика задержки прервана потерями или CE",
            {f("loss", s_.loss), f("ecn_ce", s_.ecn_ce)});
      } else {
        std::vector<std::uint32_t> all, late;
        for (std::size_t i = 0; i < s_.load_samples.size(); ++i) {
          const auto& x = s_.load_samples[i];
          if (x.t < probe.probe_end || x.t > probe.observe_end) continue;
          all.push_back(x.queue_us);
          // Late samples start about 133 ms into the 400 ms observation, leaving out its first
          // third.
          if (x.t >= sadd(probe.probe_end, 133'333'333)) late.push_back(x.queue_us);
        }
        const std::size_t m = all.size();
        const double p90 = m ? static_cast<double>(nth_of(all, idx(0.9, m))) : 0.0;
        const double late_med =
            late.empty() ? 0.0 : static_cast<double>(nth_of(late, idx(0.5, late.size())));
        const double mean = probe.load_queue_mean;
        // Delay that stays up despite the halved rate counts as noise. With a load mean of 20000
        // µs, a p90 from 17000 to 50000 can be noise, below 12000 is a clear queue, and between
        // 12000 and 17000 is neither. Noise also needs a p90 of at least half the delay threshold
        // and a late median of at most 50 ms.
        const bool noise =
            m >= 8 && 0.85 * mean <= p90 && p90 <= 2.5 * mean &&
            p90 * 1000 >= static_cast<double>(ns_of(s_.params.delay_threshold)) / 2 &&
            late_med / 1000 <= 50;
        const bool clear_queue = m >= 8 && p90 < 0.6 * mean;
        if (clear_queue) {
          s_.clear_queue_verdicts += 1;
          // A second clear queue uses up the remaining probes.
          if (s_.clear_queue_verdicts >= 2) s_.probes = 3;
        }
        if (noise) {
          for (std::size_t i = 0; i < s_.load_samples.size(); ++i) {
            const auto& x = s_.load_samples[i];
            // The observed samples keep their loaded mark, so step 8 can take them out again.
            if (x.t >= probe.probe_end && x.t <= probe.observe_end) s_.noise_samples.push_back(x);
          }
          s_.noise_verdict_until = sadd(T, 10 * kSec);
          s_.noise_refute_until = sadd(T, 40 * kSec);
          s_.noise_from_probe = true;
        }
        log(LogLevel::Info, "CC: проба отклика задержки — вердикт",
            {f("verdict", m < 8   ? "нет"
                          : noise ? "шум"
                                  : "очередь"),
             f("clear_queue", clear_queue), f("samples", static_cast<std::uint64_t>(m)),
             f("queue_p90_us", p90), f("load_queue_mean_us", mean),
             bps("estimate_bps", s_.estimate_bps), f("probes", s_.probes)});
      }
    }
    return;  // a probe that ends here is not followed by a new one in the same report
  }

  // 11. start
  while (!s_.edge_cut_times.empty() && dsub(T, s_.edge_cut_times.front()) >= 10 * kSec)
    s_.edge_cut_times.pop_front();
  // Probing serves only to learn the noise, so it stops once levels are learned or three probes
  // are counted.
  if (!noise_step || !s_.noise_probe || !s_.response_probe_armed || s_.noise_learned ||
      s_.probes >= 3)
    return;
  if (s_.last_response_probe_at && dsub(T, *s_.last_response_probe_at) < 10 * kSec) return;
  if (s_.edge_cut_times.size() < 2 || s_.ecn_ce != 0 || s_.loss >= 0.02 || s_.feedback_lost ||
      s_.drain_check)
    return;
  if (s_.episode && s_.episode->phase.kind != PhaseKind::Open &&
      s_.episode->phase.kind != PhaseKind::PathLoss &&
      s_.episode->phase.kind != PhaseKind::Congestion)
    return;
  // The halved rate must not fall below min_bps, and the guard queue may exceed the delay noise by
  // at most 5 ms.
  if (s_.estimate_bps / 2 < s_.params.min_bps || s_.guard_queue - s_.owd_noise > 5e6) return;
  const auto sr = send_rate_1s(T);
  // If sending were already below half the estimate, halving the estimate would not reduce the
  // load, and the delay response would show nothing.
  if (!sr || *sr < s_.estimate_bps / 2) return;
  const MonoNs lo = dsub(T, 2 * kSec);
  double sum = 0;
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < s_.load_samples.size(); ++i) {
    if (s_.load_samples[i].t < lo) continue;
    sum += s_.load_samples[i].queue_us;
    ++cnt;
  }
  // Also keeps the division below from dividing by zero.
  if (cnt < 30) return;
  GccState::ResponseProbe p;
  p.load_queue_mean = sum / static_cast<double>(cnt);
  p.saved_bps = s_.estimate_bps;
  // With an RTT of 40 ms, probe_end is T + 90 ms and observe_end is T + 490 ms, matching the
  // logged duration.
  p.probe_end = sadd(T, sadd(s_.rtt_ns, 50 * kMs));
  p.observe_end = sadd(p.probe_end, 400 * kMs);
  s_.response_probe = p;
  s_.probes += 1;
  s_.last_response_probe_at = T;
  if (s_.episode) s_.episode->settled = false;
  log(LogLevel::Info, "CC: проба отклика задержки — начало",
      {bps("estimate_bps", s_.estimate_bps), bps("probe_bps", s_.estimate_bps / 2),
       f("edge_cuts", static_cast<std::uint64_t>(s_.edge_cut_times.size())),
       f("load_queue_mean_us", p.load_queue_mean), f("guard_queue_us", us_of(s_.guard_queue)),
       f("duration_ms", (s_.rtt_ns + 450 * kMs) / kMs), f("probes", s_.probes)});
  // Halved last, after saved_bps and the log have taken the full rate; the end of the probe puts
  // saved_bps back.
  s_.estimate_bps /= 2;
}

}  // namespace zv::transport::cc
