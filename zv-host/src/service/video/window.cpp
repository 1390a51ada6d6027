// The pacing loop's two-second window: the timer, the window's own accumulators and its
// records in their order (encoder, congestion, pacing thread, FEC).
#include "service/video/window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "service/video/frame_metrics.hpp"
#include "service/video/pacing_loop.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {

// The records below share this log target, so a single filter setting covers the window's whole
// output.
constexpr std::string_view kWindowTarget = "zv_host::service::video";
namespace lg = app::log;
namespace pc = transport::pacer;
using u128 = WindowU128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps a 128-bit figure to 64 bits where a plain cast would keep only the low bits. An absurdly
// large result then shows as the maximum and not as a small, plausible number.
std::uint64_t window_sat_u64(u128 v) {
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

// Converts to whole microseconds, cutting off the rest: 1,999 ns gives 1. Zero and negative
// durations give 0; cast to unsigned, a negative count would turn into an enormous value.
std::uint64_t us_of(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) / 1000 : 0;
}

// Normal leaves the switch and shares the final return, so a value that matches no enumerator also
// reads "Normal". With no default label, a compiler that warns about unhandled enumerators can
// still point at a newly added one.
std::string_view usage_name(transport::cc::BandwidthUsage u) {
  switch (u) {
    case transport::cc::BandwidthUsage::Overuse:
      return "Overuse";
    case transport::cc::BandwidthUsage::Underuse:
      return "Underuse";
    case transport::cc::BandwidthUsage::Normal:
      break;
  }
  return "Normal";
}

// Built like usage_name: Hold, and a value outside the enumeration, fall through to the last
// return.
std::string_view action_name(transport::cc::RateControlState a) {
  switch (a) {
    case transport::cc::RateControlState::Increase:
      return "Increase";
    case transport::cc::RateControlState::Decrease:
      return "Decrease";
    case transport::cc::RateControlState::Hold:
      break;
  }
  return "Hold";
}

}  // namespace

// Adds up the target over time as a step function: the interval that ends now is charged to the
// target and the silence flag given on the previous call, which were in force during it. With 10
// Mbit/s at 0 s, 20 Mbit/s at 1 s and another call at 2 s, the integral covers one second of each
// and the average is 15 Mbit/s. The first call has no interval behind it and only stores its
// values.
void TargetAccounting::step(std::uint64_t now_ns, std::uint32_t target_bps, bool silent) noexcept {
  if (last_ns) {
    const std::uint64_t d = delta_since(now_ns, *last_ns);
    window_ns += d;
    // Widened before the multiplication: bit/s times nanoseconds outgrows 64 bits quickly. At 100
    // Mbit/s, a sum over about 184 s would already wrap.
    integral += static_cast<u128>(last_target_bps) * d;
    if (last_silent) silent_ns += d;
  }
  last_ns = now_ns;
  last_target_bps = target_bps;
  last_silent = silent;
}

// The integral is in bit/s × ns, so dividing by the accumulated nanoseconds gives bit/s again.
// Before any time has accumulated it answers with the last target, which avoids a division by zero
// and gives 0 only if that target is 0.
std::uint32_t TargetAccounting::average_bps() const noexcept {
  if (window_ns == 0) return last_target_bps;
  const u128 avg = integral / window_ns;
  return avg > kU32Max ? kU32Max : static_cast<std::uint32_t>(avg);
}

// Clears the sums but keeps last_ns, last_target_bps and last_silent. The next step therefore
// charges the time since the last step to the new window, and no time is lost between two windows.
void TargetAccounting::restart() noexcept {
  window_ns = 0;
  integral = 0;
  silent_ns = 0;
}

// Returns the 99th percentile and the maximum, or zeros for no samples. It sorts the caller's
// samples in place, so their order in time is gone afterwards; window_step clears them right after
// the call.
std::pair<std::uint32_t, std::uint32_t> iteration_p99_max(
    std::span<std::uint32_t> samples) noexcept {
  const std::size_t n = samples.size();
  if (n == 0) return {0, 0};
  // Few samples are sorted by insertion, the rest by std::sort. The j > 0 test has to stay ahead
  // of the comparison, since samples[j - 1] would otherwise be read before the start of the span.
  if (n < 21) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = i; j > 0 && samples[j - 1] > samples[j]; --j)
        std::swap(samples[j - 1], samples[j]);
  } else {
    std::sort(samples.begin(), samples.end());
  }
  // The percentile index is rounded down: 200 samples give 199 × 99 / 100 = 197, the third
  // largest. With two samples the index is 0, so the p99 is then the smaller one, while the
  // maximum is still the last element.
  return {samples[(n - 1) * 99 / 100], samples[n - 1]};
}

// Estimates two percentiles from a histogram with 50 µs buckets by walking it until the running
// sum reaches the wanted rank. The answer is the upper edge of the bucket reached, held down to
// the largest age seen. With 10 samples, 4 in the first bucket and 3 in the second, the median is
// rank 5 and gives 100 µs, or max_age_us if that is less.
std::pair<std::uint64_t, std::uint64_t> cursor_age_p50_p95(std::span<const std::uint32_t> buckets,
                                                           std::uint64_t count,
                                                           std::uint64_t max_age_us) noexcept {
  if (count == 0 || buckets.empty()) return {0, 0};
  const auto at = [&](std::uint64_t percent) {
    // The rank is rounded up and is at least 1: for 10 samples, 95 % gives (950 + 99) / 100 = 10.
    // A rank of 0 would be met by an empty first bucket.
    const std::uint64_t target = std::max<std::uint64_t>(1, (count * percent + 99) / 100);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      sum += buckets[i];
      if (sum >= target) {
        // The last bucket is treated as having no upper edge, so the largest age seen stands in
        // for it.
        if (i + 1 == buckets.size()) return max_age_us;
        return std::min<std::uint64_t>((i + 1) * 50, max_age_us);
      }
    }
    // Reached when the buckets add up to less than the rank asked for, that is when count is
    // larger than their sum.
    return max_age_us;
  };
  return {at(50), at(95)};
}

