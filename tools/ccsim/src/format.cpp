// The printed table: a summary line per direction, then the changes and the flows.

#include <algorithm>

#include <fmt/format.h>

#include "zv/ccsim/ccsim.hpp"

namespace zv::ccsim {

namespace {

// Renders finished results as fixed-width text. format_table prints a summary row for each
// direction that carried media, then the changes and flows of each scenario; format_series prints
// one scenario second by second. Small helpers turn seconds, rates and flow kinds into cells, and
// a negative time or fairness value stands for a figure that does not exist. The rows and their
// headers are separate format strings, so column widths and conditions have to be changed in both.
std::string secs(double s) {
  return s < 0 ? std::string("never") : fmt::format("{:.2f} s", s);
}

// The slowest of the changes: "never" wins over any time.
double worst(const std::vector<Settle>& v, double Settle::*field) {
  double w = 0;
  for (const auto& s : v) {
    // A negative time means it never happened, and a plain maximum would hide that: 1.5, -1 and 3
    // must give -1, not 3.
    if (s.*field < 0) return -1;
    w = std::max(w, s.*field);
  }
  return w;
}

// Prints no unit, since the headings or the surrounding text carry it: 2500000 gives "2.50".
std::string mbit(double bps) {
  return fmt::format("{:.2f}", bps / 1e6);
}

std::string summary_line(const std::string& name, const DirectionResult& d) {
  const std::string jain = d.jain < 0 ? std::string("-") : fmt::format("{:.3f}", d.jain);
  const std::string other = d.other_bps > 0 ? mbit(d.other_bps) : std::string("-");
  std::string drain = "-", settle = "-";
  // No changes leaves both cells at "-", which differs from "never": direction_result lists no
  // changes when TCP shares the direction.
  if (!d.changes.empty()) {
    drain = secs(worst(d.changes, &Settle::drain_s));
    settle = secs(worst(d.changes, &Settle::settle_s));
  }
  // Utilisation and loss arrive as fractions and are shown in percent.
  return fmt::format(
      "{:<22} {:>6.1f} {:>7} {:>7} {:>7.1f} {:>6.1f} {:>6.1f} {:>7.1f} {:>6.2f} {:>6} {:>8} "
      "{:>8}\n",
      name, d.utilisation * 100, mbit(d.media_bps), other, d.queue_mean_ms, d.queue_p50_ms,
      d.queue_p95_ms, d.queue_max_ms, d.loss * 100, jain, drain, settle);
}

std::string details(const std::string& label, const DirectionResult& d) {
  std::string out;
  // The 50 ms in this text is written out and does not follow kDrainMs; an overshoot count of zero
  // is left out.
  for (const auto& c : d.changes)
    out += fmt::format(
        "    {}{:>5.1f} s  {:<26} queue under 50 ms after {:>8}, settled after {:>8}{}\n", label,
        static_cast<double>(c.at) / 1e9, c.what, secs(c.drain_s), secs(c.settle_s),
        c.overshoots ? fmt::format(", then {} overshoots to 50 ms", c.overshoots) : "");
  return out;
}

const char* kind_name(FlowKind k) {
  switch (k) {
    case FlowKind::Media:
      return "media";
    case FlowKind::Fixed:
      return "fixed";
    case FlowKind::TcpLong:
      return "tcp";
    case FlowKind::TcpShort:
      return "tcp-short";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

}  // namespace

std::string format_table(std::span<const Result> results) {
  std::string out =
      fmt::format("{:<22} {:>6} {:>7} {:>7} {:>7} {:>6} {:>6} {:>7} {:>6} {:>6} {:>8} {:>8}\n",
                  "scenario", "util%", "media", "other", "q mean", "p50", "p95", "q max", "loss%",
                  "Jain", "drain", "settle");
  out += fmt::format("{:<22} {:>6} {:>7} {:>7} {:>7} {:>6} {:>6} {:>7} {:>6} {:>6} {:>8} {:>8}\n",
                     "", "", "Mbit/s", "Mbit/s", "ms", "ms", "ms", "ms", "", "", "worst", "worst");
  for (const auto& r : results) {
    if (r.forward.present) out += summary_line(r.name, r.forward);
    if (r.reverse.present) out += summary_line(r.name + " (back)", r.reverse);
  }
  for (const auto& r : results) {
    out += fmt::format("\n{}: {}\n", r.name, r.title);
    out += details("", r.forward);
    out += details("back ", r.reverse);
    for (const auto& f : r.flows) {
      // This relies on the scenario labelling its first short source "T0"; the others show up only
      // in the sum below.
      if (f.kind == FlowKind::TcpShort && f.label != "T0") continue;  // one stands for all
      out += fmt::format("    {:<4} {:<9} goodput {:>6} Mbit/s, sent {:>6} Mbit/s, loss {:>5.2f} %",
                         f.label, kind_name(f.kind), mbit(f.goodput_bps), mbit(f.send_bps),
                         f.loss * 100);
      if (f.kind == FlowKind::Media)
        out += fmt::format(
            ", target {}..{} Mbit/s, {} decreases, {} reports ({} lost), {} feedback losses{}",
            mbit(f.min_target_bps), mbit(f.max_target_bps), f.decreases, f.reports, f.reports_lost,
            f.feedback_lost_episodes, f.estimate_in_bounds ? "" : ", ESTIMATE OUT OF BOUNDS");
      out += "\n";
    }
    // With a single short source the sum would repeat its own line, so it is printed from two on.
    if (std::count_if(r.flows.begin(), r.flows.end(),
                      [](const FlowResult& f) { return f.kind == FlowKind::TcpShort; }) > 1) {
      double sum = 0;
      for (const auto& f : r.flows)
        if (f.kind == FlowKind::TcpShort) sum += f.goodput_bps;
      out += fmt::format("    all short TCP sources together: goodput {} Mbit/s\n", mbit(sum));
    }
  }
  return out;
}

std::string format_series(const Scenario& sc, const Result& r) {
  // Columns are added here in the same order and under the same conditions as in the rows below.
  std::string out = fmt::format("{:>5} {:>7} {:>7}", "t s", "cap", "q max");
  if (r.reverse.present) out += fmt::format(" {:>7} {:>7}", "back", "q max");
  for (const auto& f : r.flows) {
    if (f.kind == FlowKind::TcpShort && f.label != "T0") continue;
    out += fmt::format(" {:>8}", f.label + " got");
    if (f.kind == FlowKind::Media) out += fmt::format(" {:>8}", f.label + " tgt");
  }
  out += "\n";
  // The forward queue series sets the number of rows; without forward media it is empty and only
  // the header appears.
  const std::size_t n = r.forward.qmax_per_s.size();
  for (std::size_t s = 0; s < n; ++s) {
    // Capacity is read at the start of the second, so a step at 40 s shows in row 40 and one at
    // 40.5 s in row 41.
    const MonoNs t = s * kSec;
    out +=
        fmt::format("{:>5} {:>7.2f} {:>7.1f}", s,
                    static_cast<double>(sc.forward.capacity_at(t)) / 1e6, r.forward.qmax_per_s[s]);
    if (r.reverse.present)
      out += fmt::format(" {:>7.2f} {:>7.1f}", static_cast<double>(sc.reverse.capacity_at(t)) / 1e6,
                         r.reverse.qmax_per_s[s]);
    for (const auto& f : r.flows) {
      if (f.kind == FlowKind::TcpShort && f.label != "T0") continue;
      // The per-second values are already in bits per second; a series that ends early prints 0.
      out += fmt::format(" {:>8.2f}", s < f.goodput_per_s.size() ? f.goodput_per_s[s] / 1e6 : 0);
      if (f.kind == FlowKind::Media)
        out += fmt::format(" {:>8.2f}", s < f.target_per_s.size() ? f.target_per_s[s] / 1e6 : 0);
    }
    out += "\n";
  }
  return out;
}

}  // namespace zv::ccsim
