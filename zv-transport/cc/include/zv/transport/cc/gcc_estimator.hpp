/*
 * Turns a stream of sent packets and feedback reports into a target send rate between a floor and
 * a ceiling. Sends enter through on_packet_sent and are kept by sequence number; on_feedback takes
 * the reports and normally ends in decide_rate, which moves the estimate. Everything remembered
 * between calls sits in one GccState, while the vectors beside it are scratch space for a single
 * report. Loss episodes, response probes and drain checks are optional members of that state, so
 * an empty one means that none is under way.
 */
#pragma once
// "gcc-min": the delay-based rate estimator (trendline filter, overuse detector, loss
// episodes with a rate probe, noise learning, arrival-gap and drain checks).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/cc/ring.hpp"

namespace zv::transport::cc {

// By default the start rate equals the ceiling, so an estimator begins at its maximum and can only
// hold or come down at first. trend_window and threshold_gain have the same defaults as window and
// gain in Trendline, but these are separate initializers: changing one does not change the other.
struct GccParams {
  Duration delay_threshold{std::chrono::milliseconds(10)};
  Duration queue_threshold{std::chrono::milliseconds(20)};
  std::uint64_t trend_window = 20;
  double threshold_gain = 4.0;
  std::uint32_t start_bps = 20'000'000;
  std::uint32_t min_bps = 300'000;
  std::uint32_t max_bps = 20'000'000;

  /// The block a session builds for a start rate (which is also the ceiling).
  static GccParams for_rate(std::uint32_t rate_bps) {
    GccParams p;
    p.start_bps = rate_bps;
    // The floor is left at its default, so it can end up above the ceiling: for_rate(200'000)
    // gives max_bps 200'000 under min_bps 300'000. clamp_floor() then returns 200'000, which keeps
    // the lower limit from exceeding the upper one.
    p.max_bps = rate_bps;
    return p;
  }

