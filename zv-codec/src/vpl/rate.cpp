/*
 * Decides how an encoder's bitrate may move, without calling the runtime: the functions work on
 * plain inputs and return a plan or a yes/no answer for the caller to carry out. The vpl_note_*
 * functions record times in VplRateClock; vpl_bitrate_change_due and vpl_stalled read them, and
 * their answers enter vpl_plan_vbv as apply_now and stalled. vpl_plan_refinement separately picks
 * a temporary raise, using the recent frame sizes in VplSizeRing.
 */
#include "zv/codec/vpl/rate.hpp"

#include <algorithm>
#include <cmath>

namespace zv::codec {

namespace {

constexpr VplInstant kSecond = 1'000'000'000;
constexpr double kRateU32Max = 4294967295.0;

std::uint32_t rate_clamp_u32(double v) {
  // Written as a negated comparison so that NaN also gives 0; casting NaN to an integer would be
  // undefined.
  if (!(v > 0)) return 0;
  return v >= kRateU32Max ? 4294967295u : static_cast<std::uint32_t>(v);
}

// Less than `span` since `t`, or `t` in the future.
bool rate_within(VplInstant t, VplInstant now, VplInstant span) {
  return t > now || now - t < span;
}

}  // namespace

// The rates in kbps that suit a buffer: at cap it holds vbv_factor frames, at low four times as
// many. 250 KB at 60 fps with factor 2 gives cap 8 * 250 * 60 / 2 = 60000 and low 15000.
VplVbvWindow vpl_vbv_window(double buffer_kb, std::uint32_t fps, float vbv_factor) {
  const double r = std::max<std::uint32_t>(fps, 1);
  const double q = std::max(static_cast<double>(vbv_factor), 0.1);
  VplVbvWindow w;
  w.cap = rate_clamp_u32(std::trunc(8.0 * buffer_kb * r / q));
  w.low = rate_clamp_u32(std::ceil(8.0 * buffer_kb * r / (q * 4.0)));
  return w;
}

double vpl_frames_in_buffer(double buffer_kb, std::uint32_t kbps, std::uint32_t fps) {
  const double r = std::max<std::uint32_t>(fps, 1);
  return buffer_kb / (std::max<double>(kbps, 1) / (8.0 * r));
}

bool vpl_in_vbv_window(double buffer_kb, std::uint32_t kbps, std::uint32_t fps, float vbv_factor) {
  const double frames = vpl_frames_in_buffer(buffer_kb, kbps, fps);
  const double q = vbv_factor;
  return frames >= q - 0.000001 && frames <= 4.0 * q + 0.000001;
}

// With a cap of 60000, a target of 80000 is cut to 60000 and nothing is deferred, while 100000 is
// beyond 90000 and needs a re-Init; until that is due, the plan runs at 60000 and defers the rest.
VplRatePlan vpl_plan_vbv(const VplPlanInput& in) {
  const VplVbvWindow w = vpl_vbv_window(in.buffer_kb, in.fps, in.vbv_factor);
  std::uint32_t r = std::max(in.target, in.floor);
  // A target up to 50 % above the cap is cut to the cap.
  if (r > w.cap && 1.5 * w.cap >= r) r = w.cap;
  auto reset_to = [&](std::uint32_t rate, bool defer) {
    VplRatePlan p;
    p.action = rate == in.current ? VplRatePlan::Action::None : VplRatePlan::Action::Reset;
    p.kbps = rate;
    p.defer = defer;
    return p;
  };
  if (vpl_in_vbv_window(in.buffer_kb, r, in.fps, in.vbv_factor)) return reset_to(r, false);
  bool defer = false;
  if (in.target < in.floor && r < in.current) {
    // A decrease that the floor limits: re-Init only once stalled.
    if (in.apply_now && in.stalled) return {VplRatePlan::Action::Reinit, r, false};
    defer = in.stalled;
  } else {
    if (in.apply_now) return {VplRatePlan::Action::Reinit, r, false};
    defer = true;
  }
  return reset_to(std::clamp(r, std::min(w.low, w.cap), w.cap), defer);
}

bool vpl_bitrate_change_due(const VplRateClock& c, std::uint32_t k, VplInstant now) {
  if (c.last_init_at && rate_within(*c.last_init_at, now, 3 * kSecond)) return false;
  const bool raising = c.bitrate / 1000 < std::max(k, c.floor_kbps);
  // A failed VBV search holds back changes in the same direction for 3 s; the opposite direction
  // is not held back by it.
  if (c.vbv_fail_at && c.vbv_fail_raising == raising) {
    const bool recent = rate_within(*c.vbv_fail_at, now, 3 * kSecond);
    if (raising) return !recent;
    if (recent) return false;
  } else if (raising) {
    return true;
  }
  // A decrease that starts within a second after an IDR waits until 1.5 s after it started.
  if (!c.lowering_since || !c.last_idr_at) return true;
  const VplInstant since = *c.lowering_since;
  const VplInstant idr = *c.last_idr_at;
  if (since < idr || since - idr > kSecond) return true;
  return now >= since && now - since >= kSecond + kSecond / 2;
}

bool vpl_stalled(const VplRateClock& c, VplInstant now) {
  if (!c.below_floor_since || !c.burst_start || !c.last_capture_at) return false;
  if (*c.last_capture_at > now ? false : now - *c.last_capture_at > kSecond) return false;
  // Both conditions must have lasted 3 s together: below the floor since 10 s and a burst from 12
  // s give a stall at 15 s.
  const VplInstant from = std::max(*c.below_floor_since, *c.burst_start);
  return now >= from && now - from >= 3 * kSecond;
}

void vpl_note_capture(VplRateClock& c, VplInstant t) {
  if (!c.last_capture_at || (t > *c.last_capture_at && t - *c.last_capture_at > kSecond)) {
    c.burst_start = t;
  }
  c.last_capture_at = t;
}

std::uint32_t vpl_kbps_of(std::uint32_t bps) {
  const std::uint32_t k = bps / 1000;
  return k < 2 ? 1 : k;
}

void vpl_note_lowering(VplRateClock& c, std::uint32_t k, VplInstant now) {
  if (std::max(k, c.floor_kbps) >= c.bitrate / 1000) {
    c.lowering_since.reset();
  } else if (!c.lowering_since) {
    c.lowering_since = now;
  }
}

void vpl_note_below_floor(VplRateClock& c, std::uint32_t k, VplInstant now) {
  if (k >= c.floor_kbps) {
    c.below_floor_since.reset();
  } else if (!c.below_floor_since) {
    c.below_floor_since = now;
  }
}

void VplSizeRing::push(std::uint32_t bytes) {
  sizes[next] = bytes;
  next = static_cast<std::uint8_t>((next + 1) % 128);
  count = static_cast<std::uint8_t>(std::min<unsigned>(count + 1u, 128u));
}

bool VplSizeRing::recent_within_half(std::uint32_t fps, std::uint32_t bitrate) const {
  const std::uint32_t r = std::max<std::uint32_t>(fps, 1);
  const std::uint32_t n = std::min<std::uint32_t>({std::max<std::uint32_t>(r / 2, 1), 128, count});
  if (n == 0) return true;
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum += sizes[(next + 128 - 1 - i) % 128];
  // Bits per second at the frame rate: 30 frames of 10000 bytes at 60 fps average 4800000, which
  // passes from a bitrate of 9600000 up.
  const std::uint64_t average = sum * r * 8 / n;
  return 50ull * bitrate >= 100ull * average;
}

VplRefinePlan vpl_plan_refinement(const VplRefineInput& in) {
  std::uint32_t percent = 0;
  if (!in.idr_forced && !in.ltr_use) {
    if (in.kind.kind == 2) {
      percent = 200;
    } else if (in.kind.kind == 1 && in.kind.value <= 100 && in.oversize_countdown == 0 &&
               (in.sizes == nullptr || in.sizes->recent_within_half(in.fps, in.bitrate))) {
      percent = 150;
    }
  }
  const std::uint32_t k = in.bitrate / 1000;
  if (percent != 0 && in.target_kbps >= k && in.refine_refused != k) {
    const std::uint64_t m = std::max<std::uint16_t>(in.multiplier, 1);
    const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t{k} * percent, 4294967295u);
    const std::uint64_t raised =
        std::min<std::uint64_t>({scaled / 100, in.vbv_cap, 6553500ull * m / 125});
    if (raised > k) {
      if (in.keepalive == raised) return {};
      return {VplRefinePlan::Action::Raise, static_cast<std::uint32_t>(raised)};
    }
  }
  if (in.keepalive) return {VplRefinePlan::Action::Restore, k};
  return {};
}

}  // namespace zv::codec
