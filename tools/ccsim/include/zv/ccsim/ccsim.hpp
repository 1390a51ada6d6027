#pragma once
// A discrete-event model of a bottleneck path between paced media senders and viewers that
// answer with CcFeedback reports. It drives the real rate controller with real feedback bytes,
// lets TCP-like flows compete for the same queue, and measures how well the controller uses
// the link: utilisation, queueing delay, loss, the time it takes to settle after every change
// and the fairness between several flows. Time is simulated; nothing sleeps.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/transport/cc/rate_controller.hpp"

namespace zv::ccsim {

using transport::cc::MonoNs;

inline constexpr MonoNs kMs = 1'000'000;
inline constexpr MonoNs kSec = 1'000'000'000;

struct CapacityStep {
  MonoNs at = 0;          // from this time on ...
  std::uint64_t bps = 0;  // ... the link carries this rate
};

/// Packets leaving the link in [start, start + length) either wait `extra` more, or, with
/// `hold`, are held until the window ends and then go at once (a stall of `length`).
struct DelaySpike {
  MonoNs start = 0, length = 0, extra = 0;
  bool hold = false;
};

/// Loss after the bottleneck, independent of the queue: Bernoulli, or the two-state
/// Gilbert–Elliott chain stepped once per packet.
struct LossModel {
  enum class Kind : std::uint8_t { None, Random, GilbertElliott };
  Kind kind = Kind::None;
  double p = 0;  // Random: loss probability; Gilbert–Elliott: P(good -> bad) per packet
  double r = 0;  // Gilbert–Elliott: P(bad -> good) per packet
  double loss_good = 0, loss_bad = 1;  // Gilbert–Elliott: loss probability in each state

  static LossModel random(double p) { return {Kind::Random, p, 0, 0, 1}; }
  static LossModel gilbert_elliott(double p, double r, double loss_bad) {
    return {Kind::GilbertElliott, p, r, 0, loss_bad};
  }
  /// The long-run loss fraction the model produces.
  double mean_loss() const;
};

/// One direction of the path: a drop-tail FIFO with a capacity profile, followed by the
/// flows' own propagation delays. An empty capacity profile is a link without a queue.
struct LinkSpec {
  std::vector<CapacityStep> capacity;  // sorted by time, the first at 0
  MonoNs buffer = 100 * kMs;           // buffer in time at the current capacity
  LossModel loss;
  MonoNs jitter = 0;  // the delay after the queue moves within ±jitter, order kept ...
  MonoNs jitter_period = 10 * kMs;  // ... redrawn this often (0: for every packet)
  MonoNs ecn_mark_above = 0;        // mark CE when the queueing delay exceeds this (0: no ECN)
  std::vector<DelaySpike> spikes;

