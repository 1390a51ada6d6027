#include "service/video/scavenger_feed.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>

#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kScavTarget = "zv_host::service::scavenger";
constexpr std::uint64_t kMsNs = 1'000'000;
namespace sc = transport::scavenger;

std::uint64_t usub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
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
    ZV_WARN(kScavTarget, "scavenger: детектор полисера relay включён (ADR-0443, только для опытов)",
            app::log::text("knob", "ZV_TEST_RELAY_POLICER_DETECTOR"));
  }
  const auto owd = switch_word(noisy_owd);
  if (owd == "on") {
    ZV_WARN(kScavTarget,
            "scavenger: ручка опыта шумного пути = on — как по умолчанию: только путь через "
            "relay, прямой путь не меняется (ADR-0541)",
            app::log::text("knob", "ZV_TEST_SCAVENGER_NOISY_OWD"),
            app::log::field("noisy_owd", true));
  } else if (owd == "off") {
    o.noisy_owd = 0;
    ZV_WARN(kScavTarget,
            "scavenger: шумный путь (ADR-0463 п.2) выключен ручкой опыта — контроль, как "
            "0.4.18–0.4.31 (ADR-0541)",
            app::log::text("knob", "ZV_TEST_SCAVENGER_NOISY_OWD"),
            app::log::field("noisy_owd", false));
  }
  return o;
}

ScavengerOptions load_scavenger_options() {
  return scavenger_options_from(env("ZV_TEST_RELAY_POLICER_DETECTOR"),
                                env("ZV_TEST_SCAVENGER_NOISY_OWD"));
}

std::uint32_t ScavengerFeed::reset_rate(std::uint32_t estimate_bps) noexcept {
  return std::max<std::uint32_t>(estimate_bps / 20, kMinRate);
}

std::uint32_t ScavengerFeed::rate_cap(std::uint32_t estimate_bps,
                                      std::uint64_t video_peak_bytes) noexcept {
  const std::uint64_t budget = static_cast<std::uint64_t>(estimate_bps) * 85 / 100;
  const std::uint64_t video = video_peak_bytes > std::numeric_limits<std::uint64_t>::max() / 80
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : video_peak_bytes * 80;  // bytes per 100 ms as bit/s
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(usub(budget, video), std::numeric_limits<std::uint32_t>::max()));
}

void ScavengerFeed::reset(std::uint64_t now_ns, std::uint32_t estimate_bps) {
  rate_ = reset_rate(estimate_bps);
  allowance_ = sc::BulkAllowance{};
  allowance_.rate = rate_;
  settle_until_ = now_ns + std::max<std::uint64_t>(3 * srtt_ns_, 500 * kMsNs);
  ++resets_;
}

void ScavengerFeed::note_feedback(std::uint64_t now_ns, const transport::cc::EstimatorSnapshot& s) {
  if (feedback_seen_ && s.feedback <= *feedback_seen_) return;
  feedback_seen_ = s.feedback;
  if (newer_feedback_at_) {
    const std::uint64_t gap = usub(now_ns, *newer_feedback_at_);
    window_.max_feedback_gap_ns = std::max(window_.max_feedback_gap_ns.value_or(0), gap);
    // Without the feedback's own time, its age is the gap since the one before.
    window_.max_feedback_age_ns = std::max(window_.max_feedback_age_ns.value_or(0), gap);
    if (window_.age_count < ScavengerWindow::kAges)
      window_.ages_us[window_.age_count++] = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(gap / 1000, std::numeric_limits<std::uint32_t>::max()));
  }
  newer_feedback_at_ = now_ns;
}

