#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/base/saturating.hpp"

namespace zv::app {
namespace {

constexpr std::string_view kTarget = "zv_app::metrics";
constexpr std::uint64_t kHistLowest = 1;
constexpr std::uint64_t kHistHighest = 3'600'000'000ULL;
constexpr int kHistDigits = 3;
constexpr std::uint64_t kMinCapacity = 64;
constexpr auto kProbeLogInterval = std::chrono::seconds(10);

constexpr std::string_view kStageNames[kMetricsStageCount] = {
    "capture_to_encode_ms", "encode_ms",          "pacer_drain_ms", "net_ms",
    "reassembly_wait_ms",   "decode_ms",          "queue_ms",       "present_to_vblank_ms",
    "input_e2e_ms",         "host_cursor_age_us", "ttff_ms",        "files_scavenger_queue_ms",
};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

std::string pad_right(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  return std::string(s) + std::string(n < width ? width - n : 0, ' ');
}

AppError export_error(const MetricsError& e) {
  return AppError{AppError::Metrics{e.text(), e.debug()}};
}

}  // namespace

std::string_view metrics_stage_name(MetricsStage stage) {
  const auto i = static_cast<std::size_t>(stage);
  return i < kMetricsStageCount ? kStageNames[i] : std::string_view();
}

MetricsHub::MetricsHub(const MetricsSettings& options, MonotonicClock clock)
    : clock_(clock ? std::move(clock)
                   : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {
  const std::uint64_t capacity = std::max(options.ring_capacity, kMinCapacity);
  ring_.resize(static_cast<std::size_t>(capacity));
  stage_histograms_.reserve(kMetricsStageCount);
  for (std::size_t i = 0; i < kMetricsStageCount; ++i)
    stage_histograms_.emplace_back(kHistLowest, kHistHighest, kHistDigits);
}

std::vector<FrameTimings> MetricsHub::frame_log() const {
  std::lock_guard lock(mu_);
  return frame_log_;
}

bool MetricsHub::poisoned() const {
  std::lock_guard lock(mu_);
  return poisoned_;
}

std::shared_ptr<MetricsHub> metrics_new(const MetricsSettings& options,
                                        MetricsHub::MonotonicClock clock) {
  auto hub = std::make_shared<MetricsHub>(options, std::move(clock));
  metrics_set_field(*hub, !options.csv_path.empty() && options.frames_csv);
  return hub;
}

void metrics_set_field(MetricsHub& hub, bool keep_frames) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_) return;
  hub.keep_frames_ = keep_frames;
}

bool metrics_push_event(MetricsHub& hub, const FrameTimings& record) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_) return false;
  const std::uint64_t cap = hub.ring_.size();
  const std::uint64_t pending = (hub.tail_ + 2 * cap - hub.head_) % (2 * cap);
  if (pending == cap) return false;
  hub.ring_[static_cast<std::size_t>(hub.tail_ % cap)] = record;
  hub.tail_ = (hub.tail_ + 1) % (2 * cap);
  return true;
}

void MetricsHub::record_stage_locked(std::size_t stage, std::uint64_t ns) {
  if (stage >= stage_histograms_.size()) return;
  std::uint64_t us = sat_add(ns, 500) / 1000;
  if (stage != static_cast<std::size_t>(MetricsStage::FilesScavengerQueue))
    us = std::max<std::uint64_t>(us, 1);
  us = std::min(us, kHistHighest);
  stage_histograms_[stage].record(us);
}

