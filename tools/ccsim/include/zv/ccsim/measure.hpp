#pragma once
// What the simulator records while it runs, and how the figures of one direction are made
// from it. The test of the real path records its packets into the same measures, so that its
// figures are made and printed the same way.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "zv/ccsim/ccsim.hpp"

namespace zv::ccsim {

inline constexpr MonoNs kBin = 250 * kMs;
inline constexpr double kDrainMs = 50;       // a queue below this counts as drained
inline constexpr double kSettleShare = 0.8;  // settled: at least this share of the reachable rate

/// One link: the queueing delay of the media packets and the data it delivered.
struct LinkMeasure {
  std::vector<double> bin_qmax_ms;  // by the time the packet joined the queue
  std::vector<double> waits_ms;     // media packets that joined after the warm-up
  std::uint64_t data_bytes = 0;     // data delivered in the measured time
  MonoNs warm_up = 0;

  void init(const Scenario& sc);
  void media_wait(MonoNs joined, MonoNs wait, bool measured);
  void delivered(MonoNs t, std::uint32_t bytes);
};

/// One flow: its deliveries per 250 ms, what it sent and lost, its controller's figures.
struct FlowMeasure {
  std::vector<std::uint64_t> bin_bytes;     // delivered, by arrival time
  std::vector<std::uint32_t> target_per_s;  // the latest target seen in each second
  std::uint64_t sent_bytes = 0, sent_packets = 0, lost_packets = 0, delivered_bytes = 0;
  std::uint64_t reports = 0, reports_lost = 0, reordered = 0;
  std::uint32_t min_target = std::numeric_limits<std::uint32_t>::max(), max_target = 0;
  bool in_bounds = true;
  MonoNs warm_up = 0;

  void init(const Scenario& sc);
  void sent(std::uint32_t bytes) {
    sent_bytes += bytes;
    sent_packets += 1;
  }
  void lost() { lost_packets += 1; }
  void delivered(MonoNs t, std::uint32_t bytes);
  void target(MonoNs t, std::uint32_t rate, bool counted) {
    const auto sec = static_cast<std::size_t>(t / kSec);
    if (sec < target_per_s.size()) target_per_s[sec] = rate;
    if (!counted || t < warm_up) return;
    min_target = std::min(min_target, rate);
    max_target = std::max(max_target, rate);
  }
  FlowResult result(const Scenario& sc, const FlowSpec& flow) const;
};

/// The figures of the forward (reverse = false) or reverse direction.
DirectionResult direction_result(const Scenario& sc, bool reverse, const LinkMeasure& link,
                                 const std::vector<FlowMeasure>& flows);

/// Whether the flow sends media at time t (started, not stopped, not paused).
bool flow_active(const FlowSpec& f, MonoNs t);

}  // namespace zv::ccsim
