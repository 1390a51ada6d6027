#include "agent/window.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kWindowTarget = "zv_host::agent";
constexpr std::uint64_t kSecondNsForStall = 1'000'000'000;
using app::log::field;

std::uint64_t avg(std::uint64_t total, std::uint64_t n) {
  return n == 0 ? 0 : total / n;
}

}  // namespace

void EncodeWindow::add_encode(std::uint64_t ns) {
  encode_total_ns = sat_add(encode_total_ns, ns);
  encode_max_ns = std::max(encode_max_ns, ns);
}
void EncodeWindow::add_keepalive(std::uint64_t ns) {
  keepalive_total_ns = sat_add(keepalive_total_ns, ns);
  keepalive_max_ns = std::max(keepalive_max_ns, ns);
}
void EncodeWindow::add_wait(std::uint64_t ns) {
  wait_total_ns = sat_add(wait_total_ns, ns);
  wait_max_ns = std::max(wait_max_ns, ns);
}
void EncodeWindow::sample_queue(std::uint64_t us) {
  queue_us = us;
  queue_max_us = std::max(queue_max_us, us);
}
void EncodeWindow::add_stage(const StageTimings& t) {
  stage_sums.device_wait_us = sat_add(stage_sums.device_wait_us, t.device_wait_us);
  stage_sums.csc_us = sat_add(stage_sums.csc_us, t.csc_us);
  stage_sums.map_us = sat_add(stage_sums.map_us, t.map_us);
  stage_sums.encode_us = sat_add(stage_sums.encode_us, t.encode_us);
  stage_sums.event_wait_us = sat_add(stage_sums.event_wait_us, t.event_wait_us);
  stage_sums.bitstream_us = sat_add(stage_sums.bitstream_us, t.bitstream_us);
  bump(stage_n);
}
void EncodeWindow::add_lag(std::uint64_t lag_us) {
  bump(lag[std::min<std::uint64_t>(lag_us / 100, kLagBuckets - 1)]);
  bump(lag_n);
}

std::uint64_t EncodeWindow::lag_percentile_us(std::uint32_t p) const {
  const std::uint64_t rank = std::max<std::uint64_t>(1, (std::uint64_t{lag_n} * p + 99) / 100);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kLagBuckets; ++i) {
    sum += lag[i];
    if (sum >= rank) return (i + 1) * 100;
  }
  return kLagBuckets * 100;
}

CaptureCounters CaptureCounters::read(const capture::CaptureStats& s) {
  return {s.frames.load(std::memory_order_relaxed),
          s.evicted_frames.load(std::memory_order_relaxed),
          s.pointer_events.load(std::memory_order_relaxed),
          s.evicted_positions.load(std::memory_order_relaxed),
          s.evicted_shapes.load(std::memory_order_relaxed)};
}

