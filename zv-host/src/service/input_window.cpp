#include "service/input_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kInputWindowTarget = "zv_host::service::input_window";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t e2e(std::uint32_t host_p95_us, std::uint32_t rtt_min_us) {
  return sat_add<std::uint32_t>(host_p95_us, rtt_min_us / 2);
}
std::uint8_t phase_of(std::uint8_t cell) {
  return cell == kPhaseBulk || cell == kPhaseAfter ? cell : std::uint8_t{kPhaseBase};
}

}  // namespace

std::string_view bulk_phase_name(std::uint8_t phase) noexcept {
  switch (phase) {
    case kPhaseBulk:
      return "bulk";
    case kPhaseAfter:
      return "after";
    default:
      return "base";
  }
}

template <std::size_t B, std::uint32_t W>
void LatencyCounts<B, W>::add_sample(std::uint32_t us) noexcept {
  const std::size_t i = std::min<std::size_t>(us / W, B - 1);
  buckets[i] = sat_add<std::uint32_t>(buckets[i], 1);
  max_us = std::max(max_us, us);
}

template <std::size_t B, std::uint32_t W>
void LatencyCounts<B, W>::add(const LatencyCounts& o) noexcept {
  for (std::size_t i = 0; i < B; ++i) buckets[i] = sat_add<std::uint32_t>(buckets[i], o.buckets[i]);
  max_us = std::max(max_us, o.max_us);
}

template <std::size_t B, std::uint32_t W>
void LatencyCounts<B, W>::add(const metrics::HostLatencyHistogram::Snapshot& s) noexcept {
  // The shared histogram has the host layout; the RTT counts never take one.
  if constexpr (B == metrics::HostLatencyHistogram::kBuckets) {
    for (std::size_t i = 0; i < B; ++i)
      buckets[i] = sat_add<std::uint32_t>(buckets[i], s.buckets[i]);
    max_us = std::max(max_us, s.max_us);
  }
}

template <std::size_t B, std::uint32_t W>
std::uint64_t LatencyCounts<B, W>::count() const noexcept {
  std::uint64_t c = 0;
  for (const auto b : buckets) c += b;
  return c;
}

template <std::size_t B, std::uint32_t W>
std::optional<std::uint32_t> LatencyCounts<B, W>::percentile(
    std::uint32_t permille) const noexcept {
  const std::uint64_t c = count();
  if (c == 0) return std::nullopt;
  const std::uint64_t rank = std::max<std::uint64_t>((c * permille + 999) / 1000, 1);
  std::uint64_t run = 0;
  std::size_t i = 0;
  for (; i < B; ++i) {
    run += buckets[i];
    if (run >= rank) break;
  }
  if (i >= B) i = B - 1;
  const std::uint32_t lower = static_cast<std::uint32_t>(i) * W;
  if (i == B - 1) return std::max(max_us, lower);
  return std::min(std::max(max_us, lower), lower + W);
}

template struct LatencyCounts<64, 125>;
template struct LatencyCounts<256, 250>;

InputWindowSummary summarize_input_window(const HostLatencyCounts& host, const RttCounts& rtt,
                                          std::uint64_t input_ticks,
                                          std::optional<std::uint32_t> rtt_min_us) noexcept {
  InputWindowSummary s;
  s.n = host.count();
  s.input_ticks = input_ticks;
  s.rtt_samples = rtt.count();
  s.host_p50_us = host.percentile(500).value_or(0);
  s.host_p95_us = host.percentile(950).value_or(0);
  s.host_max_us = host.max_us;
  s.srtt_p50_us = rtt.percentile(500).value_or(0);
  s.srtt_p95_us = rtt.percentile(950).value_or(0);
  s.rtt_min_us = rtt_min_us.value_or(0);
  s.e2e_p95_us = s.n == 0 ? 0 : e2e(s.host_p95_us, s.rtt_min_us);
  return s;
}

InputPhaseStats phase_stats(const InputWindowAccumulators& a, std::uint8_t phase,
                            std::optional<std::uint32_t> rtt_min_us) noexcept {
  const auto& host = a.phase_host[phase];
  const auto& rtt = a.phase_rtt[phase];
  InputPhaseStats s;
  s.n = host.count();
  s.rtt_samples = rtt.count();
  s.host_p95_us = host.percentile(950).value_or(0);
  s.rtt_p95_us = rtt.percentile(950).value_or(0);
  if (s.n != 0) s.e2e_p95_us = rtt_min_us ? e2e(s.host_p95_us, *rtt_min_us) : s.host_p95_us;
  return s;
}

