#include "agent/rate_guard.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kRateGuardTarget = "zv_host::agent::rate_guard";
constexpr std::uint64_t kRateGuardWindowNs = 1'000'000'000;
constexpr std::uint64_t kWindowFrames = 8;
constexpr std::uint64_t kBitNs = 8'000'000'000;  // ns per byte at 1 bit/s

using app::log::field;

// More than 1.25 × target.
bool over(std::uint64_t x, std::uint64_t target) {
  return static_cast<u128>(x) * 4 > static_cast<u128>(target) * 5;
}

}  // namespace

void restart_rate_guard(RateGuard& guard, LoopControl& control) {
  guard.debt_ns = 0;
  guard.acc_bytes = 0;
  guard.acc_frames = 0;
  guard.window_start_ns.reset();
  guard.restart = true;
  control.self_gate_on = false;
}

void restart_rate_guard(RateGuard& guard, LoopControl& control, const QueueCounters& counters) {
  restart_rate_guard(guard, control);
  control.seen_bytes = counters.bytes_queued;
  control.seen_frames = counters.frames_queued;
  control.seen_idr_bytes = counters.idr_bytes_queued;
  control.seen_idr_frames = counters.idr_frames_queued;
}

bool prepare_rate_guard(RateGuard& guard, LoopControl& control, const QueueCounters& counters,
                        const StageRateInfo& stage, std::uint64_t now_ns, std::uint32_t fps,
                        bool self_gate_enabled) {
  if (control.pending_bitrate) {
    guard.target_bps = std::max<std::uint32_t>(*control.pending_bitrate, 1);
    control.pending_bitrate.reset();
  }
  if (control.streaming_started) {
    control.streaming_started = false;
    restart_rate_guard(guard, control, counters);
  }
  if (self_gate_enabled) {
    const std::uint64_t byte_increase = sat_sub(counters.bytes_queued, control.seen_bytes);
    const bool frames_grew = counters.frames_queued > control.seen_frames;
    const bool idr_grew = counters.idr_frames_queued > control.seen_idr_frames;
    control.seen_bytes = counters.bytes_queued;
    control.seen_frames = counters.frames_queued;
    control.seen_idr_bytes = counters.idr_bytes_queued;
    control.seen_idr_frames = counters.idr_frames_queued;
    if (frames_grew) {
      if (idr_grew) {
        control.self_gate_on = false;  // a key frame went out
      } else if (!(control.last_service_gate &&
                   *control.last_service_gate >= counters.last_queued_ns)) {
        const std::uint64_t d = mul_div(byte_increase, kBitNs, std::max(guard.target_bps, 1u));
        if (d > kSelfGateMinNs) {
          control.self_gate_on = true;
          control.self_gate_until = sat_add(counters.last_queued_ns, std::min(d, kRateDebtCapNs));
        }
      }
    }
  }
  return guard_encoder_rate(guard, stage, counters, now_ns, fps);
}