  /// The lowest estimate the rate decisions leave: the block's floor, or the ceiling when
  /// that is lower. A start rate far above a slow link must not keep the estimate above it.
  double clamp_floor() const { return static_cast<double>(std::min(min_bps, max_bps)); }
};

// Tag for the flat EpisodePhase below. Nothing in the type ties fields to a kind, so code that
// switches kind has to fill in the fields the new kind reads.
enum class PhaseKind : std::uint8_t { Open, ProbeLow, ProbeReturn, PathLoss, Congestion };

/// Phase of a loss episode with the contents of every kind (only those of `kind` matter).
struct EpisodePhase {
  // Loss shares here travel with the number of outcomes behind them (loss_before with
  // outcomes_before, loss_low with outcomes_low, path_loss with path_outcomes). A share cannot be
  // weighed against another without its count, so copy or reset the two together.
  PhaseKind kind = PhaseKind::Open;
  bool recheck = false;
  double recheck_loss = 0;
  std::uint64_t recheck_outcomes = 0;
  MonoNs started_at = 0;
  double before_bps = 0, level_bps = 0, loss_before = 0, send_before_bps = 0;
  std::uint64_t outcomes_before = 0, generation = 0;
  double loss_low = 0, send_low_bps = 0;
  std::uint64_t outcomes_low = 0;
  bool rise_seen = false;
  MonoNs rise_since = 0, decided_at = 0;
  double path_loss = 0;
  std::uint64_t path_outcomes = 0;
};

// Facts that hold for the episode as a whole, kept outside phase so that replacing the phase does
// not wipe them. started_at here belongs to the episode, phase.started_at to the phase.
struct LossEpisode {
  EpisodePhase phase;
  MonoNs started_at = 0;
  double bounce_to_bps = 0, cap_bps = 0;
  bool decreased = false, lossy = false, app_limited_decrease = false, settled = false,
       after_bounce = false, faded_at_start = false, loss_fade = false;
};

// The outcome of evaluating a check, which is not what the state stores: GccState::drain_verdict
// is a DrainStored, with just three values, so the two must not be mixed up.
enum class DrainVerdict : std::uint8_t { Confirmed, Refuted, Between, Undecided, Stalled };
enum class DrainStored : std::uint8_t { None, Pending, Verified };
std::string_view to_string(DrainVerdict v);

struct DrainCheck {
  // Signed and optional, because zero and negative values are valid delays here and cannot stand
  // for "not known yet".
  std::optional<std::int64_t> baseline_owd;
  MonoNs start_sent = 0, anchor = 0;
  double pre_probe_bps = 0, capacity_bps = 0;
  // A fixed array inside the struct, zeroed with each new DrainCheck, so counting needs no
  // allocation.
  std::array<std::uint64_t, 150> sent_buckets{};
  MonoNs newest_tracked = 0;
  double send_at_start = 0;
  // All bits set is the largest value of an unsigned time, so the first real time compares lower
  // and replaces it. last_tracked_arrival starts at 0 for the opposite reason, being a maximum.
  MonoNs min_tracked_sent = ~MonoNs{0}, first_tracked_arrival = ~MonoNs{0},
         last_tracked_arrival = 0;
  MonoNs started_at = 0;
  std::uint32_t series = 1;
  bool lossy = false, app_limited = false, refuted_before = false, complete = false;
};

struct SendRecord {
  MonoNs sent_at = 0;
  std::uint32_t seq = 0;
  std::uint32_t size = 0;
  bool resent = false;
};

struct TimedValue {
  MonoNs t = 0;
  std::int64_t v = 0;
};

// Units differ from those in GccState: a round trip of 12 ms is 12'000 in rtt_us but 12'000'000 in
// rtt_ns, so convert when filling a sample.
struct NoiseSample {
  MonoNs t = 0;
  std::uint32_t rtt_us = 0, queue_us = 0, trend_milli = 0;
  bool loaded = false;
};

struct Trendline {
  Ring<std::pair<double, double>> samples;  // (x ms, smoothed delay ms)
  std::uint64_t window = 20;
  double accumulated_ms = 0, smoothed_ms = 0, gain = 4.0, trend_ms = 0;
  std::uint32_t deltas = 0;
  // Clears what was measured but keeps window and gain, which are settings. accumulated_ms and
  // smoothed_ms have to go together with the samples, since the stored y values were built on
  // them.
  void reset() {
    samples.clear();
    accumulated_ms = smoothed_ms = trend_ms = 0;
    deltas = 0;
  }
  void update(double delta_ms, double x_ms);
};

struct ArrivalGroup {
  MonoNs send = 0, arrival = 0;
};

/// All of the estimator's state; public so that logs, the simulator and tests can read it.
struct GccState {
  GccParams params;
  bool noise_probe = false;

  // rate and decision
  double estimate_bps = 0;
  RateControlState action = RateControlState::Hold;
  BandwidthUsage last_usage = BandwidthUsage::Normal;
  double last_good_bps = 0, bounce_from_bps = 0;
  bool bounce_after_path_loss = false;
  std::uint64_t rebounds = 0, decreases = 0, silence_guarded = 0, jitter_guarded = 0;
  std::array<double, 10> rate_max_by_second{};
  std::uint64_t rate_max_second = 0;
  // Optional rather than 0, so that "has not happened" stays apart from a real time; test for a
  // value before subtracting from now.
  std::optional<MonoNs> last_decrease_at, last_loss_decrease_at, good_since, last_rebound_at,
      drain_since, long_queue_since, guard_over_since, probe_window_since;
  std::uint64_t probe_acked = 0, probe_lost = 0;
  struct PathLossMemo {
    double loss = 0;
    std::uint64_t outcomes = 0;
    MonoNs until = 0;
  };
  std::optional<PathLossMemo> path_loss_memo;
  std::optional<LossEpisode> episode;
  Ring<MonoNs> edge_cut_times;