InputVerdict judge_input_verdict(const InputPhaseStats& base, const InputPhaseStats& bulk,
                                 std::uint32_t p7_share_permille) {
  InputVerdict v;
  if (base.n >= 200 && bulk.n >= 200) {
    v.host_delta_p95_us =
        static_cast<std::int64_t>(bulk.host_p95_us) - static_cast<std::int64_t>(base.host_p95_us);
    v.srtt_delta_p95_us =
        static_cast<std::int64_t>(bulk.rtt_p95_us) - static_cast<std::int64_t>(base.rtt_p95_us);
    v.impact_ms = (0.5 * static_cast<double>(v.srtt_delta_p95_us) +
                   static_cast<double>(v.host_delta_p95_us)) /
                  1000.0;
    v.verdict = v.impact_ms >= 5.0 ? "FAIL" : "PASS";
  }
  if (p7_share_permille != kU32Max)
    v.p7_share_pct = fmt::format("{:.1f}", p7_share_permille / 10.0);
  return v;
}

namespace {

template <typename... Extra>
void log_window_line(std::string_view message, const InputWindowSummary& s, Extra&&... extra) {
  ZV_INFO(
      kInputWindowTarget, message, std::forward<Extra>(extra)..., app::log::field("n", s.n),
      app::log::field("input_ticks", s.input_ticks), app::log::field("host_p50_us", s.host_p50_us),
      app::log::field("host_p95_us", s.host_p95_us), app::log::field("host_max_us", s.host_max_us),
      app::log::field("srtt_p50_us", s.srtt_p50_us), app::log::field("srtt_p95_us", s.srtt_p95_us),
      app::log::field("rtt_min_us", s.rtt_min_us), app::log::field("e2e_p95_us", s.e2e_p95_us));
}

}  // namespace

void log_input_window(const InputWindowSummary& s, std::uint8_t phase) {
  if (phase == kNoPhase)
    log_window_line("ввод: окно 2 с", s);
  else
    log_window_line("ввод: окно 2 с", s, app::log::text("phase", bulk_phase_name(phase)));
}

void report_input_window(const InputWindowSummary& s) {
  log_window_line("ввод: итог сессии", s);
}

void judge_files_impact_on_input(const InputWindowAccumulators& a, const BulkTestState& bulk,
                                 std::optional<std::uint32_t> rtt_min_us) {
  const auto base = phase_stats(a, kPhaseBase, rtt_min_us);
  const auto during = phase_stats(a, kPhaseBulk, rtt_min_us);
  const auto after = phase_stats(a, kPhaseAfter, rtt_min_us);
  ZV_INFO(kInputWindowTarget, "ввод: итог фазы", app::log::field("base_n", base.n),
          app::log::field("base_host_p95_us", base.host_p95_us),
          app::log::field("base_srtt_p95_us", base.rtt_p95_us),
          app::log::field("base_e2e_p95_us", base.e2e_p95_us), app::log::field("bulk_n", during.n),
          app::log::field("bulk_host_p95_us", during.host_p95_us),
          app::log::field("bulk_srtt_p95_us", during.rtt_p95_us),
          app::log::field("bulk_e2e_p95_us", during.e2e_p95_us),
          app::log::field("after_n", after.n),
          app::log::field("after_host_p95_us", after.host_p95_us),
          app::log::field("after_srtt_p95_us", after.rtt_p95_us),
          app::log::field("after_e2e_p95_us", after.e2e_p95_us));
  const auto v =
      judge_input_verdict(base, during, bulk.p7_share_permille->load(std::memory_order_relaxed));
  ZV_INFO(kInputWindowTarget,
          "A10:", app::log::field("files_impact_on_input_latency_ms", v.impact_ms),
          app::log::field("host_delta_p95_us", v.host_delta_p95_us),
          app::log::field("srtt_delta_p95_us", v.srtt_delta_p95_us),
          app::log::text("p7_share_at_saturation_pct", v.p7_share_pct),
          app::log::text("verdict", v.verdict));
}

