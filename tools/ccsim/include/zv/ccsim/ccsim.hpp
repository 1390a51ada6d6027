#pragma once
// A discrete-event model of one bottleneck link between the host's paced sender and a
// viewer that answers with CcFeedback reports; it drives a rate controller and measures
// how well the controller uses the link.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zv/transport/cc/rate_controller.hpp"

namespace zv::ccsim {

using transport::cc::MonoNs;

struct CapacityStep {
  MonoNs at = 0;          // from this time on ...
  std::uint64_t bps = 0;  // ... the link carries this rate
};

struct DelaySpike {
  MonoNs start = 0, length = 0,
         extra = 0;  // packets leaving the link in [start, start+length) wait `extra` more
};

struct Scenario {
  std::string name;
  std::vector<CapacityStep> capacity;  // sorted by time, the first at 0
  MonoNs base_rtt = 40'000'000;
  MonoNs buffer = 100'000'000;  // drop-tail buffer in time at the current capacity
  double random_loss = 0;       // independent loss after the bottleneck
  MonoNs ecn_mark_above = 0;    // mark CE when the queueing delay exceeds this (0: no ECN)
  std::vector<DelaySpike> spikes;
  MonoNs duration = 30'000'000'000;
  MonoNs feedback_interval = 25'000'000;
  std::uint32_t packet_size = 1200;
  std::uint32_t start_bps = 20'000'000;
  std::uint64_t seed = 1;
};

struct StepSettle {
  MonoNs at = 0;
  std::uint64_t from_bps = 0, to_bps = 0;
  double settle_s = -1;            // -1: never settled within the run
  double queue_under_50ms_s = -1;  // time until the queueing delay stays below 50 ms
};

struct Result {
  std::string name;
  double utilisation = 0;  // delivered bits / capacity bits after the warm-up
  double queue_p50_ms = 0, queue_p95_ms = 0, queue_max_ms = 0;
  double loss = 0;  // packets lost / sent
  std::uint64_t sent = 0, delivered = 0, dropped = 0;
  std::uint32_t min_target_bps = 0, max_target_bps = 0;  // over the run, after the first report
  bool estimate_in_bounds = true;  // the estimate stayed inside [floor, ceiling]
  std::vector<StepSettle> steps;
  std::uint64_t reports = 0, decreases = 0;
};

/// Encodes one CcFeedback value (header and blocks, without the tag and length) for the
/// packets [first_seq, first_seq + arrivals.size()); an arrival of 0 marks a missing packet.
std::vector<std::uint8_t> encode_cc_feedback(std::uint32_t first_seq,
                                             std::span<const MonoNs> arrivals,
                                             std::span<const std::uint8_t> ecn,
                                             std::uint32_t rtt_us, std::uint32_t jitter_us,
                                             MonoNs session_epoch, bool ecn_valid);

/// Frames such a value as a CcFeedback hot-path message (tag 65, 16-bit length) and
/// decodes it as the host's control stream does.
transport::cc::FeedbackReport decode_feedback_value(std::span<const std::uint8_t> value,
                                                    MonoNs session_epoch, std::uint64_t now_us);

/// Runs one scenario with the delay-based estimator built as a session builds it.
Result run(const Scenario& sc);

/// The standard set: constant 20 Mbit/s, 20 → 5 → 20 Mbit/s, 2 % random loss, a 200 ms spike.
std::vector<Scenario> standard_scenarios();

std::string format(const Result& r);

}  // namespace zv::ccsim