sc::DelayReason ScavengerFeed::halving_cause(const ScavengerInputs& in) {
  sc::DelayReason cause = sc::DelayReason::None;
  if (in.snapshot) {
    const auto& s = *in.snapshot;
    const bool loss_high = s.loss >= 0.02;
    if (s.usage == transport::cc::BandwidthUsage::Overuse)
      cause = sc::DelayReason::Overuse;
    else if (prev_decreases_ && s.decreases > *prev_decreases_)
      cause = sc::DelayReason::Decrease;
    else if (loss_high && !loss_high_)
      cause = sc::DelayReason::Loss;
    prev_decreases_ = s.decreases;
    loss_high_ = loss_high;
  }
  if (in.headroom_deferrals > prev_deferrals_ ||
      (in.headroom_trips > prev_trips_ && in.headroom_trip_queue))
    cause = sc::DelayReason::Headroom;
  prev_trips_ = in.headroom_trips;
  prev_deferrals_ = in.headroom_deferrals;
  return cause;
}

ScavengerLane ScavengerFeed::step(std::uint64_t now_ns, const ScavengerInputs& in) {
  last_now_ = now_ns;
  prev_released_ = in.released_total;

  // The RTT, asked at most every 30 ms; a zero RTT keeps the old value.
  if (!rtt_refreshed_ || usub(now_ns, *rtt_refreshed_) >= 30 * kMsNs) {
    rtt_refreshed_ = now_ns;
    if (in.link_rtt_ns != 0) srtt_ns_ = in.link_rtt_ns;
  }
  const std::uint32_t floor_rate = reset_rate(in.estimate_bps);

  // A new path: what the scavenger learnt of the old one is of no use.
  if (!epoch_seen_) {
    epoch_seen_ = in.path_epoch_changes;
    rate_ = floor_rate;
    allowance_.rate = rate_;
  } else if (*epoch_seen_ != in.path_epoch_changes) {
    epoch_seen_ = in.path_epoch_changes;
    reset(now_ns, in.estimate_bps);
  }

  // The queue the scavenger answers to: the controller's one-way queue above its noise, while
  // its feedback is fresh (at most 100 ms since a newer report).
  if (in.snapshot) note_feedback(now_ns, *in.snapshot);
  std::optional<std::uint64_t> owd_term;
  if (in.snapshot && newer_feedback_at_ && usub(now_ns, *newer_feedback_at_) <= 100 * kMsNs)
    owd_term = usub(dur_ns(in.snapshot->queue), dur_ns(in.snapshot->owd_noise));
  // The link's RTT above its floor is not known here: the RTT term is 0.
  const std::uint64_t rtt_term = 0;
  std::uint8_t src = 2;
  std::uint64_t selected = rtt_term;
  if (owd_term) {
    src = 0;
    selected = std::max(*owd_term, rtt_term);
  }
  ++window_.q_src_ticks[src];

  const sc::DelayReason cause = halving_cause(in);
  // Without a delay signal of the path itself the lane is held to the room the estimate
  // leaves beside the video.
  const std::uint64_t peak = video_peak_.record(now_ns, usub(in.released_total, in.released_bulk));
  const std::uint32_t cap = rate_cap(in.estimate_bps, peak);
  turn_ = ScavengerTurn{selected, owd_term.value_or(0), src, cap, cause};

  sc::BulkInputs b;
  if (in.snapshot) b.sample_key = in.snapshot->feedback;
  b.delay = selected;
  b.rtt = srtt_ns_;
  b.floor = floor_rate;
  b.no_increase = in.p7_flight_above_cap;
  b.paused = in.feedback_lost;
  b.eligible = in.stream_pending;
  b.delay_reason = cause;
  b.relay_cap = cap;
  std::uint32_t rate = sc::allowance_step(allowance_, now_ns, b);

  // Limits: a deep queue holds the lane at its minimum.
  std::uint32_t floor = floor_rate;
  if (in.stream_pending) {
    ++window_.p7_active_ticks;
    if (selected >= kDeepQueueNs) {
      if (rate > kMinRate || floor > kMinRate) ++window_.p7_deep_ticks;
      rate = std::min(rate, kMinRate);
      floor = kMinRate;
    }
  }
  rate_ = rate;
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