std::optional<std::uint32_t> rtt_min_us_of(std::optional<std::uint64_t> ns) noexcept {
  if (!ns) return std::nullopt;
  if (*ns < 4'294'967'296'000ull) return static_cast<std::uint32_t>(*ns / 1000);
  return kU32Max;
}

InputWindows::InputWindows(metrics::HostLatencyHistogram& shared, std::optional<BulkTestState> bulk,
                           std::uint64_t now_ns, std::uint64_t input_ticks)
    : InputWindows([&shared] { return shared.drain(); }, std::move(bulk), now_ns, input_ticks) {}

InputWindows::InputWindows(Drain drain, std::optional<BulkTestState> bulk, std::uint64_t now_ns,
                           std::uint64_t input_ticks)
    : drain_(std::move(drain)), bulk_(std::move(bulk)), window_start_ns_(now_ns) {
  (void)drain_();
  acc_.window_tick_baseline = acc_.session_tick_baseline = input_ticks;
}

void InputWindows::drain_shared() {
  const auto s = drain_();
  acc_.window_host.add(s);
  acc_.session_host.add(s);
}

std::optional<InputWindowSummary> InputWindows::tick(std::uint64_t now_ns,
                                                     const InputTickReadings& r) {
  if (!r.active) return std::nullopt;
  if (!started_) {
    // Accounting begins with the session's activation, up to a tick (more on a busy machine)
    // before this one. The viewer's input is let through only from the activation on, so what
    // the injection counted since the windows were made is this session's first input: its
    // samples and ticks stay with the baselines taken then (drained and reset here, a script
    // that types at once would count for nothing).
    started_ = true;
    window_start_ns_ = now_ns;
    last_phase_ = bulk_ ? kPhaseBase : kNoPhase;
  }
  acc_.window_rtt.add_sample(r.rtt_us);
  acc_.session_rtt.add_sample(r.rtt_us);
  if (sat_sub(now_ns, window_start_ns_) / 1'000'000'000 < 2) return std::nullopt;
  return close_window(now_ns, r);
}

InputWindowSummary InputWindows::close_window(std::uint64_t now_ns, const InputTickReadings& r) {
  window_start_ns_ = now_ns;
  drain_shared();

  std::uint8_t logged = kNoPhase, counted = kNoPhase;
  if (bulk_) {
    logged = phase_of(bulk_->phase->load(std::memory_order_relaxed));
    counted = phase_of(bulk_->phase->load(std::memory_order_relaxed));
    // The first seconds of a session settle; they count for no phase.
    if (counted == kPhaseBase && bulk_->elapsed_ms->load(std::memory_order_relaxed) <
                                     std::min<std::uint64_t>(bulk_->start_after_ms, 10'000))
      counted = kNoPhase;
  }
  const auto summary =
      summarize_input_window(acc_.window_host, acc_.window_rtt,
                             sat_sub(r.input_ticks, acc_.window_tick_baseline), r.rtt_min_us);
  if (counted != kNoPhase) {
    acc_.phase_host[counted].add(acc_.window_host);
    acc_.phase_rtt[counted].add(acc_.window_rtt);
  }
  acc_.window_host = {};
  acc_.window_rtt = {};
  acc_.window_tick_baseline = r.input_ticks;
  log_input_window(summary, logged);
  if (logged != kNoPhase && bulk_ && logged != last_phase_) {
    last_phase_ = logged;
    judge_files_impact_on_input(acc_, *bulk_, r.rtt_min_us);
  }
  return summary;
}

InputWindowAccumulators InputWindows::finish(std::uint64_t input_ticks) {
  drain_shared();
  acc_.window_host = {};
  acc_.window_rtt = {};
  acc_.window_tick_baseline = input_ticks;
  return acc_;
}

InputWindowSummary InputWindows::session_summary(const InputWindowAccumulators& a,
                                                 std::uint64_t input_ticks,
                                                 std::optional<std::uint32_t> rtt_min_us) noexcept {
  return summarize_input_window(a.session_host, a.session_rtt,
                                sat_sub(input_ticks, a.session_tick_baseline), rtt_min_us);
}

}  // namespace zv::host::service