void write_window_reports(EncodeWindow& w, WarmState& warm, WindowBaselines& b,
                          const WindowReading& now) {
  const std::uint64_t cursor_moved =
      std::min<std::uint64_t>(sat_sub(now.pointer_updates, b.pointer_updates), UINT32_MAX);
  // While no viewer is streamed the windows hold nothing to read: they go to the debug level,
  // so that an idle host's console stays quiet.
#define ZV_ENCODE_WINDOW_FIELDS                                                                  \
  field("streaming", now.streaming), field("frames", w.frames), field("keepalive", w.keepalive), \
      field("keepalive_idle", w.keepalive_idle), field("idle_captures", w.idle_captures),        \
      field("warm", w.warm), field("keepalive_empty", w.keepalive_empty),                        \
      field("keepalive_failed", w.keepalive_failed), field("skipped_bp", w.skipped_bp),          \
      field("skipped_gate", w.skipped_gate), field("skipped_cmd", w.skipped_cmd),                \
      field("skipped_media_full", w.skipped_media_full), field("dropped_fps", w.dropped_fps),    \
      field("held_sent", w.held_sent), field("held_start", w.held_start),                        \
      field("held_bp", w.held_bp), field("held_gate", w.held_gate),                              \
      field("superseded", w.superseded), field("queue_us", w.queue_us),                          \
      field("queue_max_us", w.queue_max_us), field("pool_misses", w.pool_misses),                \
      field("encode_avg_us", avg(w.encode_total_ns, w.frames) / 1000),                           \
      field("encode_max_us", w.encode_max_ns / 1000),                                            \
      field("keepalive_avg_us", avg(w.keepalive_total_ns, w.keepalive) / 1000),                  \
      field("keepalive_max_us", w.keepalive_max_ns / 1000),                                      \
      field("wait_max_us", w.wait_max_ns / 1000), field("stall_count", w.stall_count),           \
      field("stall_max_us", w.stall_max_us), field("total_pool_misses", now.total_pool_misses),  \
      field("cursor_moved", cursor_moved)
  if (now.streaming) {
    ZV_INFO(kWindowTarget, "поток энкода: окно 2 с", ZV_ENCODE_WINDOW_FIELDS);
  } else {
    ZV_DEBUG(kWindowTarget, "поток энкода: окно 2 с", ZV_ENCODE_WINDOW_FIELDS);
  }
#undef ZV_ENCODE_WINDOW_FIELDS
  if (w.skipped_floor != 0)
    ZV_INFO(kWindowTarget, "поток энкода: пол энкодера, окно 2 с",
            field("skipped_floor", w.skipped_floor), field("floor_kbps", w.floor_kbps),
            field("target_kbps", w.target_kbps));
  if (warm.any_counter())
    ZV_INFO(kWindowTarget, "прогрев GPU: окно 2 с", field("warmup_windows", warm.windows),
            field("warmup_frames", warm.warm_frames),
            field("warmup_avg_us", avg(warm.warm_us_total, warm.warm_frames)),
            field("trig_input", warm.trig_input), field("trig_cursor", warm.trig_cursor),
            field("trig_session", warm.trig_session), field("warmup_skipped", warm.skipped),
            field("warmup_battery", warm.battery));
  if (const std::uint64_t refine = sat_sub(now.refine_resets, b.refine_resets); refine != 0)
    ZV_INFO(kWindowTarget, "поток энкода: доводка vpl, окно 2 с", field("refine_resets", refine));
  if (w.stage_n != 0) {
    const auto& s = w.stage_sums;
    ZV_INFO(kWindowTarget, "поток энкода: разбивка по стадиям, среднее за окно",
            field("n", w.stage_n), field("device_wait_us", avg(s.device_wait_us, w.stage_n)),
            field("csc_us", avg(s.csc_us, w.stage_n)), field("map_us", avg(s.map_us, w.stage_n)),
            field("encode_us", avg(s.encode_us, w.stage_n)),
            field("event_wait_us", avg(s.event_wait_us, w.stage_n)),
            field("bitstream_us", avg(s.bitstream_us, w.stage_n)));
  }
  if (w.lag_n != 0)
    ZV_INFO(kWindowTarget, "AVC444: отставание aux, окно 2 с", field("n", w.lag_n),
            field("aux_lag_ms_p50_us", w.lag_percentile_us(50)),
            field("aux_lag_ms_p95_us", w.lag_percentile_us(95)));
  if (const std::uint64_t lost = sat_sub(now.frames_lost_empty, b.frames_lost_empty); lost != 0)
    ZV_WARN(kWindowTarget, "поток энкода: кадры, потерянные пустым выходом стадии, окно 2 с",
            field("frames_lost_empty", lost),
            field("total_frames_lost_empty", now.frames_lost_empty));
  if (now.capture) {
    const auto& c = *now.capture;
    const auto& p = b.capture;
#define ZV_CAPTURE_WINDOW_FIELDS                                                    \
  field("capture_frame", sat_sub(c.frames, p.frames)),                              \
      field("capture_frames_dropped", sat_sub(c.frames_dropped, p.frames_dropped)), \
      field("capture_cursor_only", sat_sub(c.cursor_only, p.cursor_only)),          \
      field("capture_cursor_dropped", sat_sub(c.cursor_dropped, p.cursor_dropped)), \
      field("capture_cursor_shape_dropped",                                         \
            sat_sub(c.cursor_shape_dropped, p.cursor_shape_dropped))
    if (now.streaming) {
      ZV_INFO(kWindowTarget, "поток захвата: окно 2 с", ZV_CAPTURE_WINDOW_FIELDS);
    } else {
      ZV_DEBUG(kWindowTarget, "поток захвата: окно 2 с", ZV_CAPTURE_WINDOW_FIELDS);
    }
#undef ZV_CAPTURE_WINDOW_FIELDS
    b.capture = c;
  }
  w = EncodeWindow{};
  warm.reset_counters();
  b.pointer_updates = now.pointer_updates;
  b.refine_resets = now.refine_resets;
  b.frames_lost_empty = now.frames_lost_empty;
}

std::string_view stall_stage_name(const StageTimings& t) noexcept {
  const std::array<std::pair<std::string_view, std::uint64_t>, 6> parts{{
      {"device_wait", t.device_wait_us},
      {"csc", t.csc_us},
      {"map", t.map_us},
      {"encode", t.encode_us},
      {"event_wait", t.event_wait_us},
      {"bitstream", t.bitstream_us},
  }};
  std::string_view name = "unknown";
  std::uint64_t best = 0;
  for (const auto& [n, v] : parts) {
    if (v != 0 && v >= best) {
      best = v;
      name = n;
    }
  }
  return name;
}

void check_encode_stall(EncodeWindow& w, StallLimiter& limiter, std::uint64_t duration_ns,
                        std::uint32_t frame_id, bool keepalive, const StageTimings& t,
                        std::uint64_t now_ns) {
  if (duration_ns <= kStallNs) return;
  bump(w.stall_count);
  w.stall_max_us = std::max(w.stall_max_us, duration_ns / 1000);
  if (limiter.last_log_ns &&
      (now_ns < *limiter.last_log_ns || now_ns - *limiter.last_log_ns < kSecondNsForStall)) {
    bump(limiter.unreported);
    return;
  }
  limiter.last_log_ns = now_ns;
  ZV_WARN(kWindowTarget, "поток энкода: стойка энкода длиннее 50 мс",
          field("encode_us", duration_ns / 1000), field("frame_id", frame_id),
          field("keepalive", keepalive), field("stage", stall_stage_name(t)),
          field("device_wait_us", t.device_wait_us), field("csc_us", t.csc_us),
          field("map_us", t.map_us), field("encoder_us", t.encode_us),
          field("event_wait_us", t.event_wait_us), field("bitstream_us", t.bitstream_us),
          field("unreported", std::exchange(limiter.unreported, 0)));
}

}  // namespace zv::host::agent