  // feedback and delay
  std::optional<MonoNs> last_feedback_at;
  std::uint64_t feedback = 0;
  std::uint64_t rtt_ns = 0, jitter_ns = 0;
  std::uint64_t ecn_ce = 0;
  double queue = 0, guard_queue = 0, standing_queue = 0, rtt_noise = 0, owd_noise = 0,
         fwd_queue = 0, trend_noise_ms = 0;
  std::optional<double> owd_ewma;
  std::optional<MonoNs> last_owd_sample_at, first_owd_sample_at, jitter_stall_since;
  std::optional<TimedValue> newest_sample;  // stall test: send time and owd of the newest packet
  // A minimum over 10 s says nothing certain about the last 500 ms, so each window needs a ring of
  // its own.
  Ring<TimedValue> owd_min_10s, owd_min_500ms, owd_guard_window;
  Trendline trend;
  double threshold_ms = 12.5;
  double k_up = 0.0087, k_down = 0.039;
  std::uint64_t overuse_time_ns = 0;
  double prev_trend = 0;
  std::uint32_t overuse_count = 0;
  BandwidthUsage usage = BandwidthUsage::Normal;
  std::optional<ArrivalGroup> prev_group;

  // receive side
  double recv_rate_bps = 0;
  struct RateAt {
    MonoNs t = 0;
    double bps = 0;
  };
  Ring<RateAt> recv_rate_history;
  // Shared by delivered_history and sent_bytes_history, so t is an event time whose meaning
  // depends on the ring.
  struct Bytes {
    MonoNs t = 0;
    std::uint32_t bytes = 0;
  };
  Ring<Bytes> delivered_history;
  std::optional<MonoNs> last_arrival, link_fade_at;

  // losses
  double loss = 0, loss_pre_repair = 0;
  struct Outcome {
    MonoNs t = 0;
    std::uint32_t acked = 0, lost = 0, repaired = 0;
  };
  Ring<Outcome> loss_outcomes;
  // These mirror the three counts in Outcome. If an entry enters or leaves loss_outcomes without
  // them, the sums and the ring stop agreeing.
  std::uint64_t win_acked = 0, win_lost = 0, win_repaired = 0;
  struct Young {
    std::uint32_t seq = 0;
    MonoNs sent_at = 0;
  };
  Ring<Young> young_losses;
  Ring<std::uint32_t> unsent_seqs;
  std::uint32_t report_acked = 0, report_lost = 0, report_young = 0, report_young_counted = 0;
  std::uint64_t ignored_self_dropped = 0, ignored_in_flight = 0, young_counted = 0;
  // Optional because 0 is a possible sequence number and could not mark "no boundary".
  std::optional<std::uint32_t> epoch_boundary_seq;
  std::uint64_t pre_epoch_losses = 0;

  // noise level and delay-response probe
  Ring<NoiseSample> noise_samples, load_samples;
  struct RttSample {
    std::uint64_t rtt_ns = 0;
    MonoNs t = 0;
  };
  Ring<RttSample> rtt_samples;
  bool noise_learned = false;
  std::optional<MonoNs> noise_computed_at, noise_expires_at;
  struct NoiseLogged {
    MonoNs t = 0;
    double rtt_noise = 0;
  };
  std::optional<NoiseLogged> noise_logged;
  // Data of one running probe: the rate saved from before it and the ends of its two stretches,
  // probing and then observing. The arming flag lies outside, so it can be read while no probe
  // runs.
  struct ResponseProbe {
    double saved_bps = 0;
    MonoNs probe_end = 0, observe_end = 0;
    double load_queue_mean = 0;
  };
  std::optional<ResponseProbe> response_probe;
  bool response_probe_armed = false;
  std::uint32_t probes = 0, clear_queue_verdicts = 0;
  std::optional<MonoNs> last_response_probe_at, response_probe_ended_at, noise_verdict_until,
      noise_refute_until;
  bool noise_from_probe = false;

