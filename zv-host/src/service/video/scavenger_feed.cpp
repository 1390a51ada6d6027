#include "service/video/scavenger_feed.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kScavTarget = "zv_host::service::scavenger";
constexpr std::uint64_t kMsNs = 1'000'000;
namespace sc = transport::scavenger;

constexpr std::uint64_t kFeedStaleNs = 250 * kMsNs;
constexpr std::uint64_t kFeedRelayKbps = 30'000;  // a relay that names no limit
constexpr std::uint64_t kFeedU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kFeedU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFeedI64Max = std::numeric_limits<std::int64_t>::max();
__extension__ typedef unsigned __int128 FeedU128;

std::uint64_t feed_add(std::uint64_t a, std::uint64_t b) {
  return a > kFeedU64Max - b ? kFeedU64Max : a + b;
}
std::uint64_t feed_mul(std::uint64_t a, std::uint64_t b) {
  const FeedU128 p = static_cast<FeedU128>(a) * b;
  return p > kFeedU64Max ? kFeedU64Max : static_cast<std::uint64_t>(p);
}
std::uint32_t feed_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, kFeedU32Max));
}
// Bytes that `rate_bps` carries in `ns`.
std::uint64_t feed_bytes(std::uint64_t rate_bps, std::uint64_t ns) {
  const FeedU128 b = static_cast<FeedU128>(rate_bps) * ns / 8'000'000'000ULL;
  return b > kFeedU64Max ? kFeedU64Max : static_cast<std::uint64_t>(b);
}
// The rate (bit/s) that carries `bytes` in `ns` (ns > 0).
std::uint32_t feed_rate(std::uint64_t bytes, std::uint64_t ns) {
  const FeedU128 r = static_cast<FeedU128>(bytes) * 8'000'000'000ULL / ns;
  return r > kFeedU32Max ? static_cast<std::uint32_t>(kFeedU32Max) : static_cast<std::uint32_t>(r);
}
// The pacer lane's chunk at `rate_bps`: one millisecond of it, 1200..16384 bytes.
std::uint64_t feed_chunk(std::uint32_t rate_bps) {
  return std::clamp<std::uint64_t>(rate_bps / 8000, 1200, 16'384);
}
std::uint64_t dur_ns(transport::cc::Duration d) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The switch word: trimmed and lower-cased, none for a value that is not valid UTF-8.
std::optional<std::string> switch_word(std::optional<std::string_view> v) {
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  std::string w(text::trim_unicode_space(*v));
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

ScavengerOptions scavenger_options_from(std::optional<std::string_view> detector,
                                        std::optional<std::string_view> noisy_owd) {
  ScavengerOptions o;
  if (switch_word(detector) == "on") {
    o.relay_policer_detector = true;
    ZV_WARN(kScavTarget, "scavenger: детектор полисера relay включён (только для опытов)",
            app::log::text("knob", "ZV_TEST_RELAY_POLICER_DETECTOR"));
  }
  const auto owd = switch_word(noisy_owd);
  if (owd == "on") {
    ZV_WARN(kScavTarget,
            "scavenger: ручка опыта шумного пути = on — как по умолчанию: только путь через "
            "relay, прямой путь не меняется",
            app::log::text("knob", "ZV_TEST_SCAVENGER_NOISY_OWD"),
            app::log::field("noisy_owd", true));
  } else if (owd == "off") {
    o.noisy_owd = 0;
    ZV_WARN(kScavTarget,
            "scavenger: шумный путь выключен ручкой опыта — контроль, как "
            "0.4.18–0.4.31",
            app::log::text("knob", "ZV_TEST_SCAVENGER_NOISY_OWD"),
            app::log::field("noisy_owd", false));
  }
  return o;
}

ScavengerOptions load_scavenger_options() {
  return scavenger_options_from(env("ZV_TEST_RELAY_POLICER_DETECTOR"),
                                env("ZV_TEST_SCAVENGER_NOISY_OWD"));
}

void DelayWindow::add(std::uint64_t now_ns, std::uint64_t value_us) {
  if (last_at_ && sat_sub(now_ns, *last_at_) < kEveryNs) return;
  last_at_ = now_ns;
  ring_[next_] = feed_u32(value_us);
  next_ = (next_ + 1) % kSlots;
  count_ = std::min(count_ + 1, kSlots);
  if (count_ < kMinSamples) return;
  std::array<std::uint32_t, kSlots> sorted = ring_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(sorted.begin(), mid, end);
  median_ = *mid;
}

ScavengerFeed::ScavengerFeed(ScavengerOptions options) : options_(options) {
  detector_.enabled = options_.relay_policer_detector;
}

std::uint32_t ScavengerFeed::reset_rate(std::uint32_t estimate_bps) noexcept {
  return std::max<std::uint32_t>(estimate_bps / 20, kMinRate);
}

std::uint64_t ScavengerFeed::jitter_allowance_us(std::optional<std::uint32_t> idle_median_us,
                                                 std::uint32_t rate_bps) noexcept {
  if (!idle_median_us) return 0;
  const std::uint64_t m = *idle_median_us;
  if (m < 1000 || m >= 4500 || rate_bps >= 10'000'000) return 0;
  // The RTT wobbles by about its own idle queue on a quiet path: forgive that much, less as
  // the lane grows.
  const std::uint64_t base = m <= 2000 ? 2 * m - 2000 : m <= 3500 ? m : 7 * (4500 - m) / 2;
  return base * (10'000'000 - std::max<std::uint32_t>(rate_bps, 2'000'000)) / 8'000'000;
}

std::uint32_t ScavengerFeed::relay_rate_cap(std::uint64_t budget_kbps,
                                            std::uint64_t video_peak_bytes) noexcept {
  const std::uint64_t budget = std::min<std::uint64_t>(budget_kbps, kFeedU32Max) * 850;
  const std::uint64_t video =
      video_peak_bytes > kFeedU64Max / 80 ? kFeedU64Max : video_peak_bytes * 80;
  return feed_u32(sat_sub(budget, video));
}

std::uint32_t ScavengerFeed::blind_rate_cap(std::uint32_t estimate_bps,
                                            std::uint64_t video_peak_bytes) noexcept {
  const std::uint64_t budget = static_cast<std::uint64_t>(estimate_bps) * 85 / 100;
  const std::uint64_t video =
      video_peak_bytes > kFeedU64Max / 80 ? kFeedU64Max : video_peak_bytes * 80;
  return feed_u32(sat_sub(budget, video));
}

std::uint64_t ScavengerFeed::flight_cap_bytes(std::uint64_t rate_bps, bool noisy) noexcept {
  const std::uint64_t cap = std::max<std::uint64_t>(feed_bytes(rate_bps, 30 * kMsNs), 4800);
  return noisy ? std::max<std::uint64_t>(cap * 75 / 100, 4800) : cap;
}

std::uint32_t ScavengerFeed::owd_noise_floor_us(std::optional<std::uint32_t> median_us) noexcept {
  if (!median_us) return 0;
  return static_cast<std::uint32_t>(sat_sub(std::min<std::uint32_t>(*median_us, 4000), 1000));
}

std::uint32_t ScavengerFeed::rate_bps() const {
  return allowance_.phase.kind == sc::BulkPhaseKind::Paused ? 0 : allowance_.rate;
}

bool ScavengerFeed::rtt_signal_due(std::uint64_t now_ns) const {
  return !signal_asked_ || sat_sub(now_ns, *signal_asked_) >= kSignalQueryNs;
}

void ScavengerFeed::reset(std::uint64_t now_ns, std::uint32_t estimate_bps) {
  allowance_ = sc::BulkAllowance{};
  allowance_.rate = reset_rate(estimate_bps);
  sc::detector_reset_with_hold(detector_, now_ns, srtt_ns_);
  delivery_ = sc::DeliveryWindow{};
  idle_ = sc::NoiseSampler{};
  quiet_.clear();
  owd_.clear();
  owd_floor_us_ = 0;
  held_noise_ns_ = 0;
  samples_stale_ = false;
  episodes_logged_ = 0;
  settle_until_ = feed_add(now_ns, std::max<std::uint64_t>(feed_mul(srtt_ns_, 3), 500 * kMsNs));
  ++resets_;
}

void ScavengerFeed::adopt_signal(std::uint64_t now_ns, std::shared_ptr<sc::LimiterState> s,
                                 std::uint32_t estimate_bps) {
  const bool replaced = s && had_signal_;
  if (s) {
    s->attach();
    had_signal_ = true;
  }
  signal_ = std::move(s);
  prev_congestion_events_.reset();
  if (!replaced) return;
  // A migrated connection has a limiter of its own: what the old one measured says nothing
  // of the new path.
  ZV_INFO(kScavTarget, "scavenger: RTT signal replaced (QUIC migration)");
  reset(now_ns, estimate_bps);
}

void ScavengerFeed::note_feedback(std::uint64_t now_ns, const transport::cc::EstimatorSnapshot& s) {
  if (feedback_seen_ && s.feedback <= *feedback_seen_) return;
  feedback_seen_ = s.feedback;
  if (newer_feedback_at_) {
    const std::uint64_t gap = sat_sub(now_ns, *newer_feedback_at_);
    window_.max_feedback_gap_ns = std::max(window_.max_feedback_gap_ns.value_or(0), gap);
    // Without the feedback's own time, its age is the gap since the one before.
    window_.max_feedback_age_ns = std::max(window_.max_feedback_age_ns.value_or(0), gap);
    if (window_.age_count < ScavengerWindow::kAges)
      window_.ages_us[window_.age_count++] = feed_u32(gap / 1000);
  }
  newer_feedback_at_ = now_ns;
}

sc::DelayReason ScavengerFeed::halving_cause(const ScavengerInputs& in,
                                             const std::optional<sc::LimiterSnapshot>& ls) {
  sc::DelayReason from_snapshot = sc::DelayReason::None;
  if (in.snapshot) {
    const auto& s = *in.snapshot;
    const bool loss_high = s.loss >= 0.02;
    if (s.usage == transport::cc::BandwidthUsage::Overuse)
      from_snapshot = sc::DelayReason::Overuse;
    else if (prev_decreases_ && s.decreases > *prev_decreases_)
      from_snapshot = sc::DelayReason::Decrease;
    else if (loss_high && !loss_high_)
      from_snapshot = sc::DelayReason::Loss;
    prev_decreases_ = s.decreases;
    loss_high_ = loss_high;
  }
  const bool headroom = in.headroom_deferrals > prev_deferrals_ ||
                        (in.headroom_trips > prev_trips_ && in.headroom_trip_queue);
  prev_trips_ = in.headroom_trips;
  prev_deferrals_ = in.headroom_deferrals;
  const bool limiter_loss = ls && !in.on_relay && prev_congestion_events_ &&
                            ls->congestion_events > *prev_congestion_events_;
  if (ls)
    prev_congestion_events_ = ls->congestion_events;
  else
    prev_congestion_events_.reset();

  if (headroom) return sc::DelayReason::Headroom;
  if (from_snapshot != sc::DelayReason::None) return from_snapshot;
  if (limiter_loss) return sc::DelayReason::Loss;
  if (ls && ls->min_10ms_8 && *ls->min_10ms_8 >= 20 * kMsNs) return sc::DelayReason::LongRtt;
  return sc::DelayReason::None;
}

void ScavengerFeed::log_episode(std::uint64_t now_ns, std::optional<std::uint64_t> rtt_floor_ns) {
  const auto& v = detector_.verdicts;
  const std::uint64_t sum = feed_add(feed_add(v[0], v[1]), v[2]);
  if (sum == episodes_logged_) return;
  episodes_logged_ = sum;
  if (sum == 0) return;
  const sc::EpisodeReport& r = detector_.report;
  const std::uint64_t span_ms = feed_mul(r.slots, 20);
  const auto budget_kbps = detector_.relay_budget
                               ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     *detector_.relay_budget / 1000, kFeedU32Max))
                               : std::int64_t{-1};
  ZV_INFO(kScavTarget, "scavenger: эпизод relay",
          app::log::text("detector", detector_.enabled ? "on" : "shadow"),
          app::log::field("t0_ms_ago", sat_sub(now_ns, r.t0) / kMsNs),
          app::log::field("sample_kbps", r.sample_bps / 1000),
          app::log::field("bucket_kbps", feed_mul(r.bucket_bytes, 8) / 20),
          app::log::field("slots", r.slots), app::log::field("sent_bytes", r.sent_bytes),
          app::log::field("new_bytes", r.new_bytes),
          app::log::field("new_kbps", span_ms == 0 ? 0 : feed_mul(r.new_bytes, 8) / span_ms),
          app::log::field("lost_bytes", r.lost_bytes),
          app::log::field("expected_bytes", r.expected_bytes),
          app::log::field("unexplained_bytes", r.unexplained_bytes),
          app::log::field("srtt_ms", static_cast<double>(srtt_ns_) / 1e6),
          app::log::field("rtt_base_us", rtt_floor_ns
                                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   *rtt_floor_ns / 1000, kFeedI64Max))
                                             : std::int64_t{-1}),
          app::log::field("below_new", r.below_new.value_or(false)),
          app::log::text("verdict", sc::to_string(r.verdict)),
          app::log::field("relay_budget_kbps", budget_kbps),
          app::log::field("relay_budget_firm",
                          detector_.relay_budget.has_value() && !detector_.budget_tentative));
}

