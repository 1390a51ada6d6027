// Turning the recorded deliveries and delays into utilisation, queue percentiles, loss,
// settling times and Jain's fairness.

#include "zv/ccsim/measure.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zv::ccsim {

namespace {

// Collects raw counts while a scenario runs and turns them into figures afterwards. LinkMeasure
// and FlowMeasure are sized by init, then fed by the simulation with queue waits and deliveries
// sorted into bins of kBin. FlowMeasure::result and direction_result read them once the run is
// over. Totals and percentiles leave out the warm-up, while the bins cover the whole run, because
// settling after early changes is judged from them. The two spare bins take a partial last bin and
// rounding at the end.
std::size_t bins_for(const Scenario& sc) {
  return static_cast<std::size_t>(sc.duration / kBin) + 2;
}

// Takes the vector by value because nth_element reorders it. The rank is q times the size, cut to
// an integer and capped at the last element: 5 values at 0.5 give index 2, 10 values at 0.95 give
// 9.5, capped to index 9.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(
      std::min(q * static_cast<double>(v.size()), static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Compares before subtracting, so a warm-up as long as the run gives 0, which callers take as
// nothing measured. 25 s with 15 s of warm-up gives 10.
double measured_seconds(const Scenario& sc) {
  return sc.duration > sc.warm_up ? static_cast<double>(sc.duration - sc.warm_up) / 1e9 : 0;
}

// Fixed flows count as media here: they share the paced sender and the viewer's reports with the
// controlled ones.
bool is_media(FlowKind k) {
  return k == FlowKind::Media || k == FlowKind::Fixed;
}

// Unlike the table's helper this drops trailing zeros, so labels read "4 -> 2 Mbit/s".
std::string mbit(std::uint64_t bps) {
  return fmt::format("{:g}", static_cast<double>(bps) / 1e6);
}

/// Active for the whole of [from, to), with a second of margin after a start or a pause so
/// that deliveries still under way do not count against the flow.
bool active_throughout(const FlowSpec& f, MonoNs from, MonoNs to) {
  // A flow that starts at 10 s is first counted in the second that begins at 11 s.
  if (f.start + kSec > from) return false;
  // A stop of zero means that the flow has no stop time.
  if (f.stop && f.stop < to) return false;
  for (const auto& p : f.pauses)
    if (p.from < to && p.until + kSec > from) return false;
  return true;
}

}  // namespace

// Intervals are half open: a flow is active at its start and at the end of a pause, but not at its
// stop or at the start of a pause.
bool flow_active(const FlowSpec& f, MonoNs t) {
  if (t < f.start || (f.stop && t >= f.stop)) return false;
  for (const auto& p : f.pauses)
    if (t >= p.from && t < p.until) return false;
  return true;
}

void LinkMeasure::init(const Scenario& sc) {
  bin_qmax_ms.assign(bins_for(sc), 0);
  warm_up = sc.warm_up;
}

// The wait is booked in the bin where the packet joined the queue, not where it left. A bin that
// no media packet joined stays at 0, which reads as an empty queue.
void LinkMeasure::media_wait(MonoNs joined, MonoNs wait, bool measured) {
  const double ms = static_cast<double>(wait) / 1e6;
  const auto b = static_cast<std::size_t>(joined / kBin);
  if (b < bin_qmax_ms.size()) bin_qmax_ms[b] = std::max(bin_qmax_ms[b], ms);
  if (measured) waits_ms.push_back(ms);
}

void LinkMeasure::delivered(MonoNs t, std::uint32_t bytes) {
  // Decided by arrival time, whereas the sent and lost counts go by the time a packet entered its
  // link.
  if (t >= warm_up) data_bytes += bytes;
}

void FlowMeasure::init(const Scenario& sc) {
  bin_bytes.assign(bins_for(sc), 0);
  target_per_s.assign(static_cast<std::size_t>(sc.duration / kSec) + 1, 0);
  warm_up = sc.warm_up;
}

void FlowMeasure::delivered(MonoNs t, std::uint32_t bytes) {
  const auto b = static_cast<std::size_t>(t / kBin);
  if (b < bin_bytes.size()) bin_bytes[b] += bytes;
  if (t >= warm_up) delivered_bytes += bytes;
}

FlowResult FlowMeasure::result(const Scenario& sc, const FlowSpec& flow) const {
  FlowResult r;
  r.label = flow.label;
  r.kind = flow.kind;
  r.reverse = flow.reverse;
  const double secs = measured_seconds(sc);
  if (secs > 0) {
    r.goodput_bps = static_cast<double>(delivered_bytes) * 8 / secs;
    r.send_bps = static_cast<double>(sent_bytes) * 8 / secs;
  }
  r.loss = sent_packets ? static_cast<double>(lost_packets) / static_cast<double>(sent_packets) : 0;
  // A maximum of zero is taken as no target recorded, and the minimum is then reported as 0 too.
  r.min_target_bps = max_target ? min_target : 0;
  r.max_target_bps = max_target;
  r.estimate_in_bounds = in_bounds;
  r.reports = reports;
  r.reports_lost = reports_lost;
  r.reordered = reordered;
  const std::size_t per_s = kSec / kBin;
  // Whole seconds only; a partial last second would show too low a rate. Since the bins span
  // exactly one second, bytes times 8 is already bits per second.
  for (std::size_t s = 0; (s + 1) * kSec <= sc.duration; ++s) {
    double bytes = 0;
    for (std::size_t b = s * per_s; b < (s + 1) * per_s; ++b)
      bytes += static_cast<double>(bin_bytes[b]);
    r.goodput_per_s.push_back(bytes * 8);
    r.target_per_s.push_back(target_per_s[s]);
  }
  return r;
}

// Builds the figures of one direction from its link and flows. Without a media flow it returns at
// once with an otherwise untouched result. The settling part at the end needs the bins of the
// whole run, and each change is judged up to the next one.
DirectionResult direction_result(const Scenario& sc, bool reverse, const LinkMeasure& link,
                                 const std::vector<FlowMeasure>& flows) {
  DirectionResult d;
  const LinkSpec& setup = reverse ? sc.reverse : sc.forward;
  std::vector<std::size_t> media;
  bool others = false;
  for (std::size_t i = 0; i < sc.flows.size(); ++i) {
    if (sc.flows[i].reverse != reverse) continue;
    if (is_media(sc.flows[i].kind))
      media.push_back(i);
    else
      others = true;
  }
  if (media.empty()) return d;
  d.present = true;

  const double secs = measured_seconds(sc);
  // Integrates the capacity in 1 ms samples: at 4 Mbit/s each adds 4000 bits. A link without a
  // limit leaves 0, and utilisation is then 0 instead of a division by zero.
  double cap_bits = 0;
  if (setup.limited())
    for (MonoNs t = sc.warm_up; t < sc.duration; t += kMs)
      cap_bits += static_cast<double>(setup.capacity_at(t)) / 1000.0;
  // The link counts TCP data as well, so this is the use by all flows, while the loss below covers
  // media only.
  d.utilisation = cap_bits > 0 ? static_cast<double>(link.data_bytes) * 8 / cap_bits : 0;

  std::uint64_t sent = 0, lost = 0;
  for (std::size_t i = 0; i < sc.flows.size(); ++i) {
    if (sc.flows[i].reverse != reverse || secs <= 0) continue;
    const double bps = static_cast<double>(flows[i].delivered_bytes) * 8 / secs;
    if (is_media(sc.flows[i].kind)) {
      d.media_bps += bps;
      sent += flows[i].sent_packets;
      lost += flows[i].lost_packets;
    } else {
      d.other_bps += bps;
    }
  }
  d.loss = sent ? static_cast<double>(lost) / static_cast<double>(sent) : 0;

  const std::size_t per_s = kSec / kBin;
  for (std::size_t s = 0; (s + 1) * kSec <= sc.duration; ++s) {
    double q = 0;
    for (std::size_t b = s * per_s; b < (s + 1) * per_s; ++b) q = std::max(q, link.bin_qmax_ms[b]);
    d.qmax_per_s.push_back(q);
  }

  const auto& w = link.waits_ms;
  if (!w.empty()) {
    double sum = 0;
    for (double x : w) sum += x;
    // The mean is taken over packets, not over time, so busy periods weigh more.
    d.queue_mean_ms = sum / static_cast<double>(w.size());
    d.queue_p50_ms = percentile(w, 0.5);
    d.queue_p95_ms = percentile(w, 0.95);
    d.queue_max_ms = *std::max_element(w.begin(), w.end());
  }

  // Jain's index of the media flows, second by second, over the flows active all second
  if (media.size() > 1) {
    // Per second the index is (sum of x) squared / (k * sum of x squared): shares of 3 and 1 give
    // 16 / (2 * 10) = 0.8, equal shares give 1. Bytes serve as well as bits, as the unit cancels
    // out.
    double sum = 0;
    std::size_t n = 0;
    const MonoNs from = std::max(sc.fairness_from, sc.warm_up);
    for (MonoNs s = from; s + kSec <= sc.duration; s += kSec) {
      double tot = 0, sq = 0;
      std::size_t k = 0;
      for (std::size_t i : media) {
        if (!active_throughout(sc.flows[i], s, s + kSec)) continue;
        double x = 0;
        for (MonoNs b = s / kBin; b < (s + kSec) / kBin; ++b)
          x += static_cast<double>(flows[i].bin_bytes[b]);
        tot += x;
        sq += x * x;
        ++k;
      }
      // One flow alone would score a meaningless 1, and a second without deliveries would divide
      // by zero, so neither enters the average.
      if (k < 2 || sq <= 0) continue;
      sum += tot * tot / (static_cast<double>(k) * sq);
      ++n;
    }
    if (n) d.jain = sum / static_cast<double>(n);
  }

  // settling after each change, when only media flows share the direction
  if (others) return d;
  struct Change {
    MonoNs at;
    std::string what;
  };
  std::vector<Change> changes;
  // Starts at the second step because the first is the initial capacity, not a change.
  for (std::size_t i = 1; i < setup.capacity.size(); ++i)
    changes.push_back(
        {setup.capacity[i].at, fmt::format("{} -> {} Mbit/s", mbit(setup.capacity[i - 1].bps),
                                           mbit(setup.capacity[i].bps))});
  for (std::size_t i : media) {
    const FlowSpec& f = sc.flows[i];
    changes.push_back({f.start, "start " + f.label});
    for (const auto& p : f.pauses) {
      changes.push_back({p.from, "pause " + f.label});
      changes.push_back({p.until, "resume " + f.label});
    }
    if (f.stop) changes.push_back({f.stop, "stop " + f.label});
  }
  // The stable sort keeps capacity steps ahead of flow events at the same time, so merged labels
  // have a fixed order.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  // changes at the same time are one change
  std::vector<Change> merged;
  // Left apart, two changes at one time would give the first an empty window, in which nothing can
  // be judged.
  for (auto& c : changes) {
    if (!merged.empty() && merged.back().at == c.at)
      merged.back().what += ", " + c.what;
    else
      merged.push_back(std::move(c));
  }
  changes = std::move(merged);

  // The most the media flows could carry at t: the capacity or the sum of the active flows'
  // ceilings, whichever is less. A 20 Mbit/s ceiling on a 25 Mbit/s link makes it 20.
  auto reachable = [&](MonoNs t) {
    double ceiling = 0;
    for (std::size_t i : media)
      if (flow_active(sc.flows[i], t)) ceiling += sc.flows[i].rate_bps;
    const double cap = setup.limited() ? static_cast<double>(setup.capacity_at(t)) : ceiling;
    return std::min(cap, ceiling);
  };
  auto media_rate = [&](std::size_t b) {
    double bytes = 0;
    for (std::size_t i : media) bytes += static_cast<double>(flows[i].bin_bytes[b]);
    return bytes * 8 / (static_cast<double>(kBin) / 1e9);
  };

  for (std::size_t c = 0; c < changes.size(); ++c) {
    Settle s;
    s.at = changes[c].at;
    s.what = changes[c].what;
    const MonoNs until = c + 1 < changes.size() ? changes[c + 1].at : sc.duration;
    const auto b0 = static_cast<std::size_t>(s.at / kBin);
    const auto b1 = std::min(static_cast<std::size_t>(until / kBin), link.bin_qmax_ms.size());
    // The next change comes within the same bin, or the run ends there; the entry is kept with its
    // initial times.
    if (b1 <= b0) {
      d.changes.push_back(s);
      continue;
    }
    // drained: the first 250 ms after the change without a queue of 50 ms or more
    std::size_t b = b0;
    while (b < b1 && link.bin_qmax_ms[b] >= kDrainMs) ++b;
    if (b < b1) {
      // The bin may begin before the change does, so its start is clamped to the change and the
      // time cannot fall below zero.
      s.drain_s = static_cast<double>(std::max(b * kBin, s.at) - s.at) / 1e9;
      // the queue coming back afterwards
      bool high = false;
      for (; b < b1; ++b) {
        const bool h = link.bin_qmax_ms[b] >= kDrainMs;
        // Counts rises, not bins: a queue that stays high over four bins is one overshoot.
        if (h && !high) s.overshoots += 1;
        high = h;
      }
    }
    // settled: from here on every second up to the change carries enough
    const std::size_t per_s = kSec / kBin;
    std::size_t settled = b1;
    // Walks back from the end in one-second windows that move by one bin, and stops at the first
    // that carries too little. So settled marks the earliest point after which no window falls
    // short; an interval shorter than a second never settles.
    for (std::size_t e = b1; e >= b0 + per_s; --e) {
      const std::size_t w = e - per_s;
      double need = 0, got = 0;
      for (std::size_t k = w; k < e; ++k) {
        // Sampling the middle of the bin keeps a change on its edge from deciding for the wrong
        // side.
        need += kSettleShare * reachable(k * kBin + kBin / 2);
        got += media_rate(k);
      }
      if (got < need) break;
      settled = w;
    }
    // A flow cannot settle before its queue has drained: with 2 s to the rate and 3 s to drain,
    // the result is 3 s.
    if (settled < b1 && s.drain_s >= 0)
      s.settle_s =
          std::max(static_cast<double>(std::max(settled * kBin, s.at) - s.at) / 1e9, s.drain_s);
    d.changes.push_back(s);
  }
  return d;
}

}  // namespace zv::ccsim