std::uint64_t metrics_push_frame(MetricsHub& hub, std::uint64_t max) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_) return 0;
  try {
    const std::uint64_t cap = hub.ring_.size();
    std::uint64_t pending = (hub.tail_ + 2 * cap - hub.head_) % (2 * cap);
    const std::uint64_t take = std::min(pending, max);
    if (take == 0) return 0;
    if (hub.keep_frames_)
      hub.frame_log_.reserve(hub.frame_log_.size() + static_cast<std::size_t>(take));
    for (std::uint64_t n = 0; n < take; ++n) {
      const FrameTimings& r = hub.ring_[static_cast<std::size_t>(hub.head_ % cap)];
      for (std::size_t s = 0; s < std::size(metrics::kFrameStagePairs); ++s) {
        const auto start = r.*metrics::kFrameStagePairs[s].start;
        const auto end = r.*metrics::kFrameStagePairs[s].end;
        if (start != 0 && start <= end) hub.record_stage_locked(s, end - start);
      }
      if (hub.keep_frames_) hub.frame_log_.push_back(r);
      hub.head_ = (hub.head_ + 1) % (2 * cap);
    }
    return take;
  } catch (...) {
    // Out of memory for the per-frame log: the hub's state is no longer trustworthy.
    hub.poisoned_ = true;
    return 0;
  }
}

void metrics_record_stage(MetricsHub& hub, std::uint8_t stage, std::uint64_t duration_ns) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_) return;
  hub.record_stage_locked(stage, duration_ns);
}

std::optional<ClockProbeFilter::Discard> ClockProbeFilter::feed(std::uint64_t t1, std::uint64_t t2,
                                                                std::uint64_t t3,
                                                                std::uint64_t t4) {
  __extension__ typedef __int128 i128;
  const i128 rtt128 = (i128(t4) - i128(t1)) - (i128(t3) - i128(t2));
  const i128 offset = ((i128(t2) + i128(t3)) - (i128(t1) + i128(t4))) / 2;
  if (rtt128 < 0 || rtt128 > i128(kMaxRttNs)) return std::nullopt;
  if (offset > i128(std::numeric_limits<std::int64_t>::max()) ||
      offset < i128(std::numeric_limits<std::int64_t>::min())) {
    return std::nullopt;
  }
  const auto rtt = static_cast<std::uint64_t>(rtt128);
  std::optional<std::uint64_t> reference;
  if (!have_min) {
    have_min = true;
    min_rtt = rtt;
    window_start = t4;
  } else {
    const std::uint64_t elapsed = t4 > window_start ? t4 - window_start : 0;
    if (elapsed >= 2 * kReferenceWindowNs) {
      have_prev = false;
      window_start = t4;
      min_rtt = rtt;
    } else if (elapsed >= kReferenceWindowNs) {
      prev_min_rtt = min_rtt;
      have_prev = true;
      window_start = t4;
      min_rtt = rtt;
      reference = prev_min_rtt;
    } else {
      reference = have_prev ? std::min(prev_min_rtt, min_rtt) : min_rtt;
      min_rtt = std::min(min_rtt, rtt);
    }
  }
  if (reference) {
    const std::uint64_t limit = sat_add(*reference, std::max(*reference, kMinSlackNs));
    if (rtt > limit) return Discard{rtt, *reference, limit};
  }
  samples.push_back(ProbeSample{t4, rtt});
  while (!samples.empty()) {
    const std::uint64_t age = t4 > samples.front().received ? t4 - samples.front().received : 0;
    if (age <= kSampleWindowNs) break;
    samples.pop_front();
  }
  return std::nullopt;
}

void filter_clock_probe(MetricsHub& hub, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                        std::uint64_t t4) {
  std::optional<ClockProbeFilter::Discard> discard;
  {
    std::lock_guard lock(hub.mu_);
    if (hub.poisoned_) return;
    try {
      discard = hub.probe_filter_.feed(t1, t2, t3, t4);
    } catch (...) {
      hub.poisoned_ = true;
      return;
    }
  }
  if (!discard) return;
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(hub.limiter_mu_);
    if (hub.limiter_poisoned_) return;
    const auto now = hub.clock_();
    if (hub.last_logged_ && now - *hub.last_logged_ < kProbeLogInterval) {
      hub.suppressed_ += 1;
      return;
    }
    suppressed = hub.suppressed_;
    hub.last_logged_ = now;
    hub.suppressed_ = 0;
  }
  ZV_INFO(kTarget, "часы: проба отброшена — RTT выше опорного минимума",
          log::field("rtt_us", discard->rtt / 1000),
          log::field("min_rtt_us", discard->reference / 1000),
          log::field("limit_us", discard->limit / 1000), log::field("suppressed", suppressed));
}