// Two decimals, as in "0.33" for 1 over 3. A zero denominator or a result that is not finite
// becomes "0.00", so in the record that text can also mean that there was nothing to compare with.
std::string ratio_text(double num, double den) {
  if (den == 0 || !std::isfinite(num / den)) return "0.00";
  return fmt::format("{:.2f}", num / den);
}

// Returns at once on turns inside the window. When the window closes, running totals become window
// figures by subtracting the copy kept in window_.base and then replacing that copy, while maxima
// and per-window counts are read and zeroed. A new figure needs one of the two, or it will cover
// more than its window.
void PacingLoop::window_step(std::uint64_t now_ns) {
  // 1-2. The timer: a window closes at the first turn at least 2 s after the last one.
  const std::uint64_t elapsed = delta_since(now_ns, window_.start_ns);
  if (elapsed < kWindowNs) return;
  // The next window starts now and not at the old start plus 2 s, so a late turn is not followed
  // by a short window. Rates therefore divide by the measured length: a window closed after 2.3 s
  // is counted as 2,300 ms.
  window_.start_ns = now_ns;
  const std::uint64_t w_ms = elapsed / 1'000'000;
  const double w_s = std::max(static_cast<double>(elapsed) / 1e9, 0.001);
  const std::uint32_t estimate = cc_.target_rate_bps();
  auto& base = window_.base;

  // 4. The pacer's counters, its window maxima taken and zeroed.
  const pc::PacerStats pacer = pacer_.take_stats();

  // 5. Iteration timing.
  const std::size_t iterations = stats_.iterations.size();
  const auto [iter_p99, iter_max] = iteration_p99_max(stats_.iterations);
  const std::uint64_t over_4ms = std::exchange(stats_.iter_over_4ms, 0);
  const std::uint64_t send_max = std::exchange(stats_.send_max_us, 0);
  const std::uint32_t stall_count = std::exchange(stats_.stall_count, 0);
  const std::uint64_t stall_max = std::exchange(stats_.stall_max_us, 0);
  stats_.iterations.clear();  // keeps its capacity: no allocation per window

  // 6. Pointer age.
  const auto [age_p50, age_p95] =
      cursor_age_p50_p95(stats_.cursor_age, stats_.cursor_samples, stats_.cursor_age_max_us);
  // Read, like the percentiles above, before the histogram and its counters are zeroed for the
  // next window.
  const std::uint64_t age_max = stats_.cursor_age_max_us;
  const std::uint64_t cursor_sent = stats_.cursor_built;
  std::fill(stats_.cursor_age.begin(), stats_.cursor_age.end(), 0);
  stats_.cursor_samples = 0;
  stats_.cursor_built = 0;
  stats_.cursor_age_max_us = 0;

  // 7. The link's counters as deltas.
  const auto [udp_errors, udp_last_error] = link_.udp_send_errors();
  const std::uint64_t udp_errors_delta = delta_since(udp_errors, base.udp_send_errors);
  base.udp_send_errors = udp_errors;
  const auto link_stats = link_.stats();
  std::array<std::uint64_t, 7> link_delta{};
  // Without statistics from the link the deltas stay 0 and the base is left alone, so the next
  // window that has them covers the whole time since the last reading.
  if (link_stats) {
    // The position in this array is the index into link_delta that the pacing record uses, from 0
    // for congestion events to 6 for black holes. base.link keeps the same order, so a change here
    // has to be carried through to the record.
    const std::array<std::uint64_t, 7> now_link{
        link_stats->quic_congestion_events, link_stats->quic_lost_packets,
        link_stats->quic_sent_packets,      link_stats->udp_tx_datagrams,
        link_stats->udp_tx_bytes,           link_stats->quic_datagram_frames,
        link_stats->black_holes_detected};
    for (std::size_t i = 0; i < now_link.size(); ++i)
      link_delta[i] = delta_since(now_link[i], base.link[i]);
    base.link = now_link;
  }

  // The agent's progress and the encoder's output.
  const AgentProgress agent = setup_.agent_progress ? setup_.agent_progress() : AgentProgress{};
  const std::uint64_t d_frames = delta_since(agent.frames, base.agent_frames);
  const std::uint64_t d_keepalives = delta_since(agent.keepalives, base.agent_keepalives);
  base.agent_frames = agent.frames;
  base.agent_keepalives = agent.keepalives;
  const std::uint64_t slice_bytes = counters_.slice_bytes_in.get();
  const std::uint64_t d_bytes = delta_since(slice_bytes, base.slice_bytes);
  base.slice_bytes = slice_bytes;
  const std::uint64_t video_datagrams = counters_.video_datagrams.get();
  const std::uint64_t d_video = delta_since(video_datagrams, base.video_datagrams);
  base.video_datagrams = video_datagrams;
  // Stored without a delta. bulk_record takes its own delta of the same counter against
  // bulk_buffer_full, so this assignment does not disturb it.
  base.buffer_full = counters_.buffer_full.get();

  // The media share of the window: the encoder's bytes over what the video lane released
  // for them; the encoder's next targets leave the rest for the sender's own bytes.
  {
    const std::uint64_t released = pacer_.released_bytes(pc::queue_of(pc::kVideo));
    // When media_share gives no value for this window, the previous share stays in force. The base
    // below moves on either way, so the next window starts from fresh bytes.
    if (const auto share = media_share(
            {.payload = d_bytes, .released = delta_since(released, base.video_released_bytes)}))
      media_share_ = *share;
    base.video_released_bytes = released;
  }

  // 8. The records, in their order. The encoder's.
  {
    auto& t = window_.target;
    // Has to be read before the restart at the end of this block, which clears the sums it is
    // computed from.
    const std::uint32_t avg = t.average_bps();
    const std::uint32_t fps = setup_.encoder_fps;
    // Bytes × 8 × 10⁹ over nanoseconds: 2,500,000 bytes in 2 s give 10,000,000 bit/s. The product
    // needs 128 bits, since it passes 64 bits at about 2.3 GB.
    const std::uint64_t out_bps = window_sat_u64(static_cast<u128>(d_bytes) * 8 * 1'000'000'000 /
                                                 std::max<std::uint64_t>(elapsed, 1));
    const std::uint64_t bits_per_frame =
        d_frames == 0 ? 0 : window_sat_u64(u128{d_bytes} * 8) / d_frames;
    // The bits one frame may take at the average target: 10,000,000 bit/s at 60 frames/s give
    // 166,666. Zero frames per second must not reach the division; the budget is then 0 and
    // ratio_text prints "0.00" for the comparison.
    const std::uint64_t budget = fps >= 1 && avg >= fps ? avg / fps : 0;
    ZV_INFO(kWindowTarget, "энкодер: цель и выход за окно 2 с", lg::field("estimate_bps", estimate),
            lg::field("encoder_target_bps", avg),
            lg::field("encoder_target_end_bps", t.last_target_bps),
            lg::field("encoder_out_bps", out_bps), lg::field("encoder_out_bytes", d_bytes),
            lg::text("out_vs_target",
                     ratio_text(static_cast<double>(out_bps), static_cast<double>(avg))),
            lg::field("silent_ms", t.silent_ns / 1'000'000), lg::field("frames_new", d_frames),
            lg::field("frames_keepalive", d_keepalives),
            lg::field("bits_per_frame", bits_per_frame), lg::field("frame_budget_bits", budget),
            lg::field("encoder_fps", fps),
            lg::text("bits_vs_budget",
                     ratio_text(static_cast<double>(bits_per_frame), static_cast<double>(budget))),
            lg::field("window_ms", w_ms));
    t.restart();
  }

  // The congestion controller's window and the long-term-reference records.
  congestion_record();
  ltr_records();

  // The pacing thread's.
  {
    const auto& h = history_.counters();
    const std::uint64_t budget_bytes = history_.allowance();
    const auto mtu = link_.current_mtu();
    const auto payload = link_.max_payload();
    // Reporting is optional; a session without it shows 0 here.
    const std::uint64_t frames_not_exited =
        setup_.reporting ? setup_.reporting->frames_not_exited.get() : 0;
    // The order matches the four nack_dg fields of the record, which stay 0 when there is no
    // repair-request state. The relaxed loads are independent, so the four values need not come
    // from the same instant.
    std::array<std::uint64_t, 4> repairs{};
    if (const auto& r = setup_.repair_requests) {
      repairs = {r->repairs_accepted.load(std::memory_order_relaxed),
                 r->repair_duplicates.load(std::memory_order_relaxed),
                 r->repairs_flagged.load(std::memory_order_relaxed),
                 r->repair_datagrams_ignored.load(std::memory_order_relaxed)};
    }
    // The record mixes two kinds of numbers. Values read from counters_ and the retransmission
    // history are logged as they stand, with no base subtracted; link_delta, d_video and the
    // values exchanged for zero above cover this window only. Check which kind a field is before
    // comparing two of them.
    ZV_INFO(
        kWindowTarget, "поток пейсинга: окно 2 с", lg::text("phase", phase_text()),
        lg::field("estimate_bps", estimate), lg::field("queue_cap_ms", setup_.queue_ms),
        lg::field("frames_sent", counters_.frames_sent.get()),
        lg::field("agent_frames", agent.frames), lg::field("agent_keepalive", agent.keepalives),
        lg::field("frames_refused", counters_.frames_refused.get()),
        lg::field("frames_not_exited", frames_not_exited),
        lg::field("max_frame_bytes", counters_.max_frame_bytes.get()),
        lg::field("buffer_full", counters_.buffer_full.get()),
        lg::field("requeued", pacer.requeued),
        lg::field("purged_stale_bytes", counters_.purged_stale_bytes.get()),
        lg::field("self_dropped", counters_.self_dropped.get()),
        lg::field("force_refused", pacer.queue_full),
        lg::field("queue_us", counters_.queue_us.get()),
        lg::field("queue_cap_us", counters_.queue_cap_us.get()),
        lg::field("predicted_us", setup_.status->values[PublishedStatus::kPredictedUs].load(
                                      std::memory_order_relaxed)),
        lg::field("gate_closed", gate_.closed()), lg::field("forced", pacer.force_over_cap),
        lg::field("discardable_dropped", pacer.discardable_dropped),
        lg::field("max_queue_us", pacer.max_queue_us),
        lg::field("max_pacer_delay_us", pacer.max_excess_us),
        lg::field("max_queue_ahead_us", pacer.max_queue_ahead_us),
        lg::field("burst_clipped_bytes", pacer.burst_clipped_bytes),
        lg::field("iterations", iterations), lg::field("iter_p99_us", iter_p99),
        lg::field("iter_max_us", iter_max), lg::field("iter_over_4ms", over_4ms),
        lg::field("send_max_us", send_max), lg::field("stall_count", stall_count),
        lg::field("stall_max_us", stall_max), lg::field("video_datagrams", d_video),
        lg::field("audio_datagrams_total", counters_.audio_datagrams_total.get()),
        lg::field("audio_dropped_total", counters_.audio_dropped_total.get()),
        lg::field("quic_stats", link_stats.has_value()),
        lg::field("quic_cwnd", link_stats ? link_stats->quic_cwnd : 0),
        lg::field("quic_rtt_us", link_stats ? link_stats->quic_rtt_us : 0),
        lg::field("quic_congestion_events", link_delta[0]),
        lg::field("quic_congestion_events_total",
                  link_stats ? link_stats->quic_congestion_events : 0),
        lg::field("quic_lost_packets", link_delta[1]),
        lg::field("quic_sent_packets", link_delta[2]), lg::field("udp_tx_datagrams", link_delta[3]),
        lg::field("udp_tx_bytes", link_delta[4]), lg::field("quic_datagram_frames", link_delta[5]),
        lg::field("retx_sent", counters_.retx_sent.get()),
        lg::field("retx_rejected", counters_.retx_rejected.get()),
        lg::field("retx_rejected_pacer_full", counters_.retx_rejected_pacer_full.get()),
        lg::field("retx_cache_stored", h.stored), lg::field("retx_cache_evicted", h.evicted),
        lg::field("retx_cache_served", h.served), lg::field("retx_served_bytes", h.served_bytes),
        lg::field("retx_cache_miss", h.miss), lg::field("retx_cache_stale", h.stale),
        lg::field("retx_rate_limited", h.rate_limited),
        lg::field("retx_budget_bytes", budget_bytes),
        lg::field("send_errors", counters_.send_errors.get()),
        lg::field("send_err_too_large", counters_.send_err_too_large.get()),
        lg::field("send_err_other", counters_.send_err_other.get()),
        lg::field("current_mtu", mtu.value_or(0)), lg::field("black_holes_detected", link_delta[6]),
        lg::field("link_payload_max", payload.value_or(0)),
        lg::field("udp_send_errors", udp_errors_delta),
        lg::field("udp_send_errors_total", udp_errors),
        lg::field("udp_send_last_error", static_cast<std::int32_t>(udp_last_error)),
        // Only a session with the delayed-video line has its length.
        delayed_ ? lg::field("video_delay_queue", delayed_->size()) : lg::omitted(),
        lg::field("nack_dg_received", repairs[0]), lg::field("nack_dg_duplicate", repairs[1]),
        lg::field("nack_dg_copy_first", repairs[2]), lg::field("nack_dg_refused", repairs[3]),
        lg::field("pace_rate_bps", counters_.pace_rate_bps.get()),
        lg::field("media_share", media_share_), lg::field("target_net_bps", target_.target_bps()),
        lg::field("pace_headroom_trips", counters_.pace_headroom_trips.get()),
        lg::field("pace_headroom_unattributed", counters_.pace_headroom_unattributed.get()),
        lg::field("pace_headroom_refuted", counters_.pace_headroom_refuted.get()),
        lg::field("pace_headroom_ms_total", counters_.pace_headroom_ms_total.get() / 1000),
        lg::field("cursor_sent", cursor_sent), lg::field("cursor_age_p50_us", age_p50),
        lg::field("cursor_age_p95_us", age_p95), lg::field("cursor_age_max_us", age_max));
  }

  // The bulk and scavenger records both read the pacer's released bytes, but against separate
  // bases (released and bulk_released), so neither uses up the other's delta.
  bulk_record(w_s, estimate);
  scavenger_record(w_s);
  aux_pause_record(elapsed);

  // Forward error correction, while it is allowed. The totals are taken as saturating
  // deltas: a path change restarts the sender's FEC state, and a total that went backwards
  // must not show as a huge window.
  if (fec_allowed_) {
    // These five totals and the delta array share one order, which the fields below index. The
    // base moves only while FEC is allowed, so the first record after a time without it covers
    // that time too. encode_ns_max has no base and is shown as it stands.
    const auto& f = fec_.stats();
    const std::array<std::uint64_t, 5> now_fec{f.blocks, f.parity, f.parity_bytes, f.data_bytes,
                                               f.skipped};
    std::array<std::uint64_t, 5> d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = delta_since(now_fec[i], base.fec[i]);
    base.fec = now_fec;
    // The overhead is parity bytes over protected data bytes: 10,000 over 100,000 gives 0.1. A
    // window without protected data reports 0 and skips the division.
    ZV_INFO(kWindowTarget, "FEC: окно 2 с", lg::field("fec_on", fec_.fec_on),
            lg::field("fec_p", fec_.fec_p), lg::field("fec_r_last", fec_r_last_),
            lg::field("blocks", d[0]), lg::field("parity", d[1]), lg::field("parity_bytes", d[2]),
            lg::field("overhead_on_protected",
                      d[3] == 0 ? 0.0 : static_cast<double>(d[2]) / static_cast<double>(d[3])),
            lg::field("skipped", d[4]), lg::field("encode_us_max", f.encode_ns_max / 1000),
            lg::field("window_ms", w_ms));
  }
}