ScavengerLane ScavengerFeed::step(std::uint64_t now_ns, const ScavengerInputs& in) {
  // The loop's interval, at least 1 ms.
  const std::uint64_t interval =
      std::max<std::uint64_t>(last_now_ ? sat_sub(now_ns, *last_now_) : 0, kMsNs);
  last_now_ = now_ns;

  // The RTT, asked at most every 30 ms; a zero RTT keeps the old value.
  if (!rtt_refreshed_ || sat_sub(now_ns, *rtt_refreshed_) >= 30 * kMsNs) {
    rtt_refreshed_ = now_ns;
    if (in.link_rtt_ns != 0) srtt_ns_ = in.link_rtt_ns;
  }
  const std::uint32_t floor_rate = reset_rate(in.estimate_bps);

  // A new path: what the scavenger and the limiter learnt of the old one is of no use.
  if (!epoch_seen_) {
    epoch_seen_ = in.path_epoch_changes;
    allowance_.rate = floor_rate;
  } else if (*epoch_seen_ != in.path_epoch_changes) {
    epoch_seen_ = in.path_epoch_changes;
    if (signal_) sc::reset_limiter(*signal_);
    reset(now_ns, in.estimate_bps);
  }
  if (in.rtt_signal) {
    signal_asked_ = now_ns;
    if (*in.rtt_signal != signal_) adopt_signal(now_ns, *in.rtt_signal, in.estimate_bps);
  }

  // The signal counts on the connection's clock: it is read and written at that time.
  const std::uint64_t signal_now = in.signal_now_ns.value_or(now_ns);
  std::optional<sc::LimiterSnapshot> ls;
  if (signal_) ls = sc::limiter_snapshot(*signal_, signal_now);
  // What the pacer released goes into the limiter's 20 ms send buckets, beside what the
  // connection sent of it: the relay detector compares the two.
  const std::uint64_t delta = prev_released_ ? sat_sub(in.released_total, *prev_released_) : 0;
  if (signal_ && delta > 0) signal_->add_paced(signal_now, delta);
  prev_released_ = in.released_total;
  if (ls) {
    const bool stale =
        ls->delay_samples > 0 && ls->since_last_sample && *ls->since_last_sample >= kFeedStaleNs;
    if (stale && !samples_stale_) sc::detector_reset_with_hold(detector_, now_ns, srtt_ns_);
    samples_stale_ = stale;
  }

  // The video's peak, and the bulk bytes in flight with the rate the peer acknowledges.
  const std::uint64_t peak = peak_.record(now_ns, sat_sub(in.released_total, in.released_bulk));
  video_peak_ = std::max(peak, feed_add(peak_.current_bucket(), in.queued_media));
  std::uint64_t in_flight = 0;
  std::uint64_t acked_rate = 0;
  if (ls) {
    in_flight = sc::record_delivery(delivery_, now_ns, in.released_total, in.released_bulk, *ls);
    if (const auto span = delivery_.ack_span(); span && span->second.at > span->first.at)
      acked_rate = feed_rate(sat_sub(span->second.acked, span->first.acked),
                             span->second.at - span->first.at);
  }

  // Whether bulk traffic may be loading the path: queued in the pacer and neither paused nor
  // resting at the floor.
  const bool paused_phase = allowance_.phase.kind == sc::BulkPhaseKind::Paused;
  const std::uint32_t prev_rate = paused_phase ? 0 : allowance_.rate;
  const bool resting =
      allowance_.rate <= floor_rate &&
      (!allowance_.on ||
       (allowance_.floor_since && sat_sub(now_ns, *allowance_.floor_since) >= allowance_.window));
  const bool loading = in.bulk_queued && !paused_phase && !resting;

  // The RTT queue and the allowance for its jitter, learnt while no bulk traffic runs.
  const std::uint64_t rtt_queue = ls ? ls->queueing_delay : 0;
  const bool idle_reset =
      in.bulk_queued || delivery_.pending_bulk > 0 || !ls || ls->delay_samples == 0;
  idle_.sample(now_ns, idle_reset, 0, ls ? ls->packets : 0, feed_u32(rtt_queue / 1000));
  const std::uint64_t jitter = jitter_allowance_us(idle_.level_us(), prev_rate) * 1000;
  const std::uint64_t rtt_term = sat_sub(rtt_queue, jitter);
  if (!loading && ls && ls->delay_samples > 0) quiet_.add(now_ns, rtt_queue / 1000);
  // Through a relay the path's own noise may hide behind the RTT: the OWD term then counts.
  const bool noisy = options_.noisy_owd == 1 && in.on_relay;
  const auto quiet_median = noisy ? quiet_.median_us() : std::nullopt;
  const bool noisy_path = quiet_median && *quiet_median >= 4000;

  // The one-way queue of the controller above its noise, while its feedback is fresh.
  if (in.snapshot) note_feedback(now_ns, *in.snapshot);
  std::optional<std::uint64_t> owd_term;
  if (in.snapshot) {
    const auto& snap = *in.snapshot;
    const std::uint64_t noise = dur_ns(snap.owd_noise);
    // The noise as it was before bulk traffic started: the traffic must not raise its own
    // allowance.
    if (!in.bulk_queued || held_noise_ns_ == 0) held_noise_ns_ = noise;
    bool fresh = newer_feedback_at_ && sat_sub(now_ns, *newer_feedback_at_) <= 100 * kMsNs;
    if (fresh && noisy) {
      const std::uint64_t floor_ns = ls && ls->rtt_floor ? *ls->rtt_floor : 0;
      fresh = snap.stall_test_sent_at &&
              sat_sub(now_ns, *snap.stall_test_sent_at) <= feed_add(floor_ns, 100 * kMsNs);
    }
    if (fresh) {
      const std::uint64_t queue = dur_ns(snap.queue);
      if (!loading) owd_.add(now_ns, sat_sub(queue, noise) / 1000);
      owd_floor_us_ = owd_noise_floor_us(owd_.median_us());
      owd_term = sat_sub(sat_sub(queue, std::min(noise, held_noise_ns_)),
                         static_cast<std::uint64_t>(owd_floor_us_) * 1000);
    }
  }

  // The queue delay the allowance answers to.
  std::uint8_t src = 2;
  std::uint64_t selected = rtt_term;
  if (owd_term) {
    if (noisy_path && rtt_term < kDeepQueueNs) {
      src = 1;
      selected = *owd_term;
    } else {
      src = 0;
      selected = std::max(*owd_term, rtt_term);
    }
  }
  ++window_.q_src_ticks[src];
  // Feedback older than an RTT and a bit: the RTT term stands in from its send time on.
  std::optional<std::uint64_t> alt_delay;
  std::uint64_t alt_at = 0;
  if (owd_term && !in.headroom_boosted && in.snapshot->stall_test_sent_at &&
      sat_sub(now_ns, *in.snapshot->stall_test_sent_at) > feed_add(srtt_ns_, 30 * kMsNs)) {
    alt_at = *in.snapshot->stall_test_sent_at;
    alt_delay = src == 1 ? 0 : rtt_term;
  }

  const sc::DelayReason cause = halving_cause(in, ls);

  // Relay leg: its budget (lowered to what the detector measured) less the video's peak.
  std::uint64_t relay_kbps = kFeedRelayKbps;
  if (detector_.relay_budget)
    relay_kbps = std::min(relay_kbps, std::max<std::uint64_t>(*detector_.relay_budget / 1000, 1));
  std::optional<std::uint32_t> relay_cap;
  if (in.on_relay) relay_cap = relay_rate_cap(relay_kbps, video_peak_);
  // A connection without a limiter gives neither an RTT queue nor a flight estimate: nothing
  // would stop the lane's growth but the controller's one-way queue, if it has one. Hold it
  // to the room the estimate leaves beside the video.
  std::optional<std::uint32_t> cap = relay_cap;
  if (!ls)
    cap = std::min(cap.value_or(std::numeric_limits<std::uint32_t>::max()),
                   blind_rate_cap(in.estimate_bps, video_peak_));

  // The bulk bytes the path may hold: 30 ms at the larger of the estimate and the
  // acknowledged rate.
  std::optional<std::uint64_t> flight_cap;
  if (ls) {
    std::uint64_t r = std::max<std::uint64_t>(in.estimate_bps, acked_rate);
    if (in.on_relay) r = std::min(r, feed_mul(relay_kbps, 850));
    flight_cap = flight_cap_bytes(r, noisy_path);
  }
  const auto room_short = [&](std::uint64_t room, std::uint32_t rate) {
    return feed_add(room, 16'384) <
           feed_add(feed_mul(feed_bytes(rate, interval), 2), feed_chunk(rate));
  };
  bool no_increase = in.p7_flight_above_cap;
  if (flight_cap)
    no_increase = no_increase || in_flight >= *flight_cap ||
                  room_short(sat_sub(*flight_cap, in_flight), prev_rate);
  const bool writer_limited =
      in.file_backlog_bytes &&
      *in.file_backlog_bytes >
          feed_mul(feed_bytes(prev_rate, std::max<std::uint64_t>(srtt_ns_, 10 * kMsNs)), 2);
  const bool stalled =
      in.feedback_lost || (ls && ls->delay_samples > 0 && ls->in_flight > 0 &&
                           ls->since_last_sample && *ls->since_last_sample >= kFeedStaleNs);

  // The relay detector runs while bulk traffic waits and the feedback flows.
  bool loss = false;
  bool detector_ran = false;
  if (!ls) {
    sc::detector_full_reset(detector_);
  } else if (!in.stream_pending || in.feedback_lost) {
    sc::detector_idle_reset(detector_);
  } else {
    loss = sc::detector_step(detector_, now_ns, ls->acked, ls->lost, ls->rtt_floor, signal_.get(),
                             signal_->bucket_clock(signal_now));
    detector_ran = true;
    log_episode(now_ns, ls->rtt_floor);
  }

  sc::BulkInputs b;
  if (ls) b.sample_key = ls->delay_samples;
  b.relay_cap = cap;
  b.delay = selected;
  b.rtt = srtt_ns_;
  b.alt_at = alt_at;
  b.alt_delay = alt_delay;
  b.floor = floor_rate;
  b.writer_limited = writer_limited;
  b.no_increase = no_increase;
  b.paused = stalled;
  b.eligible = in.stream_pending;
  b.loss = loss;
  b.delay_reason = cause;
  std::uint32_t rate = sc::allowance_step(allowance_, now_ns, b);
  if (detector_ran && detector_.paused_now) {
    // The detector explained the losses by the line: no hold on increases for them.
    detector_.paused_now = false;
    allowance_.loss_hold_until.reset();
  }

  // Limits: a deep queue holds the lane at its minimum; a full flight stops it; a flight
  // short of room for two turns at the rate halves what it may add.
  std::uint32_t floor = floor_rate;
  if (in.stream_pending) {
    ++window_.p7_active_ticks;
    if (selected >= kDeepQueueNs) {
      if (rate > kMinRate || floor != kMinRate) ++window_.p7_deep_ticks;
      rate = std::min(rate, kMinRate);
      floor = kMinRate;
    }
  }
  if (flight_cap && in_flight >= *flight_cap && rate != 0) {
    rate = 0;
    ++window_.p7_flight_ticks;
  } else if (flight_cap) {
    const std::uint64_t room = sat_sub(*flight_cap, in_flight);
    if (room_short(room, rate)) {
      rate = std::min(rate, feed_rate(room / 2, interval));
      floor = std::min(floor, rate);
      if (in.stream_pending) ++window_.p7_room_ticks;
    }
  }

  turn_ = ScavengerTurn{};
  turn_.queue_ns = selected;
  turn_.owd_term_ns = owd_term.value_or(0);
  turn_.rtt_queue_ns = rtt_queue;
  turn_.jitter_ns = jitter;
  turn_.q_src = src;
  if (ls) {
    turn_.rtt_long_ns = ls->min_10ms_8;
    turn_.rtt_base_ns = ls->rtt_floor;
  }
  turn_.relay_cap_bps = relay_cap;
  turn_.p7_flight_bytes = in_flight;
  turn_.p7_flight_cap_bytes = flight_cap;
  turn_.cause = cause;
  return ScavengerLane{rate, std::min(floor, rate)};
}

ScavengerWindow ScavengerFeed::take_window() {
  ScavengerWindow w = window_;
  if (w.age_count > 0) {
    std::sort(w.ages_us.begin(), w.ages_us.begin() + static_cast<std::ptrdiff_t>(w.age_count));
    w.median_feedback_age_ns = static_cast<std::uint64_t>(w.ages_us[w.age_count / 2]) * 1000;
  }
  window_.q_src_ticks = {};
  window_.p7_flight_ticks = window_.p7_deep_ticks = window_.p7_active_ticks =
      window_.p7_room_ticks = 0;
  window_.median_feedback_age_ns.reset();
  window_.max_feedback_age_ns.reset();
  window_.max_feedback_gap_ns.reset();
  window_.age_count = 0;
  return w;
}

}  // namespace zv::host::service
