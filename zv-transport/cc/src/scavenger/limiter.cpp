/*
 * Wraps another congestion controller, passing its events on while recording them in a
 * LimiterState that other code can read. Sends, acknowledgements and losses update the shared
 * totals, and the first acknowledgement of a batch also yields a round-trip sample. The caller
 * reports a batch as packet_acked calls followed by one ack_batch_end, which publishes the batch
 * and opens the next. The window comes from the wrapped controller until a set time after
 * creation, when it becomes unlimited. LimiterFactory builds the pair.
 */
#include "zv/transport/scavenger/limiter.hpp"

#include <algorithm>

#include "util.hpp"

namespace zv::transport::scavenger {

namespace {

std::int64_t micros(CcClock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Negative durations become 0, and fractions of a microsecond are dropped.
  return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

}  // namespace

ConnectionLimiter::ConnectionLimiter(std::unique_ptr<CongestionController> inner,
                                     CcClock::time_point created, CcClock::duration unlimited_after,
                                     std::shared_ptr<LimiterState> shared)
    : inner_(std::move(inner)),
      created_at_(created),
      unlimited_after_(unlimited_after),
      shared_(std::move(shared)) {}

// Counts packets by how far the packet number moved, so skipped numbers count too: after 10, a 13
// adds 3. The first packet adds 1, and a number that did not rise adds none.
void ConnectionLimiter::packet_sent(CcClock::time_point now, std::uint64_t bytes,
                                    std::uint64_t last_packet_number) {
  std::uint64_t advance = 1;
  if (last_packet_number_)
    advance =
        last_packet_number > *last_packet_number_ ? last_packet_number - *last_packet_number_ : 0;
  last_packet_number_ = last_packet_number;
  shared_->add_sent(mono_ns(now), bytes, advance);
  inner_->packet_sent(now, bytes, last_packet_number);
}

void ConnectionLimiter::packet_acked(CcClock::time_point now, CcClock::time_point sent,
                                     std::uint64_t bytes, bool app_limited,
                                     const RttEstimate& rtt) {
  // A zero count marks the first acknowledgement of a batch; only that one produces a delay
  // sample.
  if (batch_.acks == 0) {
    // The estimator only shows its smoothed value; since each sample moves it by one
    // eighth, the sample itself is 8 × smoothed − 7 × the smoothed value before it.
    const CcClock::duration smoothed = rtt.smoothed.value_or(rtt.latest);
    std::optional<CcClock::duration> sample = smoothed;
    if (batch_.prev_usable) {
      const auto now8 = 8 * smoothed.count(), before7 = 7 * batch_.prev_smoothed.count();
      // With 40 ms before and 41 ms now the sample is 328 − 280 = 48 ms. A negative result cannot
      // be a round-trip time and gives no sample.
      sample = now8 >= before7 ? std::optional(CcClock::duration(now8 - before7)) : std::nullopt;
    }
    // Stored only after the sample is computed, which needs the previous batch's value.
    batch_.prev_smoothed = smoothed;
    batch_.prev_usable = rtt.smoothed.has_value();
    batch_.min_rtt = rtt.min;
    batch_.smoothed_rtt = smoothed;
    // A derived sample below the minimum round-trip time is inconsistent with it, so it is left
    // out of the filters.
    if (sample && *sample >= rtt.min) {
      const MonoNs t = mono_ns(now);
      shared_->add_delay_sample(t, static_cast<std::uint64_t>(micros(*sample)));
      shared_->trace('D', t, {micros(*sample), micros(smoothed), 0, 0, 0, 0});
    }
    batch_.earliest_sent.reset();
    batch_.smallest_ack_delay.reset();
  }
  // Stops at the maximum, because wrapping to 0 would look like the start of a new batch.
  if (batch_.acks < UINT32_MAX) ++batch_.acks;
  if (shared_->traced()) {
    batch_.earliest_sent = batch_.earliest_sent ? std::min(*batch_.earliest_sent, sent) : sent;
    const CcClock::duration delay = now > sent ? now - sent : CcClock::duration::zero();
    batch_.smallest_ack_delay =
        batch_.smallest_ack_delay ? std::min(*batch_.smallest_ack_delay, delay) : delay;
  }
  // The load and the store are separate steps, so acknowledgements must come from one caller at a
  // time for the total to stay exact.
  acked_total_.store(cc::detail::sadd(acked_total_.load(std::memory_order_relaxed), bytes),
                     std::memory_order_relaxed);
  shared_->add_acked(bytes);
  inner_->packet_acked(now, sent, bytes, app_limited, rtt);
}

// Closes the batch. The trace record needs the batch fields, so the count is cleared last.
void ConnectionLimiter::ack_batch_end(CcClock::time_point now, std::uint64_t in_flight,
                                      bool app_limited, std::uint64_t largest_acked) {
  const MonoNs t = mono_ns(now);
  shared_->end_batch(t, in_flight, app_limited);
  if (shared_->traced() && batch_.earliest_sent) {
    const auto flight = static_cast<std::int64_t>(std::min<std::uint64_t>(in_flight, INT64_MAX));
    shared_->trace('A', t,
                   {micros(now > *batch_.earliest_sent ? now - *batch_.earliest_sent
                                                       : CcClock::duration::zero()),
                    micros(batch_.smallest_ack_delay.value_or(CcClock::duration::zero())),
                    static_cast<std::int64_t>(batch_.acks), flight, micros(batch_.min_rtt),
                    micros(batch_.smoothed_rtt)});
  }
  largest_acked_ = largest_acked;
  inner_->ack_batch_end(now, in_flight, app_limited, largest_acked);
  // Read after the inner controller has handled the batch, so the hint holds its updated window.
  // The hint leaves out the time-based lift and so does not jump to the maximum.
  shared_->set_window_hint(window_before_unlimited());
  batch_.acks = 0;
}

// The loss is booked at the time the packet was sent but traced at the time it was noticed. An
// event without lost bytes is only forwarded.
void ConnectionLimiter::congestion_event(CcClock::time_point now, CcClock::time_point sent,
                                         bool persistent, std::uint64_t lost_bytes) {
  if (lost_bytes > 0) {
    shared_->add_congestion_event(mono_ns(sent), lost_bytes);
    shared_->trace('L', mono_ns(now), {0, 0, 0, 0, 0, 0});
  }
  inner_->congestion_event(now, sent, persistent, lost_bytes);
}

void ConnectionLimiter::mtu_changed(std::uint16_t mtu) {
  inner_->mtu_changed(mtu);
}

// Until a full start window has been acknowledged, the window may not fall below the start window.
// With a start of 100,000 and an inner window of 60,000, the result is 100,000 at 50,000 bytes
// acknowledged and 60,000 once 100,000 are.
std::uint64_t ConnectionLimiter::window_before_unlimited() const {
  const std::uint64_t window = inner_->current_window();
  const std::uint64_t start = inner_->start_window();
  return acked_total() < start ? std::max(window, start) : window;
}

// Reads the clock itself, so the result can change between two calls with no event in between.
std::uint64_t ConnectionLimiter::current_window() const {
  if (CcClock::now() - created_at_ >= unlimited_after_) return UINT64_MAX;
  return window_before_unlimited();
}

WindowMetrics ConnectionLimiter::window_metrics() const {
  WindowMetrics m = inner_->window_metrics();
  m.congestion_window = current_window();
  return m;
}

// The copy shares the LimiterState, so both add to the same totals, while batch progress and
// packet numbers are copied and then diverge. Keeping created_at_ means the copy's window is
// lifted at the same moment as the original's.
std::unique_ptr<CongestionController> ConnectionLimiter::duplicate() const {
  auto copy = std::make_unique<ConnectionLimiter>(inner_->duplicate(), created_at_,
                                                  unlimited_after_, shared_);
  copy->batch_ = batch_;
  copy->acked_total_.store(acked_total(), std::memory_order_relaxed);
  copy->last_packet_number_ = last_packet_number_;
  copy->largest_acked_ = largest_acked_;
  return copy;
}

std::uint64_t ConnectionLimiter::start_window() const {
  return inner_->start_window();
}

void ConnectionLimiter::library_window(const WindowMetrics& m) {
  inner_->library_window(m);
}

LimiterFactory::LimiterFactory(std::shared_ptr<const CongestionControllerFactory> inner,
                               CcClock::duration unlimited_after, TraceSource trace)
    : inner_(std::move(inner)), unlimited_after_(unlimited_after), trace_(std::move(trace)) {}

// One timestamp serves the inner controller, the state and the limiter, so their ages agree.
// Without a trace source the default writer is chosen.
std::unique_ptr<ConnectionLimiter> LimiterFactory::build_limiter(CcClock::time_point now,
                                                                 std::uint16_t mtu) const {
  auto inner = inner_->build(now, mtu);
  auto state = trace_ ? new_traced_limiter_state(mono_ns(now), trace_())
                      : new_traced_limiter_state(mono_ns(now));
  return std::make_unique<ConnectionLimiter>(std::move(inner), now, unlimited_after_,
                                             std::move(state));
}

std::unique_ptr<CongestionController> LimiterFactory::build(CcClock::time_point now,
                                                            std::uint16_t mtu) const {
  return build_limiter(now, mtu);
}

// Gives null for a null controller or one of another type, so callers must check the result.
std::shared_ptr<LimiterState> limiter_state_of(const CongestionController* controller) {
  const auto* limiter = dynamic_cast<const ConnectionLimiter*>(controller);
  return limiter ? limiter->shared() : nullptr;
}

}  // namespace zv::transport::scavenger
