/*
 * Turns a bit-rate estimate and a running count of aux chain losses into pause and resume
 * commands. aux_pause_step is the entry: it limits its own pace, rebuilds the controller when the
 * shared generation moves, feeds in the losses counted since the last step, then asks run for a
 * decision. The shared fields are atomics, but the state and its controller are plain, so one
 * thread must own them.
 */
#include "service/aux_pause.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "zv/base/saturating.hpp"

namespace zv::host::service {

namespace {

constexpr std::uint64_t kStepNs = 100'000'000;
constexpr std::uint64_t kBelowNs = 3'000'000'000;
constexpr std::uint64_t kLossWindowNs = 10'000'000'000;
constexpr std::uint64_t kRecentResumeNs = 60'000'000'000;
constexpr std::uint64_t kHoldResetNs = 300'000'000'000;

// The test is a negation so that NaN gives 0 too; from 2^64 up the result saturates, since casting
// such a double is undefined.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t AuxPauseController::threshold_bps() const noexcept {
  return to_u64(static_cast<double>(pixel_rate_) * bpp_);
}

void AuxPauseController::note_loss(std::uint64_t now_ns) noexcept {
  loss_stamps_[loss_next_] = now_ns;
  loss_count_ = static_cast<std::uint8_t>(std::min(loss_count_ + 1, 3));
  loss_next_ = static_cast<std::uint8_t>((loss_next_ + 1) % 3);
  above_since_.reset();
}

AuxPauseTransition AuxPauseController::pause(std::uint64_t now_ns, bool recent_resume,
                                             AuxPauseTransition::Reason reason) noexcept {
  // When pauses keep following quick resumes, the hold runs 10, 20, 40, 80, then 120 s, because
  // min cuts 160 down.
  if (recent_resume && sat_sub(now_ns, resumed_at_) < kRecentResumeNs)
    hold_ns_ = std::min(hold_ns_ * 2, kMaxHoldNs);
  paused_ = true;
  below_since_.reset();
  above_since_.reset();
  clear_losses();
  return {threshold_bps(), hold_ns_, reason};
}

std::optional<AuxPauseTransition> AuxPauseController::run(std::uint64_t now_ns,
                                                          std::uint32_t estimate_bps) noexcept {
  const std::uint64_t threshold = threshold_bps();
  if (paused_) {
    const std::uint64_t resume_level = to_u64(2.0 * static_cast<double>(threshold));
    if (estimate_bps < resume_level) {
      above_since_.reset();
      return std::nullopt;
    }
    if (!above_since_) {
      above_since_ = now_ns;
      return std::nullopt;
    }
    if (sat_sub(now_ns, *above_since_) < hold_ns_) return std::nullopt;
    paused_ = false;
    below_since_.reset();
    above_since_.reset();
    clear_losses();
    recovery_ = true;
    resumed_at_ = now_ns;
    return AuxPauseTransition{threshold, hold_ns_, AuxPauseTransition::Reason::Recovered};
  }

  bool recent_resume = false;
  // A pause 60 to 300 s after the resume keeps the hold as it is; from 300 s on it falls back to
  // 10 s.
  if (recovery_) {
    if (sat_sub(now_ns, resumed_at_) >= kHoldResetNs) {
      hold_ns_ = kInitialHoldNs;
      recovery_ = false;
    } else {
      recent_resume = true;
    }
  }
  // The count must reach 3 first, as unused stamps are 0 and could look recent when now_ns is
  // small.
  if (loss_count_ == 3 && std::all_of(loss_stamps_.begin(), loss_stamps_.end(),
                                      [&](auto t) { return sat_sub(now_ns, t) <= kLossWindowNs; }))
    return pause(now_ns, recent_resume, AuxPauseTransition::Reason::AuxLoss);
  if (estimate_bps >= threshold) {
    below_since_.reset();
    return std::nullopt;
  }
  if (!below_since_) {
    below_since_ = now_ns;
    return std::nullopt;
  }
  if (sat_sub(now_ns, *below_since_) < kBelowNs) return std::nullopt;
  return pause(now_ns, recent_resume, AuxPauseTransition::Reason::Estimate);
}

std::optional<AuxPauseCommand> aux_pause_step(AuxPauseState& state, AuxPauseShared& shared,
                                              std::uint64_t now_ns, std::uint32_t estimate_bps) {
  if (state.last_step_ns && sat_sub(now_ns, *state.last_step_ns) < kStepNs) return std::nullopt;
  const std::optional<std::uint64_t> prev = state.last_step_ns;
  state.last_step_ns = now_ns;

  // The acquire matters because the generation is published last: once a new one is seen, the
  // relaxed loads below get fields at least as new.
  const std::uint64_t generation = shared.generation.load(std::memory_order_acquire);
  auto& c = state.controller;
  if (generation != state.generation_seen) {
    state.generation_seen = generation;
    c = AuxPauseController(shared.enabled.load(std::memory_order_relaxed) != 0,
                           shared.bpp.load(std::memory_order_relaxed),
                           shared.pixel_rate.load(std::memory_order_relaxed));
    state.loss_baseline = shared.loss_baseline.load(std::memory_order_relaxed);
    state.reported_paused = 0;
    shared.published_paused.store(0, std::memory_order_relaxed);
  }
  if (!c.enabled()) return std::nullopt;

  // Charged before run, so the time since the previous step counts under the state held during it.
  if (c.paused() && prev) shared.paused_us.fetch_add(sat_sub(now_ns, *prev) / 1000);
  c.set_pixel_rate(shared.pixel_rate.load(std::memory_order_relaxed));
  const std::uint64_t losses = shared.aux_chain_losses.load(std::memory_order_relaxed);
  // Three stamps fill the ring, so a jump of 5 losses is noted as 3, all at now_ns, enough to
  // pause a running stream in this same step.
  for (std::uint64_t i = 0, n = std::min<std::uint64_t>(sat_sub(losses, state.loss_baseline), 3);
       i < n; ++i)
    c.note_loss(now_ns);
  state.loss_baseline = losses;

  const auto decision = c.run(now_ns, estimate_bps);
  if (decision) {
    shared.published_paused.store(c.paused() ? 1 : 0, std::memory_order_relaxed);
    shared.transitions.fetch_add(1, std::memory_order_relaxed);
  }
  // Repeats on later steps, with an empty decision, until the loop updates reported_paused.
  if ((c.paused() ? 1 : 0) != state.reported_paused) return AuxPauseCommand{c.paused(), decision};
  return std::nullopt;
}

}  // namespace zv::host::service