// The congestion controller's window, when it published one, and its entry in the session's
// history.
void PacingLoop::congestion_record() {
  // The snapshot is copied under its lock and used after the lock is released, so whoever else
  // takes that lock does not wait for the formatting and logging below.
  std::optional<transport::cc::EstimatorSnapshot> snap;
  {
    auto& s = cc_.state();
    std::lock_guard lock(s.snapshot_mu);
    snap = s.snapshot;
  }
  if (snap) {
    {
      CongestionHistoryEntry e;
      // From milliseconds to microseconds: 0.25 ms becomes 250. Converting a NaN or an
      // out-of-range double to an integer is undefined in C++, so NaN becomes 0 and values from
      // ±9.2e18 on, just inside the 64-bit range, become the extreme integers.
      const double trend = snap->trend_ms * 1000.0;
      e.trend_us = std::isnan(trend)  ? 0
                   : trend >= 9.2e18  ? std::numeric_limits<std::int64_t>::max()
                   : trend <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                      : static_cast<std::int64_t>(trend);
      e.standing_queue_us = us_of(snap->standing_queue);
      e.estimate_bps = snap->estimate_bps;
      // NaN is handled before the clamp because std::clamp would let it through to the integer
      // conversion. A loss of 0.25 is stored as 250,000 ppm. The log record below shows the loss
      // as the snapshot has it, without this limit.
      const double loss = std::isnan(snap->loss) ? 0.0 : std::clamp(snap->loss, 0.0, 1.0);
      e.loss_ppm = static_cast<std::uint32_t>(loss * 1e6);
      e.hold = snap->action == transport::cc::RateControlState::Hold;
      auto& h = counters_.congestion_history;
      // Held only for the push: the surrounding block ends before the record is written, so
      // logging does not keep the history locked.
      std::lock_guard lock(h.mu);
      h.entries.push_back(e);
    }
    // In the record, -1 says that the snapshot carries no stall age; 0 would read as a stall that
    // has just happened.
    std::int64_t stall_age_ms = -1;
    if (snap->jitter_stall_age)
      stall_age_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*snap->jitter_stall_age).count();
    ZV_INFO(
        kWindowTarget, "CC: окно 2 с", lg::field("estimate_bps", snap->estimate_bps),
        lg::field("recv_rate_bps", snap->recv_rate_bps), lg::field("rtt_us", us_of(snap->rtt)),
        lg::field("jitter_us", us_of(snap->jitter)), lg::field("queue_us", us_of(snap->queue)),
        lg::field("standing_queue_us", us_of(snap->standing_queue)),
        lg::field("rtt_noise_us", us_of(snap->rtt_noise)),
        lg::field("owd_noise_us", us_of(snap->owd_noise)),
        lg::field("confirmed_queue_us", us_of(snap->confirmed_queue)),
        lg::field("confirmed_rtt_term_us", us_of(snap->confirmed_rtt_term)),
        lg::field("confirmed_owd_term_us", us_of(snap->confirmed_owd_term)),
        lg::field("threshold_eff_ms", snap->threshold_eff_ms),
        lg::field("noise_samples", snap->noise_samples), lg::field("trend_ms", snap->trend_ms),
        lg::field("threshold_ms", snap->threshold_ms), lg::text("usage", usage_name(snap->usage)),
        lg::text("action", action_name(snap->action)), lg::field("loss", snap->loss),
        lg::field("loss_window", snap->loss_window),
        lg::field("loss_window_pre_repair", snap->loss_window_pre_repair),
        lg::field("decreases", snap->decreases),
        lg::field("ignored_self_dropped", snap->ignored_self_dropped),
        lg::field("ignored_in_flight", snap->ignored_in_flight),
        lg::field("young_counted", snap->young_counted), lg::field("feedback", snap->feedback),
        lg::field("silence_guarded", snap->silence_guarded),
        lg::field("jitter_guarded", snap->jitter_guarded),
        lg::field("guard_queue_us", us_of(snap->guard_queue)),
        lg::field("jitter_stall_age_ms", stall_age_ms),
        lg::field("arrival_gaps", snap->arrival_gaps), lg::field("gap_excused", snap->gap_excused),
        lg::field("gaps_withdrawn", snap->gaps_withdrawn),
        lg::field("drain_refuted", snap->drain_refuted),
        lg::field("drain_verified", snap->drain_verified));
  }
}