std::optional<std::uint64_t> metrics_min_window(MetricsHub& hub) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_ || hub.probe_filter_.samples.empty()) return std::nullopt;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (const auto& s : hub.probe_filter_.samples) best = std::min(best, s.rtt);
  return best;
}

std::string metrics_summary_table(MetricsHub& hub) {
  std::lock_guard lock(hub.mu_);
  if (hub.poisoned_) return {};
  std::string out = pad_right("стадия", 20);
  for (std::string_view h : {"медиана,мс", "p95,мс", "p99,мс", "max,мс"})
    out += " | " + pad_left(h, 10);
  out += " | " + pad_left("n", 8) + "\n";
  for (std::size_t i = 0; i < kMetricsStageCount; ++i) {
    const auto& h = hub.stage_histograms_[i];
    out += pad_right(kStageNames[i], 20);
    if (h.total_count() == 0) {
      for (int k = 0; k < 4; ++k) out += " | " + pad_left("—", 10);
      out += " | " + pad_left("0", 8) + "\n";
      continue;
    }
    for (std::uint64_t v : {h.value_at_quantile(0.5), h.value_at_quantile(0.95),
                            h.value_at_quantile(0.99), h.max()}) {
      out += " | " + pad_left(fmt::format("{:.3f}", static_cast<double>(v) / 1000.0), 10);
    }
    out += " | " + pad_left(fmt::format("{}", h.total_count()), 8) + "\n";
  }
  return out;
}

std::expected<MetricsExport, AppError> metrics_export_csv(MetricsHub& hub,
                                                          const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::span<const SummaryRow> rows) {
  metrics_push_frame(hub, std::numeric_limits<std::uint64_t>::max());
  MetricsExport result;
  {
    std::lock_guard lock(hub.mu_);
    if (hub.poisoned_)
      return std::unexpected(AppError{AppError::Logging{std::string(kMetricsPoisoned)}});
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(export_error(MetricsError::io(ec)));
    result.frames_path = dir / (std::string(name) + ".csv");
    result.summary_path = dir / (std::string(name) + ".summary.csv");
    result.frames_written = hub.keep_frames_;
    if (hub.keep_frames_) {
      if (auto r = metrics::write_frames_csv(result.frames_path, hub.frame_log_); !r) {
        return std::unexpected(export_error(r.error()));
      }
    }
    std::vector<metrics::StageSummary> stages;
    stages.reserve(kMetricsStageCount);
    for (std::size_t i = 0; i < kMetricsStageCount; ++i) {
      const auto& h = hub.stage_histograms_[i];
      metrics::StageSummary s{kStageNames[i], std::nullopt};
      if (h.total_count() > 0) {
        s.values =
            metrics::StageSummary::Values{h.value_at_quantile(0.5), h.value_at_quantile(0.95),
                                          h.value_at_quantile(0.99), h.max(), h.total_count()};
      }
      stages.push_back(s);
    }
    if (auto r = metrics::write_summary_csv(result.summary_path, stages); !r) {
      return std::unexpected(export_error(r.error()));
    }
    // What was written is on disk now; keeping it would grow the log for the life of the hub
    // and repeat every earlier session in the next export.
    hub.frame_log_.clear();
    hub.frame_log_.shrink_to_fit();
  }
  if (!rows.empty()) {
    if (auto r = metrics::append_summary_rows(result.summary_path, rows); !r) {
      return std::unexpected(export_error(r.error()));
    }
  }
  return result;
}

}  // namespace zv::app
