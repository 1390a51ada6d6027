/*
 * Turns bandwidth estimates, loss readings, queue sizes and progress counters into decisions for a
 * video sender. The audio reserve comes off the estimate in encoder_target_bps, net_target_bps
 * scales the rest by the media share, and EncoderTarget decides whether the change is worth
 * sending. Separately, queue_delays feeds gate_should_close, whose answer goes to
 * EncoderGate::due; a command that was sent must be confirmed through accepted. The classes keep
 * state between turns without locking, and time comes in as an argument.
 */
#include "service/video/adapt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::host::service {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kAdaptU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_u64(u128 v) noexcept {
  return v > kAdaptU64Max ? kAdaptU64Max : static_cast<std::uint64_t>(v);
}
// The time `bytes` take at `rate_bps`, in whole µs.
std::uint64_t send_time_us(std::uint64_t bytes, std::uint32_t rate_bps) noexcept {
  // The rate must not be 0; queue_delays checks that before calling. The 128-bit product can't
  // overflow: 3000 bytes at 8,000,000 bit/s give 3,000,000 ns, so 3000 µs.
  return sat_u64(static_cast<u128>(bytes) * 8'000'000'000u / rate_bps / 1000);
}

}  // namespace

std::uint32_t audio_reserve_bps(std::uint32_t audio_word) noexcept {
  if ((audio_word & 1) == 0) return 0;
  std::uint32_t frame_ms = (audio_word >> 8) & 0xFF;
  if (frame_ms == 0) frame_ms = 5;
  const std::uint64_t kbps = audio_word >> 16;
  // 40 bytes a frame is 320 bits, hence 320,000 / frame_ms bits a second. At 128 kbit/s with 5 ms
  // frames that is 128,000 + 64,000 = 192,000.
  const std::uint64_t r = kbps * 1000 + 320'000 / frame_ms;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(r, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t encoder_target_bps(std::uint32_t estimate_bps, std::uint32_t reserve_bps) noexcept {
  const double scaled = std::floor(static_cast<double>(estimate_bps) * 0.9 - reserve_bps);
  std::uint32_t a = 0;
  if (std::isfinite(scaled) && scaled > 0)
    a = scaled >= 4'294'967'295.0 ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint32_t>(scaled);
  const std::uint32_t left = estimate_bps > reserve_bps ? estimate_bps - reserve_bps : 0;
  // The second term matters at low estimates: 300,000 with a reserve of 250,000 gives 20,000 by
  // the first rule but 50,000 here. When the reserve takes the whole estimate, the result is 0.
  return std::max(a, std::min<std::uint32_t>(left, 64'000));
}

std::uint64_t history_cap_bytes(std::uint64_t window_ms, std::uint32_t rate_bps) noexcept {
  // 300 ms at 50 Mbit/s gives 1,875,000 bytes; at 10 Mbit/s the 375,000 is raised to the lower
  // bound of 524,288.
  const std::uint64_t cap = sat_u64(static_cast<u128>(window_ms) * (rate_bps / 8) / 1000);
  return std::clamp(cap, kHistoryCapMinBytes, kHistoryCapMaxBytes);
}

std::optional<double> media_share(const VideoLaneBytes& w) noexcept {
  if (w.released == 0) return std::nullopt;
  const double share = static_cast<double>(w.payload) / static_cast<double>(w.released);
  if (!std::isfinite(share)) return 1.0;
  // Payload can exceed the released bytes when frames are still queued at the window's end, so the
  // share is capped at 1.
  return std::clamp(share, kMinMediaShare, 1.0);
}

std::uint32_t net_target_bps(std::uint32_t estimate_bps, std::uint32_t reserve_bps,
                             double share) noexcept {
  const std::uint32_t gross = encoder_target_bps(estimate_bps, reserve_bps);
  // std::clamp would let a NaN through to the rounding, so a non-finite share falls back to the
  // unscaled target.
  if (!std::isfinite(share)) return gross;
  share = std::clamp(share, kMinMediaShare, 1.0);
  return static_cast<std::uint32_t>(std::llround(static_cast<double>(gross) * share));
}

std::optional<std::uint32_t> EncoderTarget::update(std::uint32_t estimate_bps,
                                                   std::uint32_t reserve_bps,
                                                   double share) noexcept {
  const std::uint32_t target = net_target_bps(estimate_bps, reserve_bps, share);
  if (any_ && reserve_bps == last_reserve_bps_) {
    if (last_target_bps_ == 0) {
      if (target == 0) return std::nullopt;
    } else {
      const double last = last_target_bps_;
      // The change is measured against the last target sent, so slow drift adds up until it
      // counts. From 8,000,000, a target of 7,700,000 is held back and 7,600,000 goes out. The
      // zero case above avoids dividing by 0.
      if (std::abs(static_cast<double>(target) - last) / last < 0.05) return std::nullopt;
    }
  }
  any_ = true;
  last_estimate_bps_ = estimate_bps;
  last_reserve_bps_ = reserve_bps;
  last_target_bps_ = target;
  return target;
}

bool FecSwitch::update(std::uint64_t now_ns, bool feedback_lost,
                       const std::optional<LossReading>& r) noexcept {
  // Losing feedback restarts the waiting period but leaves the switch and its ratio as they are.
  if (feedback_lost) {
    timer_ns_.reset();
    return false;
  }
  // Repeated turns on the same feedback change nothing, so a toggle has to wait for a fresh
  // reading even when its time has run out.
  if (!r || r->feedback == last_feedback_) return false;
  last_feedback_ = r->feedback;
  if (!std::isfinite(r->pre_repair) || !std::isfinite(r->windowed)) {
    timer_ns_.reset();
    return false;
  }
  const double a = std::clamp(r->pre_repair, 0.0, 1.0);
  const double m = std::max(a, std::clamp(r->windowed, 0.0, 1.0));
  ratio_ = std::min(m, kMaxRatio);
  // Switching on looks at pre-repair loss alone, while switching off needs both losses below 1 %.
  // Between the two thresholds the current state stays, which prevents flapping.
  const bool holds = on_ ? m < kOffLoss : a >= kOnLoss;
  if (!holds) {
    timer_ns_.reset();
    return false;
  }
  if (!timer_ns_) {
    timer_ns_ = now_ns;
    return false;
  }
  // A clock reading behind the timer counts as no time passed instead of wrapping to a huge value.
  const std::uint64_t ran = now_ns > *timer_ns_ ? now_ns - *timer_ns_ : 0;
  if (ran < (on_ ? kOffAfterNs : kOnAfterNs)) return false;
  on_ = !on_;
  timer_ns_.reset();
  return true;
}

QueueDelays queue_delays(std::uint32_t pace_bps, std::uint64_t queued_bytes,
                         std::uint32_t budget_ms, std::uint64_t smoothed_frame_bytes) noexcept {
  if (pace_bps == 0) return {};
  // 8 Mbit/s with a 10 ms budget gives 10,000 bytes. At 1 Mbit/s the 1250 bytes are raised to
  // 3000, so the cap becomes 24 ms.
  const std::uint64_t cap_bytes =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(pace_bps) * budget_ms / 8000, 3000);
  return {send_time_us(queued_bytes, pace_bps), send_time_us(cap_bytes, pace_bps),
          send_time_us(smoothed_frame_bytes, pace_bps)};
}

bool gate_should_close(bool hold, const QueueDelays& d) noexcept {
  if (hold) return true;
  if (d.queue_us == 0 || d.cap_us == 0) return false;
  // Limiting the next frame to half the cap keeps one huge frame from closing the gate on a nearly
  // empty queue. With a cap of 10,000 and a prediction of 7000, a queue of 6000 closes it and 5000
  // does not.
  const std::uint64_t next = std::min(d.cap_us / 2, d.predicted_us);
  const std::uint64_t ahead = d.queue_us > kAdaptU64Max - next ? kAdaptU64Max : d.queue_us + next;
  return d.cap_us < ahead;
}

// Changes no state, so a command the channel refused is offered again on the next turn; accepted
// records the one that got through.
std::optional<bool> EncoderGate::due(std::uint64_t now_ns, bool should_close) const noexcept {
  if (should_close) {
    if (last_close_ns_ && (*last_close_ns_ > now_ns || now_ns - *last_close_ns_ < kRepeatNs))
      return std::nullopt;
    return true;
  }
  if (last_close_ns_) return false;
  return std::nullopt;
}

void EncoderGate::accepted(bool closed, std::uint64_t now_ns) noexcept {
  if (closed)
    last_close_ns_ = now_ns;
  else
    last_close_ns_.reset();
}

std::optional<std::uint64_t> StallCheck::update(std::uint64_t now_ns, bool active, bool hold,
                                                std::uint64_t frames,
                                                std::uint64_t keepalives) noexcept {
  if (!active || hold) {
    armed_ns_.reset();
    return std::nullopt;
  }
  const std::uint64_t sum = frames > kAdaptU64Max - keepalives ? kAdaptU64Max : frames + keepalives;
  // Progress in either counter restarts the wait, as does the first turn after a hold or
  // inactivity.
  if (!armed_ns_ || sum != last_sum_) {
    armed_ns_ = now_ns;
    last_sum_ = sum;
    return std::nullopt;
  }
  if (*armed_ns_ > now_ns) return std::nullopt;
  const std::uint64_t stalled = now_ns - *armed_ns_;
  if (stalled <= kStallNs) return std::nullopt;
  // The last warning's time survives a restart of the wait, so a new stall soon after a warning
  // also waits out the 5 s.
  if (last_warning_ns_ && (*last_warning_ns_ > now_ns || now_ns - *last_warning_ns_ < kRepeatNs))
    return std::nullopt;
  last_warning_ns_ = now_ns;
  return stalled;
}

}  // namespace zv::host::service