// Refreshes the shared cell from its source, if it has one, then writes two lines from it. Without
// a source the lines show whatever the cell already holds; without a cell nothing is written.
void PacingLoop::ltr_records() {
  if (!setup_.ltr) return;
  LtrRecordCell& cell = *setup_.ltr;
  if (cell.source) {
    // The source is called before cell.mu is taken, so it does not run under that lock. The guard
    // below ends with this block, which it must, because the same mutex is locked again right
    // after.
    const LtrReading r = cell.source();
    std::lock_guard lock(cell.mu);
    cell.stats = r.stats;
    cell.idr_no_ltr = r.idr_no_ltr;
    cell.idr_refused = r.idr_refused;
    cell.idr_unrecoverable = r.idr_unrecoverable;
  }
  // Held to the end of the function, so both lines describe the same state of the cell.
  std::lock_guard lock(cell.mu);
  // Both lines go out of a buffer on the stack: the window allocates nothing of its own.
  std::array<char, 512> line;
  {
    const auto& st = cell.stats;
    std::array<char, 32> latency{'-', 0};
    // Without a sample the latency prints as "-", so that it cannot be taken for a measured 0.0
    // ms.
    if (st.ack_latency_samples != 0) {
      // Tenths of a millisecond, rounded half up in integers: 1,249 µs give 12 and print as "1.2",
      // 1,250 µs give 13 and print as "1.3". The formatting leaves one byte of the buffer free for
      // the terminator, which is needed because the text is later read as a C string.
      const std::uint64_t tenths =
          st.ack_latency_us / 100 + (st.ack_latency_us % 100 >= 50 ? 1 : 0);
      *fmt::format_to_n(latency.data(), latency.size() - 1, "{}.{}", tenths / 10, tenths % 10).out =
          0;
    }
    const auto r = fmt::format_to_n(
        line.data(), line.size(),
        "LTR: окно 2 с | ltr_marks_total={} encode_ltr_ack_total={} ltr_ack_stale_total={} "
        "encode_ltr_miss_total={} recovery_p_frames_total={} ltr_slots_acked={} "
        "ltr_ack_latency_ms={}",
        st.ltr_marks_total, st.encode_ltr_ack_total, st.ltr_ack_stale_total,
        st.encode_ltr_miss_total, st.recovery_p_frames_total, st.ltr_slots_acked,
        std::string_view(latency.data()));
    // format_to_n returns the length the full text would have had, which can exceed the buffer.
    // The minimum keeps the view inside the line when the text was cut.
    ZV_INFO(kWindowTarget, std::string_view(line.data(), std::min(r.size, line.size())));
  }
  metrics::LatencySummary ratio;
  if (setup_.reporting && setup_.reporting->ltr) {
    // Taken while cell.mu is still held, so the lock order is the cell first and this mutex
    // second. Code that needs both must take them in the same order or the two can deadlock.
    std::lock_guard rlock(setup_.reporting->ltr->mu);
    ratio = metrics::latency_hist_percentiles(setup_.reporting->ltr->size_ratio);
  }
  // Doubled braces print as single ones, giving labels such as {reason=no_ltr}. The forced-frame
  // count for "initial" comes from counters_, the other three from the cell. The size ratio is
  // kept in millionths: 1,500,000 prints as 1.500.
  const auto r = fmt::format_to_n(
      line.data(), line.size(),
      "LTR: окно 2 с | idr_forced_total{{reason=no_ltr}}={} idr_forced_total{{reason=refused}}={} "
      "idr_forced_total{{reason=unrecoverable}}={} idr_forced_total{{reason=initial}}={} "
      "encode_p_frame_recovery_size_ratio={:.3f} (выборок {})",
      cell.idr_no_ltr, cell.idr_refused, cell.idr_unrecoverable, counters_.idr_forced_initial.get(),
      static_cast<double>(ratio.p50) / 1e6, ratio.count);
  ZV_INFO(kWindowTarget, std::string_view(line.data(), std::min(r.size, line.size())));
}

