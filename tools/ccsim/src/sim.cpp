// The bottleneck model and its measurements.

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "zv/ccsim/ccsim.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::ccsim {

using namespace transport::cc;

namespace {

constexpr MonoNs kMs = 1'000'000;
constexpr MonoNs kSec = 1'000'000'000;
constexpr MonoNs kWarmUp = 2 * kSec;
constexpr MonoNs kBin = 250 * kMs;

struct Packet {
  MonoNs sent = 0;
  MonoNs arrival = 0;    // 0: lost
  MonoNs queued = 0;     // time spent waiting for the link
  std::uint8_t ecn = 2;  // ECT(0), or CE (3) when marked
};

struct PendingReport {
  MonoNs at = 0;
  std::vector<std::uint8_t> value;
};

std::uint64_t capacity_at(const Scenario& sc, MonoNs t) {
  std::uint64_t c = sc.capacity.empty() ? 20'000'000 : sc.capacity.front().bps;
  for (const auto& s : sc.capacity)
    if (s.at <= t) c = s.bps;
  return c;
}

MonoNs spike_at(const Scenario& sc, MonoNs t) {
  for (const auto& s : sc.spikes)
    if (t >= s.start && t < s.start + s.length) return s.extra;
  return 0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(
      std::min(q * static_cast<double>(v.size()), static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

Result run(const Scenario& sc) {
  auto [ctl, ceiling] = new_cc_estimator(0, sc.start_bps);
  (void)ceiling;
  auto* est = dynamic_cast<GccEstimator*>(ctl.get());
  const auto& P = est->state().params;
  const double floor = std::min(std::max(0.1 * P.start_bps, static_cast<double>(P.min_bps)),
                                static_cast<double>(P.max_bps));

  std::mt19937_64 rng(sc.seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const MonoNs owd = sc.base_rtt / 2;
  constexpr MonoNs kEpoch = 0;  // session epoch of the host clock

  std::vector<Packet> pk;
  pk.reserve(
      static_cast<std::size_t>(static_cast<double>(sc.duration) / 1e9 * 25e6 / 8 / sc.packet_size) +
      1024);
  std::deque<PendingReport> reports;
  MonoNs link_free = 0, last_arrival = 0;
  std::uint64_t credit_mbit = 0;  // millibits of sending credit
  std::size_t next_report = 0;    // first packet index not yet reported
  Result res;
  res.name = sc.name;
  res.min_target_bps = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint64_t> bin_bytes(static_cast<std::size_t>(sc.duration / kBin) + 2, 0);
  std::vector<double> bin_qmax(bin_bytes.size(), 0);

  for (MonoNs t = 0; t < sc.duration; t += kMs) {
    while (!reports.empty() && reports.front().at <= t) {
      est->on_feedback(decode_feedback_value(reports.front().value, kEpoch,
                                             (reports.front().at - kEpoch) / 1000));
      reports.pop_front();
      ++res.reports;
    }
    est->on_feedback_gap(t);
    (void)est->feedback_lost();
    const std::uint32_t rate = est->target_rate_bps();
    if (res.reports > 0 && !est->feedback_lost()) {
      res.min_target_bps = std::min(res.min_target_bps, rate);
      res.max_target_bps = std::max(res.max_target_bps, rate);
      const double e = est->state().estimate_bps;
      if (!(e >= floor - 1e-6 && e <= P.max_bps + 1e-6)) res.estimate_in_bounds = false;
    }

    // the paced sender: always has media to send at the controller's rate
    credit_mbit += static_cast<std::uint64_t>(rate);  // bits per second × 1 ms = millibits
    credit_mbit = std::min<std::uint64_t>(credit_mbit, static_cast<std::uint64_t>(rate) * 5);
    const std::uint64_t need = static_cast<std::uint64_t>(sc.packet_size) * 8 * 1000;
    while (credit_mbit >= need) {
      credit_mbit -= need;
      Packet p;
      p.sent = t;
      const auto seq = static_cast<std::uint32_t>(pk.size() + 1);
      est->on_packet_sent(seq, sc.packet_size, t);
      ++res.sent;
      const std::uint64_t cap = capacity_at(sc, t);
      const MonoNs wait = link_free > t ? link_free - t : 0;
      if (wait > sc.buffer) {
        ++res.dropped;
      } else {
        const MonoNs start = std::max(t, link_free);
        link_free = start + static_cast<MonoNs>(sc.packet_size) * 8 * kSec / cap;
        p.queued = start - t;
        if (sc.ecn_mark_above && p.queued > sc.ecn_mark_above) p.ecn = 3;
        if (sc.random_loss > 0 && uni(rng) < sc.random_loss) {
          ++res.dropped;
        } else {
          p.arrival = std::max(link_free + owd + spike_at(sc, link_free), last_arrival);
          last_arrival = p.arrival;
        }
      }
      pk.push_back(p);
    }

    // the viewer's report: everything that arrived, and the gaps below the newest arrival
    if (t % sc.feedback_interval == 0 && next_report < pk.size()) {
      std::size_t end = next_report;
      std::size_t last_rx = next_report;
      bool any = false;
      for (std::size_t i = next_report; i < pk.size(); ++i) {
        if (pk[i].arrival != 0 && pk[i].arrival <= t) {
          last_rx = i;
          any = true;
        } else if (pk[i].arrival != 0) {
          break;
        }
      }
      if (any) {
        end = last_rx + 1;
        std::vector<MonoNs> arr;
        std::vector<std::uint8_t> ecn;
        for (std::size_t i = next_report; i < end; ++i) {
          arr.push_back(pk[i].arrival);
          ecn.push_back(pk[i].ecn);
        }
        const MonoNs rtt = sc.base_rtt + pk[last_rx].queued;
        reports.push_back(
            {t + owd, encode_cc_feedback(static_cast<std::uint32_t>(next_report + 1), arr, ecn,
                                         static_cast<std::uint32_t>(rtt / 1000), 1000, kEpoch,
                                         sc.ecn_mark_above != 0)});
        next_report = end;
      }
    }
  }

  // measurements
  std::vector<double> q;
  std::uint64_t delivered_bits = 0;
  for (const auto& p : pk) {
    if (p.arrival == 0) continue;
    ++res.delivered;
    if (p.sent >= kWarmUp) {
      q.push_back(static_cast<double>(p.queued) / 1e6);
      if (p.arrival < sc.duration) delivered_bits += 8ull * sc.packet_size;
    }
    const auto b = static_cast<std::size_t>(p.sent / kBin);
    if (b < bin_bytes.size()) {
      bin_bytes[b] += sc.packet_size;
      bin_qmax[b] = std::max(bin_qmax[b], static_cast<double>(p.queued) / 1e6);
    }
  }
  double cap_bits = 0;
  for (MonoNs t = kWarmUp; t < sc.duration; t += kMs)
    cap_bits += static_cast<double>(capacity_at(sc, t)) / 1000.0;
  res.utilisation = cap_bits > 0 ? static_cast<double>(delivered_bits) / cap_bits : 0;
  res.queue_p50_ms = percentile(q, 0.5);
  res.queue_p95_ms = percentile(q, 0.95);
  res.queue_max_ms = q.empty() ? 0 : *std::max_element(q.begin(), q.end());
  res.loss = res.sent ? static_cast<double>(res.dropped) / static_cast<double>(res.sent) : 0;
  res.decreases = est->state().decreases;

  for (std::size_t i = 1; i < sc.capacity.size(); ++i) {
    StepSettle st;
    st.at = sc.capacity[i].at;
    st.from_bps = sc.capacity[i - 1].bps;
    st.to_bps = sc.capacity[i].bps;
    const MonoNs until = i + 1 < sc.capacity.size() ? sc.capacity[i + 1].at : sc.duration;
    const std::size_t b0 = static_cast<std::size_t>(st.at / kBin),
                      b1 = static_cast<std::size_t>(until / kBin);
    // queue: the last bin whose packets waited 50 ms or more
    std::size_t last_q = b0;
    bool q_hit = false;
    for (std::size_t b = b0; b < b1 && b < bin_qmax.size(); ++b)
      if (bin_qmax[b] >= 50) {
        last_q = b + 1;
        q_hit = true;
      }
    st.queue_under_50ms_s = q_hit ? static_cast<double>(last_q * kBin - st.at) / 1e9 : 0.0;
    // settled: from here on every bin carries at least 80 % of the link and no 50 ms queue
    std::size_t settled = b1;
    for (std::size_t b = b1; b-- > b0;) {
      const double rate = static_cast<double>(bin_bytes[b]) * 8 / (static_cast<double>(kBin) / 1e9);
      if (rate < 0.8 * static_cast<double>(st.to_bps) || bin_qmax[b] >= 50) break;
      settled = b;
    }
    st.settle_s = settled < b1 ? static_cast<double>(settled * kBin - st.at) / 1e9 : -1;
    res.steps.push_back(st);
  }
  return res;
}

std::vector<Scenario> standard_scenarios() {
  std::vector<Scenario> v;
  Scenario base;
  base.capacity = {{0, 20'000'000}};
  base.base_rtt = 40 * kMs;
  base.buffer = 100 * kMs;

  Scenario c = base;
  c.name = "constant 20 Mbit/s";
  v.push_back(c);

  Scenario s = base;
  s.name = "steps 20 -> 5 -> 20 Mbit/s";
  s.capacity = {{0, 20'000'000}, {10 * kSec, 5'000'000}, {20 * kSec, 20'000'000}};
  s.duration = 45 * kSec;
  v.push_back(s);

  Scenario l = base;
  l.name = "2 % random loss";
  l.random_loss = 0.02;
  v.push_back(l);

  Scenario d = base;
  d.name = "200 ms delay spike";
  d.spikes = {{10 * kSec, 500 * kMs, 200 * kMs}};
  v.push_back(d);
  return v;
}

std::string format(const Result& r) {
  std::string out = fmt::format(
      "{}: utilisation {:.1f} %, queue p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms, loss {:.2f} %, "
      "target {}..{} bit/s, decreases {}, reports {}",
      r.name, r.utilisation * 100, r.queue_p50_ms, r.queue_p95_ms, r.queue_max_ms, r.loss * 100,
      r.min_target_bps, r.max_target_bps, r.decreases, r.reports);
  for (const auto& s : r.steps) {
    out += fmt::format(
        "\n  step at {:.0f} s {} -> {} bit/s: queue under 50 ms after {:.2f} s, settled after {}",
        static_cast<double>(s.at) / 1e9, s.from_bps, s.to_bps, s.queue_under_50ms_s,
        s.settle_s < 0 ? std::string("never") : fmt::format("{:.2f} s", s.settle_s));
  }
  return out;
}

}  // namespace zv::ccsim