  std::uint64_t capacity_at(MonoNs t) const;
  bool limited() const { return !capacity.empty(); }
};

enum class FlowKind : std::uint8_t {
  Media,     // the session's delay-based estimator ("gcc-min") with a paced sender
  Fixed,     // the fixed-rate controller: sends `rate_bps` whatever happens
  TcpLong,   // a NewReno bulk transfer that never ends
  TcpShort,  // NewReno transfers of `transfer_bytes`, each after an idle time
};

struct Pause {
  MonoNs from = 0, until = 0;
};

struct FlowSpec {
  FlowKind kind = FlowKind::Media;
  std::string label;
  bool reverse = false;        // sends over the reverse link and is answered over the forward
  MonoNs one_way = 20 * kMs;   // propagation delay in each direction
  std::uint32_t rate_bps = 0;  // Media: start rate and ceiling; Fixed: the constant rate
  bool noise_probe = false;    // Media: the `[transport] noise_probe` setting
  std::vector<MonoNs> epoch_changes;  // Media: the path socket's epoch moves at these times
  MonoNs start = 0, stop = 0;         // stop 0: runs to the end
  std::vector<Pause> pauses;          // Media: no media in these windows
  MonoNs feedback_interval = 25 * kMs;
  std::uint32_t packet_size = 1200;  // media datagram; TCP segments are 1500 bytes
  std::uint64_t transfer_bytes = 0;  // TcpShort: bytes of one transfer
  MonoNs idle_max = 0;               // TcpShort: idle time before each transfer, U(0, idle_max)
};

struct Scenario {
  std::string name;   // short name for the command line
  std::string title;  // what it is, for the table
  LinkSpec forward, reverse;
  std::vector<FlowSpec> flows;
  MonoNs duration = 30 * kSec;
  MonoNs warm_up = 0;        // measurements cover [warm_up, duration)
  MonoNs fairness_from = 0;  // Jain's index covers the seconds from here on
  std::uint64_t seed = 1;
};

/// What happened after one change of the path or of the flows on it.
struct Settle {
  MonoNs at = 0;
  std::string what;      // "start A", "2.5 -> 0.6 Mbit/s", "pause B", ...
  double drain_s = -1;   // until the queue first falls below 50 ms (0: never above); -1: never
  double settle_s = -1;  // until every second up to the next change carries at least 80 % of
                         // the reachable rate (and not before the drain); -1: never
  int overshoots = 0;    // later episodes of a queue of 50 ms or more before the next change
};

struct FlowResult {
  std::string label;
  FlowKind kind = FlowKind::Media;
  bool reverse = false;
  double goodput_bps = 0;       // delivered over the measured time
  double send_bps = 0;          // sent over the measured time
  double loss = 0;              // lost / sent over the measured time (media and TCP)
  std::uint64_t reordered = 0;  // media packets that arrived after a later one
  // media flows
  std::uint32_t min_target_bps = 0, max_target_bps = 0;  // after the first report, feedback on
  bool estimate_in_bounds = true;  // the estimate stayed in [floor, ceiling] after every report
  std::uint64_t reports = 0, reports_lost = 0, decreases = 0, feedback_lost_episodes = 0;
  // second by second from 0: goodput, and the media flow's target at the end of the second
  std::vector<double> goodput_per_s, target_per_s;
};

/// Figures of one direction of the path that carries media of the session's controller.
struct DirectionResult {
  bool present = false;
  double utilisation = 0;  // data delivered / capacity over the measured time
  double media_bps = 0;    // goodput of the media flows
  double other_bps = 0;    // goodput of the TCP-like flows
  double queue_mean_ms = 0, queue_p50_ms = 0, queue_p95_ms = 0, queue_max_ms = 0;  // media
  double loss = 0;   // media packets lost / sent
  double jain = -1;  // mean over the seconds of Jain's index of the media flows (-1: one flow)
  std::vector<Settle> changes;
  std::vector<double> qmax_per_s;  // largest media queueing delay, second by second, in ms
};

struct Result {
  std::string name, title;
  DirectionResult forward, reverse;
  std::vector<FlowResult> flows;
  std::uint64_t events = 0;

  const FlowResult* flow(std::string_view label) const;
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

/// A log record of a media flow's controller, with the simulated time it was written at.
using FlowLog =
    std::function<void(std::string_view flow, MonoNs now, transport::cc::LogLevel,
                       std::string_view message, std::span<const transport::cc::LogField> fields)>;

/// Runs one scenario; `log`, when given, receives the controllers' log records.
Result run(const Scenario& sc, const FlowLog& log = {});

/// Every scenario `ccsim --all` runs, in table order.
std::vector<Scenario> all_scenarios();

/// The scenario with this short name (empty name when there is none).
Scenario find_scenario(std::string_view name);

/// The table of results: one line per direction, then one line per change and per flow.
std::string format_table(std::span<const Result> results);

/// The second-by-second series of one result: capacity, queue, and per flow goodput and target.
std::string format_series(const Scenario& sc, const Result& r);

}  // namespace zv::ccsim