// Reports the share of the window in which the pause was on, from a running total in microseconds.
// The base is moved before the enabled check, so time counted while the feature is off does not
// land in the first record after it is switched on.
void PacingLoop::aux_pause_record(std::uint64_t window_ns) {
  const auto& shared = counters_.aux;
  const std::uint64_t paused_us = shared.paused_us.load(std::memory_order_relaxed);
  const std::uint64_t d = delta_since(paused_us, window_.base.aux_paused_us);
  window_.base.aux_paused_us = paused_us;
  if (shared.enabled.load(std::memory_order_relaxed) == 0) return;
  // Both sides of the ratio are in microseconds: 500,000 paused in a window of 2,000,000 gives
  // 0.250. The floor of 1 keeps the divisor above zero, and the minimum below keeps the ratio at 1
  // or less when the pause total grew by more than the window.
  const std::uint64_t w = std::max<std::uint64_t>(window_ns / 1000, 1);
  const double ratio = static_cast<double>(std::min(d, w)) / static_cast<double>(w);
  std::array<char, 16> text;
  const auto r = fmt::format_to_n(text.data(), text.size(), "{:.3f}", ratio);
  ZV_INFO(
      kWindowTarget, "AVC444: пауза aux: окно 2 с",
      lg::field("aux_paused", shared.published_paused.load(std::memory_order_relaxed) != 0),
      lg::text("aux_paused_ratio", std::string_view(text.data(), std::min(r.size, text.size()))),
      lg::field("aux_pause_transitions", shared.transitions.load(std::memory_order_relaxed)),
      lg::field("aux_chain_losses", shared.aux_chain_losses.load(std::memory_order_relaxed)));
}