  // arrival gaps
  struct GapWindow {
    MonoNs start = 0, end = 0;
  };
  std::optional<GapWindow> gap_window;
  struct GapTracker {
    MonoNs sent_at = 0;
    std::uint32_t seq = 0;
    MonoNs arrival = 0;
  };
  std::optional<GapTracker> gap_tracker;
  bool gap_burst = false;
  std::uint64_t burst_bytes = 0;
  MonoNs burst_first_arrival = 0, burst_last_arrival = 0;
  std::optional<ArrivalGroup> gap_saved_group;
  std::optional<double> pending_gap_delta;
  std::optional<MonoNs> last_burst_gap_at;
  std::uint64_t arrival_gaps = 0, gap_excused = 0, gaps_withdrawn = 0;
  // Kept in a ring across reports, unlike the private MatchedPair, which serves one report.
  struct Matched {
    MonoNs sent_at = 0, arrival = 0;
    std::uint32_t size = 0;
    bool in_gap = false;
  };
  Ring<Matched> matched_packets;
  std::optional<MonoNs> latest_matched_sent;

  // drain check
  std::optional<DrainCheck> drain_check;
  Ring<TimedValue> drain_owd_window;
  MonoNs drain_anchor = 0;
  // Stored beside drain_check and not in it, so a verdict can outlast the check that gave it.
  DrainStored drain_verdict = DrainStored::None;
  std::optional<MonoNs> drain_hold_off;
  std::uint64_t drain_verified = 0, drain_refuted = 0;

  // path epochs and feedback loss
  bool feedback_lost = false;
  MonoNs feedback_lost_at = 0;
  std::optional<MonoNs> feedback_lost_since, feedback_returned;
  std::uint64_t feedback_loss_episodes = 0;
  double pre_silence_bps = 0;
  std::optional<MonoNs> resume_sent_after, rtt_resume_at, silence_guard_until, ignore_sent_before,
      epoch_settle_until, epoch_hold_armed_at;
  bool epoch_hold_pending = false, epoch_hold = false;

  // send side
  Ring<SendRecord> send_history;
  Ring<Bytes> sent_bytes_history;
  std::uint64_t sent_bytes_total = 0;
  std::optional<MonoNs> first_send_at, first_unanswered_send, unanswered_30ms_at;
};

class GccEstimator final : public RateController {
 public:
  // explicit matters because log has a default: without it a bare GccParams would convert silently
  // to an estimator.
  explicit GccEstimator(const GccParams& params, LogSink log = {});

  void set_noise_probe(bool on) { s_.noise_probe = on; }
  void set_log_sink(LogSink log) { log_ = std::move(log); }

  // RateController
  void on_packet_sent(std::uint32_t seq, std::uint64_t size, MonoNs sent_at) override;
  void on_feedback(const FeedbackReport& report) override;
  std::optional<EstimatorSnapshot> snapshot() const override;
  void note_sequence(std::uint32_t seq) override;
  std::uint32_t target_rate_bps() const override;
  std::uint64_t budget_bytes(Duration elapsed) const override;
  std::uint32_t spare_rate_bps() const override;
  Duration delay_threshold() const override { return s_.params.delay_threshold; }
  void on_path_changed() override;
  void on_path_epoch_changed(MonoNs now) override;
  void on_feedback_gap(MonoNs now) override;
  bool feedback_lost() const override { return s_.feedback_lost; }
  std::optional<MonoNs> feedback_lost_since() const override;
  std::uint64_t pre_epoch_losses() const override { return s_.pre_epoch_losses; }