bool guard_encoder_rate(RateGuard& g, const StageRateInfo& stage, const QueueCounters& counters,
                        std::uint64_t now_ns, std::uint32_t fps) {
  std::uint64_t d_bytes = sat_sub(counters.bytes_queued, g.snap_bytes);
  std::uint64_t d_frames = sat_sub(counters.frames_queued, g.snap_frames);
  std::uint64_t d_idr_bytes = sat_sub(counters.idr_bytes_queued, g.snap_idr_bytes);
  std::uint64_t d_idr_frames = sat_sub(counters.idr_frames_queued, g.snap_idr_frames);
  g.snap_bytes = counters.bytes_queued;
  g.snap_frames = counters.frames_queued;
  g.snap_idr_bytes = counters.idr_bytes_queued;
  g.snap_idr_frames = counters.idr_frames_queued;
  const std::uint64_t dt = g.last_call_ns ? elapsed_ns(now_ns, *g.last_call_ns) : 0;
  g.last_call_ns = now_ns;
  const auto forget_increases = [&] { d_bytes = d_frames = d_idr_bytes = d_idr_frames = 0; };

  if (g.restart) {
    g.restart = false;
    forget_increases();
  }
  if (g.initialised && stage.generation != g.generation) {
    g.acc_bytes = g.acc_frames = 0;
    g.debt_ns = 0;
    g.window_start_ns.reset();
    // The rebuilt encoder's first output is charged only when it started with a key frame.
    if (d_idr_frames == 0) forget_increases();
  }
  g.initialised = true;
  g.generation = stage.generation;

  const std::uint64_t target = std::max<std::uint64_t>(g.target_bps, 1);
  if (stage.holds_bitrate) {
    g.acc_bytes = g.acc_frames = 0;
    g.window_start_ns.reset();
    if (g.active) {
      g.active = false;
      ZV_INFO(kRateGuardTarget,
              "поток энкода: выход энкодера в пределах порога — сторож выхода снят",
              field("target_kbps", g.target_bps / 1000), field("trusted", true));
    }
  } else {
    if (!g.window_start_ns) g.window_start_ns = now_ns;
    g.acc_bytes = sat_add(g.acc_bytes, sat_sub(d_bytes, d_idr_bytes));
    g.acc_frames = sat_add(g.acc_frames, sat_sub(d_frames, d_idr_frames));
    const std::uint64_t age = elapsed_ns(now_ns, *g.window_start_ns);
    if (g.acc_frames >= kWindowFrames && age >= kRateGuardWindowNs) {
      const std::uint64_t out = mul_div(sat_mul(g.acc_bytes, 8), fps, g.acc_frames);
      const std::uint64_t through = mul_div(g.acc_bytes, kBitNs, age);
      const bool out_over = over(out, target);
      if (g.active) {
        if (out_over) {
          g.engaged_output_bps = sat_u32(out);
        } else {
          g.active = false;
          ZV_INFO(kRateGuardTarget,
                  "поток энкода: выход энкодера в пределах порога — сторож выхода снят",
                  field("output_kbps", out / 1000), field("target_kbps", g.target_bps / 1000),
                  field("trusted", false));
        }
      } else {
        const std::uint64_t test = g.limited ? out : (out_over ? through : out);
        if (over(test, target)) {
          g.active = true;
          g.engaged_output_bps = sat_u32(out);
          ZV_INFO(kRateGuardTarget, "поток энкода: выход энкодера выше цели CC — подачи по цели",
                  field("output_kbps", out / 1000), field("through_kbps", through / 1000),
                  field("target_kbps", g.target_bps / 1000), field("trusted", false));
        }
      }
      g.window_start_ns = now_ns;
      g.acc_bytes = g.acc_frames = 0;
    }
  }

  const bool below = stage.floor_bps && g.target_bps < *stage.floor_bps;
  if (!g.limited && below) {
    ZV_INFO(kRateGuardTarget, "поток энкода: энкодер выше цели CC — подачи по цели",
            field("floor_kbps", *stage.floor_bps / 1000), field("target_kbps", g.target_bps / 1000),
            field("fps_expected", mul_div(fps, g.target_bps, *stage.floor_bps)));
  } else if (g.limited && !below) {
    ZV_INFO(kRateGuardTarget, "поток энкода: цель CC не ниже пола энкодера — полная частота",
            field("floor_kbps", g.floor_bps / 1000), field("target_kbps", g.target_bps / 1000));
  }
  g.limited = below;
  g.floor_bps = stage.floor_bps.value_or(0);

  if (g.limited || g.active) {
    if (d_idr_frames > 0) g.debt_ns = 0;
    g.debt_ns =
        sat_sub(std::min(sat_add(g.debt_ns, mul_div(d_bytes, kBitNs, target)), kRateDebtCapNs), dt);
    return g.debt_ns > 0;
  }
  g.debt_ns = 0;
  return false;
}

}  // namespace zv::host::agent