// Gathers the file lane's figures. Every base is moved and the queue maximum is zeroed before the
// return for sessions without a bulk test, so these deltas do not pile up there.
void PacingLoop::bulk_record(double w_s, std::uint32_t estimate_bps) {
  auto& base = window_.base;
  // The transfer's part, unless its producer holds it right now.
  std::uint64_t writer_backlog = 0, topups_skipped = 0;
  bool source = false;
  if (setup_.files) {
    FileTransfer& f = *setup_.files;
    // The pacing thread must not wait for the transfer's producer, so it only tries the lock. If
    // the lock is taken, the backlog and skipped top-ups read 0 and source reads false for this
    // window, even though a transfer may be running.
    std::unique_lock lock(f.mu, std::try_to_lock);
    if (lock.owns_lock() && f.kind != FileTransfer::kNone) {
      // More than reporting: this also adapts the size of the transfer's chunks to the payload the
      // link can carry now, within 1 to 16,384 bytes. When the link reports no payload limit, the
      // earlier size stays.
      if (const auto payload = link_.max_payload())
        f.backlog.chunk_size = std::clamp<std::uint64_t>(*payload, 1, 16384);
      writer_backlog = f.unconfirmed();
      topups_skipped = f.backlog.skipped;
      source = true;
    }
  }
  std::array<std::uint64_t, 8> released{}, d{};
  // Covers all eight pacer queues, because the window figures below are computed from the whole
  // array and not from the file queue alone.
  for (std::size_t q = 0; q < released.size(); ++q) {
    released[q] = pacer_.released_bytes(q);
    d[q] = delta_since(released[q], base.released[q]);
  }
  base.released = released;
  const std::uint64_t p7_packets = pacer_.released_packets(pc::queue_of(pc::kFiles));
  const std::uint64_t d_packets = delta_since(p7_packets, base.p7_packets);
  base.p7_packets = p7_packets;
  // The bulk lane's guaranteed turns: bulk chunks the pacer let go ahead of the other
  // classes on its bulk credit.
  const std::uint64_t rescues = pacer_.bulk_turns();
  const std::uint64_t d_rescues = delta_since(rescues, base.p7_rescues);
  base.p7_rescues = rescues;
  const std::uint64_t queue_max = std::exchange(p7_queue_max_, 0);
  const std::uint64_t buffer_full = counters_.buffer_full.get();
  const std::uint64_t d_buffer_full = delta_since(buffer_full, base.bulk_buffer_full);
  base.bulk_buffer_full = buffer_full;
  if (!setup_.bulk_test) return;

  const BulkTestState& bulk = *setup_.bulk_test;
  // Loaded once, so the share is filed under a single phase even if another thread changes the
  // phase meanwhile.
  const std::uint8_t phase = bulk.phase->load(std::memory_order_relaxed);
  const BulkWindowFigures w = bulk_window_figures(d, d_packets, w_s);
  // The published share changes only when add returns one. The record reads it back from the
  // shared cell, so it shows the latest known share and not necessarily one from this window.
  if (const auto share = bulk_share_.add(w, phase))
    bulk.p7_share_permille->store(*share, std::memory_order_relaxed);
  ZV_INFO(kWindowTarget, "bulk: окно 2 с", lg::text("phase", phase_text()),
          lg::field("p7_bytes", w.p7_bytes), lg::field("p7_packets", d_packets),
          lg::field("p7_mbps", w.p7_mbps), lg::field("video_bytes", w.video_bytes),
          lg::field("p7_share_pct", w.p7_share_pct),
          lg::field("video_saturated", w.video_saturated),
          lg::field("p7_share_at_saturation_pct",
                    share_cell_pct(bulk.p7_share_permille->load(std::memory_order_relaxed))),
          lg::field("p7_rescues", d_rescues), lg::field("p7_queue_bytes", queue_max),
          lg::field("p7_queue_now", pacer_.queued_class_bytes(pc::kFiles)),
          lg::field("writer_backlog", writer_backlog), lg::field("topups_skipped", topups_skipped),
          lg::field("source", source), lg::field("buffer_full", d_buffer_full),
          lg::field("orphaned", orphaned_), lg::field("total_bytes", p7_total_bytes_),
          lg::text("stop", bulk_record_stop(setup_.bulk_run->load(std::memory_order_relaxed))),
          lg::field("estimate_bps", estimate_bps));
}