  // shared queries on the state
  std::optional<double> send_rate_1s(MonoNs now) const;
  std::optional<double> send_rate_250ms(MonoNs now) const;
  std::pair<std::uint64_t, std::uint64_t> fresh_outcomes() const;
  std::uint64_t loss_window_span() const;
  double confirmed_queue(MonoNs now) const;
  double max_by_second() const;
  std::optional<double> jitter_anchor(MonoNs now, bool armed) const;
  // Both rates are returned together so that they describe the same window; comparing rates from
  // different windows would show a gap that is not there.
  struct WindowRates {
    double send = 0, delivery = 0;
  };
  std::optional<WindowRates> window_rates() const;
  double drain_restore_rate(double before, double send_at_start) const;
  // Returns a copy, which stays valid when send_history changes; the index from the private
  // find_send_index does not survive entries being dropped from the front.
  std::optional<SendRecord> find_send_record(std::uint32_t seq) const;
  // Static, so it depends on its arguments alone. The counts matter as much as the shares: 5% of
  // 20 outcomes is a single loss, 5% of 2000 is a hundred.
  static double loss_z_score(double pa, std::uint64_t na, double pb, std::uint64_t nb);
  // The current side comes as counts, the reference as a share with its total: 90 acked and 10
  // lost on the left correspond to 0.1 and 100 on the right.
  static bool loss_rose(std::uint64_t acked, std::uint64_t lost, double ref_loss,
                        std::uint64_t ref_outcomes);

  /// The full state, for diagnostics, the simulator and tests.
  const GccState& state() const { return s_; }
  // Hands out s_ itself, so a write through it skips on_feedback and decide_rate; the caller has
  // to keep linked fields, such as rings and their sums, in step.
  GccState& mutable_state() { return s_; }

  /// The rate decision step (normally run by on_feedback with the report's time).
  void decide_rate(MonoNs now, std::uint64_t dt_ns, BandwidthUsage usage);

 private:
  friend struct GccEstimatorTestAccess;
  std::optional<std::size_t> find_send_index(std::uint32_t seq) const;
  void abort_response_probe(std::string_view why);
  void reset_probe_arming();
  void reset_trend();
  void reset_delay_state();
  void interrupt_drain_check(bool restore);
  bool in_gap(MonoNs sent) const;
  void record_gap(MonoNs a, MonoNs s, std::uint64_t extra, bool stalled, bool burst);
  void drain_packet(MonoNs sent, MonoNs arrival);
  void drain_evaluate(MonoNs t);
  bool gap_release(MonoNs t);
  void noise_and_probe(MonoNs t, bool noise_step);
  bool step_probe(MonoNs now, double est, bool loss_signal);
  void abort_probe(std::uint64_t generation);
  // from is a reference and may be the phase held in the state's own episode, so read what is
  // needed from it before overwriting that phase.
  void enter_path_loss(MonoNs now, double L, std::uint64_t N, double loss_before,
                       std::uint64_t outcomes_before, const EpisodePhase& from);
  double delivered_rate_500ms() const;
  void clear_rate_max(double slot_value);
  // const, so that the const queries can log too. The fields arrive in an initializer_list, whose
  // array ends with the call, so the list itself must not be stored.
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) const;

  // rec is a copy of the send record, so the pair stays usable if send_history drops or moves the
  // original.
  struct MatchedPair {
    std::uint32_t seq = 0;
    MonoNs arrival = 0;
    SendRecord rec;
    bool in_gap = false;
  };
  struct Group {
    MonoNs send = 0, arrival = 0;
    bool in_gap = false;
  };
  void scan_arrival_gaps(std::size_t first, MonoNs lower);

  GccState s_;
  LogSink log_;
  // scratch buffers reused by every report
  std::vector<MatchedPair> matched_;
  // Reuse saves allocations, as a cleared vector keeps its capacity. Nothing may rely on the
  // contents from one report to the next; what has to last belongs in GccState.
  std::vector<std::uint32_t> received_seqs_;
  std::vector<MonoNs> arrivals_;
  std::vector<Group> groups_;
};

}  // namespace zv::transport::cc