// Gives "-" for a session without a bulk test, so the records can carry the phase field in both
// cases.
std::string_view PacingLoop::phase_text() const {
  if (!setup_.bulk_test) return "-";
  return bulk_phase_name(setup_.bulk_test->phase->load(std::memory_order_relaxed));
}

// Reports the clipboard and file lanes together with the state of the feed that sets their rate.
// All deltas are taken and the feed's record is restarted before the early return, so a quiet
// window leaves nothing behind for the next one.
void PacingLoop::scavenger_record(double w_s) {
  auto& base = window_.base;
  const std::array<std::uint64_t, 2> released{pacer_.released_bytes(pc::queue_of(pc::kClipboard)),
                                              pacer_.released_bytes(pc::queue_of(pc::kFiles))};
  const std::uint64_t p6 = delta_since(released[0], base.bulk_released[0]);
  const std::uint64_t p7 = delta_since(released[1], base.bulk_released[1]);
  base.bulk_released = released;
  const auto& a = scavenger_.allowance();
  // The order fixes the meaning of d below: 0 halvings, 1 slowdowns, then the writer-limited,
  // floor, paused and report-counted times in nanoseconds, which the record divides down to
  // milliseconds.
  const std::array<std::uint64_t, 6> now_scav{a.halvings, a.slowdowns, a.writer_limited_ns,
                                              a.floor_ns, a.paused_ns, a.report_counted_ns};
  std::array<std::uint64_t, 6> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = delta_since(now_scav[i], base.scavenger[i]);
  base.scavenger = now_scav;
  // Taking the window also restarts it, so it has to be called exactly once per window. A second
  // call would return an almost empty record.
  const ScavengerWindow w = scavenger_.take_window();
  // No record when neither lane sent a byte and the rate was not halved. Slowdowns or paused time
  // alone do not produce one.
  if (p6 == 0 && p7 == 0 && d[0] == 0) return;

  // These are the values of the feed's most recent turn, not averages over the window; the tick
  // counters in w are what describes the two seconds.
  const ScavengerTurn& turn = scavenger_.last_turn();
  if (setup_.metrics)
    app::metrics_record_stage(*setup_.metrics,
                              static_cast<std::uint8_t>(app::MetricsStage::FilesScavengerQueue),
                              turn.queue_ns);
  // Indexed by turn.q_src, so the order must match its codes 0, 1 and 2 and the order of the tick
  // counters.
  static constexpr std::array<std::string_view, 3> kSources{"max", "owd", "rtt"};
  // Three 64-bit numbers of up to 20 digits and two slashes need at most 62 characters, so the
  // text fits.
  std::array<char, 96> ticks;
  const auto t = fmt::format_to_n(ticks.data(), ticks.size(), "{}/{}/{}", w.q_src_ticks[0],
                                  w.q_src_ticks[1], w.q_src_ticks[2]);
  // Nanoseconds to microseconds, with -1 for a value that is absent, so that it differs from a
  // measured 0.
  const auto opt_us = [](const std::optional<std::uint64_t>& ns) -> std::int64_t {
    return ns ? static_cast<std::int64_t>(
                    std::min<std::uint64_t>(*ns / 1000, std::numeric_limits<std::int64_t>::max()))
              : -1;
  };
  const std::uint64_t peak = scavenger_.video_peak_bytes();
  // The peak is in bytes per 100 ms; times 10 and times 8 makes it bit/s, so 125,000 bytes are
  // 10,000 kbit/s. From 53,687,092 bytes on, the rate would exceed what 32 bits hold in bit/s, and
  // the figure stays at 4,294,967.
  const std::uint32_t peak_kbps =
      peak >= 53'687'092 ? 4'294'967u : static_cast<std::uint32_t>(peak * 80 / 1000);
  // Rounded to two decimals: 1,234,567 bytes in 2 s are 4,938,268 bit/s, which becomes 493.8, then
  // 494, then 4.94 Mbit/s.
  const double p7_mbps = std::round(static_cast<double>(p7) * 8 / w_s / 1e4) / 100;
  // Like opt_us but without the division, for optionals that already have the unit of their field.
  const auto opt_i64 = [](const auto& v) -> std::int64_t {
    return v ? static_cast<std::int64_t>(
                   std::min<std::uint64_t>(*v, std::numeric_limits<std::int64_t>::max()))
             : -1;
  };
  const auto& det = scavenger_.detector();
  // The relay's budget and cap as they are logged (-1: none), not as optionals: g++ 12
  // misreads an optional made by `?:` and read at once as maybe uninitialized.
  const std::int64_t budget_kbps =
      det.relay_budget ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                             *det.relay_budget / 1000, std::numeric_limits<std::uint32_t>::max()))
                       : -1;
  std::array<char, 96> verdicts;
  const auto v = fmt::format_to_n(verdicts.data(), verdicts.size(), "{}/{}/{}", det.verdicts[0],
                                  det.verdicts[1], det.verdicts[2]);
  // The cap used in the feed's last turn, from bit/s to kbit/s.
  const std::int64_t cap_kbps =
      turn.relay_cap_bps ? static_cast<std::int64_t>(*turn.relay_cap_bps / 1000) : -1;
  // A missing RTT floor is logged as 0, unlike the other optional times, which use -1. The budget
  // counts as firm only when there is one and it is not tentative. The detector's counts and the
  // headroom deferrals are logged as they stand, while the fields taken from d cover this window.
  ZV_INFO(
      kWindowTarget, "scavenger: окно 2 с", lg::field("rate_bps", scavenger_.rate_bps()),
      lg::field("files_scavenger_queue_ms", static_cast<double>(turn.queue_ns) / 1e6),
      lg::field("q_owd_us", turn.owd_term_ns / 1000),
      lg::field("q_rtt_us", turn.rtt_queue_ns / 1000), lg::text("q_src", kSources[turn.q_src]),
      lg::text("q_src_ticks", std::string_view(ticks.data(), std::min(t.size, ticks.size()))),
      lg::field("q_rtt_long_us", opt_us(turn.rtt_long_ns)),
      lg::field("rtt_quiet_us", opt_i64(scavenger_.rtt_quiet_us())),
      lg::field("ack_delay_max_us", 0), lg::field("rtt_jitter_us", turn.jitter_ns / 1000),
      lg::field("rtt_idle_us", opt_i64(scavenger_.rtt_idle_us())),
      lg::field("owd_noise_us", scavenger_.owd_noise_us()),
      lg::field("relay_budget_kbps", budget_kbps), lg::field("relay_policed", det.episodes),
      lg::field("relay_line", det.pauses),
      lg::text("relay_verdicts",
               std::string_view(verdicts.data(), std::min(v.size, verdicts.size()))),
      lg::field("relay_refuted", det.budgets_withdrawn),
      lg::field("relay_budget_firm", det.relay_budget.has_value() && !det.budget_tentative),
      lg::text("relay_detector", scavenger_.options().relay_policer_detector ? "on" : "shadow"),
      lg::field("relay_cap_kbps", cap_kbps), lg::field("video_peak_kbps", peak_kbps),
      lg::field("p7_flight_bytes", turn.p7_flight_bytes),
      lg::field("p7_flight_cap_bytes", opt_i64(turn.p7_flight_cap_bytes)),
      lg::field("p7_flight_ticks", w.p7_flight_ticks), lg::field("p7_room_ticks", w.p7_room_ticks),
      lg::field("p7_deep_ticks", w.p7_deep_ticks), lg::field("p7_active_ticks", w.p7_active_ticks),
      lg::field("fb_age_p50_us", opt_us(w.median_feedback_age_ns)),
      lg::field("fb_age_max_us", opt_us(w.max_feedback_age_ns)),
      lg::field("fb_gap_max_us", opt_us(w.max_feedback_gap_ns)),
      lg::field("rtt_base_us", turn.rtt_base_ns ? *turn.rtt_base_ns / 1000 : 0),
      lg::field("halvings", d[0]),
      lg::text("last_halve", transport::scavenger::to_string(a.last_halve)),
      lg::field("pace_headroom_deferrals", headroom_.absorbed), lg::field("slowdowns", d[1]),
      lg::field("writer_limited_ms", d[2] / 1'000'000), lg::field("floor_ms", d[3] / 1'000'000),
      lg::field("paused_ms", d[4] / 1'000'000), lg::field("report_counted_ms", d[5] / 1'000'000),
      lg::field("p6_bytes", p6), lg::field("p7_bytes", p7), lg::field("p7_mbps", p7_mbps));
}

}  // namespace zv::host::service
