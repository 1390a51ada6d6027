/*
 * Holds the per-connection measurements that the limiter writes and other code reads. Running
 * totals and two rings of time buckets, 1 ms and 20 ms wide, are atomics updated without a lock,
 * while the delay filters and the noise sampler each sit behind a mutex. Where both mutexes are
 * needed, filters_mu_ is taken before noise_mu_; keeping that order avoids a deadlock.
 * limiter_snapshot gathers the values into one struct, and reset_limiter clears them.
 */
#include <algorithm>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/transport/scav_trace/trace_writer.hpp"
#include "zv/transport/scavenger/limiter.hpp"

namespace zv::transport::scavenger {

namespace {
constexpr std::uint64_t kLimiterStateMs = 1'000'000;

// The trace writer's set-up records (their fields are texts) go to the process log.
void to_process_log(cc::LogLevel level, std::string_view target, std::string_view message,
                    std::span<const cc::LogField> fields) {
  // Indexed by the numeric value of cc::LogLevel, so the order here must match that enumeration.
  static constexpr app::log::Level levels[] = {app::log::Level::Trace, app::log::Level::Debug,
                                               app::log::Level::Info, app::log::Level::Warn,
                                               app::log::Level::Error};
  std::vector<app::log::Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(app::log::text(f.name, f.value));
  app::log::emit_record(levels[static_cast<std::size_t>(level)], target, message, out);
}

std::optional<std::uint64_t> us_to_ns(std::optional<std::uint32_t> us) {
  if (!us) return std::nullopt;
  // Widened before multiplying: 5,000,000 µs is 5,000,000,000 ns, which no longer fits in 32 bits.
  return static_cast<std::uint64_t>(*us) * 1000;
}
}  // namespace

// Times before the clock's epoch become 0, as MonoNs values here are kept non-negative.
MonoNs mono_ns(CcClock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<MonoNs>(ns);
}

LimiterState::LimiterState(MonoNs created, std::shared_ptr<scav_trace::TraceWriter> trace,
                           std::uint32_t conn)
    : created_(created), trace_(std::move(trace)), conn_(conn) {}

// The first writer that finds an older number in the slot restarts it. A writer that
// finds a newer one is too late: its bucket is gone and the bytes are not booked.
template <std::size_t N>
LimiterState::Bucket* LimiterState::claim(std::array<Bucket, N>& ring, std::uint64_t number) {
  Bucket& b = ring[number % N];
  // Slots store the bucket number plus one, so 0 can mean unused even though bucket 0 exists.
  const std::uint64_t want = number + 1;
  std::uint64_t cur = b.number_plus_one.load(std::memory_order_acquire);
  while (cur < want) {
    // A failed exchange reloads cur, so the loop either retries or sees that another writer has
    // claimed this bucket or a newer one.
    if (b.number_plus_one.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) {
      b.sent.store(0, std::memory_order_relaxed);
      b.lost.store(0, std::memory_order_relaxed);
      b.paced.store(0, std::memory_order_relaxed);
      return &b;
    }
  }
  return cur == want ? &b : nullptr;
}

// Returns whatever the slot holds now. The caller must compare the returned number with number + 1
// to tell whether it is still the bucket asked for. The fields are loaded one by one, so they need
// not belong to a single instant.
template <std::size_t N>
LimiterBucket LimiterState::read(const std::array<Bucket, N>& ring, std::uint64_t number) {
  const Bucket& b = ring[number % N];
  return LimiterBucket{
      b.number_plus_one.load(std::memory_order_acquire), b.sent.load(std::memory_order_relaxed),
      b.lost.load(std::memory_order_relaxed), b.paced.load(std::memory_order_relaxed)};
}

LimiterBucket LimiterState::bucket_1ms(std::uint64_t n) const {
  return read(b1_, n);
}
LimiterBucket LimiterState::bucket_20ms(std::uint64_t n) const {
  return read(b20_, n);
}

// The totals are updated first and unconditionally, so bytes too late for their bucket still count
// there. A bucket clock of 45 ms falls in 20 ms bucket 2 and 1 ms bucket 45.
void LimiterState::add_sent(MonoNs now, std::uint64_t bytes, std::uint64_t packets) {
  sent_.fetch_add(bytes, std::memory_order_relaxed);
  packets_.fetch_add(packets, std::memory_order_relaxed);
  const std::uint64_t clock = bucket_clock(now);
  if (auto* b = claim(b20_, clock / (20 * kLimiterStateMs)))
    b->sent.fetch_add(bytes, std::memory_order_relaxed);
  if (auto* b = claim(b1_, clock / kLimiterStateMs))
    b->sent.fetch_add(bytes, std::memory_order_relaxed);
}

// Paced bytes go to the 20 ms ring only.
void LimiterState::add_paced(MonoNs now, std::uint64_t bytes) {
  if (auto* b = claim(b20_, bucket_clock(now) / (20 * kLimiterStateMs)))
    b->paced.fetch_add(bytes, std::memory_order_relaxed);
}

// Takes the send time, not the time of detection, so that lost bytes land in the bucket that
// counted them as sent. If that bucket has been reused, only the totals record the loss.
void LimiterState::add_congestion_event(MonoNs sent_at, std::uint64_t lost_bytes) {
  congestion_events_.fetch_add(1, std::memory_order_relaxed);
  lost_.fetch_add(lost_bytes, std::memory_order_relaxed);
  const std::uint64_t clock = bucket_clock(sent_at);
  if (auto* b = claim(b20_, clock / (20 * kLimiterStateMs)))
    b->lost.fetch_add(lost_bytes, std::memory_order_relaxed);
  if (auto* b = claim(b1_, clock / kLimiterStateMs))
    b->lost.fetch_add(lost_bytes, std::memory_order_relaxed);
}

void LimiterState::add_delay_sample(MonoNs now, std::uint64_t rtt_us) {
  std::lock_guard lk(filters_mu_);
  // The sample goes in before queueing_delay is read below, so the noise level sees a delay that
  // includes it.
  filters_.add(now, rtt_us);
  if (!attached()) return;
  // The limiter's own noise level runs on the queueing delay, only while a pacing loop
  // reads it.
  std::lock_guard nk(noise_mu_);
  noise_.sample(now, false, 0, packets_.load(std::memory_order_relaxed),
                filters_.queueing_delay(now));
}

void LimiterState::add_acked(std::uint64_t bytes) {
  acked_.fetch_add(bytes, std::memory_order_relaxed);
}

void LimiterState::end_batch(MonoNs now, std::uint64_t in_flight, bool app_limited) {
  in_flight_.store(in_flight, std::memory_order_relaxed);
  last_batch_end_.store(now, std::memory_order_relaxed);
  // Grows by 2 per batch; the lowest bit tells whether the latest batch was app-limited.
  std::uint64_t w = batch_word_.load(std::memory_order_relaxed);
  // From 6, an application-limited batch gives 9 and a following unlimited one gives 10. Any
  // change of the word therefore shows a new batch, even when the lowest bit stays the same. A
  // failed exchange reloads w and computes the step again.
  while (!batch_word_.compare_exchange_weak(
      w, ((w & ~std::uint64_t{1}) + 2) | (app_limited ? 1 : 0), std::memory_order_relaxed)) {
  }
}

void LimiterState::trace(char kind, MonoNs now, const std::array<std::int64_t, 6>& fields) const {
  if (trace_) trace_->push(static_cast<std::uint32_t>(kind), now, conn_, fields);
}

// The delay figures are read under one lock and agree with each other. The counters after it are
// separate relaxed loads, so an update running at the same time may show in some and not in
// others.
LimiterSnapshot limiter_snapshot(const LimiterState& s, MonoNs now) {
  LimiterSnapshot r;
  {
    std::lock_guard lk(s.filters_mu_);
    const DelayFilters& f = s.filters_;
    r.rtt_floor = us_to_ns(f.rtt_floor(now));
    // Before the first sample this field keeps its default, and a sample time later than now
    // counts as age 0.
    if (const auto at = f.last_sample_at()) r.since_last_sample = now > *at ? now - *at : 0;
    r.base_delay = us_to_ns(f.base_delay(now));
    r.min_10ms_8 = us_to_ns(f.min_10ms_8(now));
    r.min_10ms_2 = us_to_ns(f.min_10ms_2(now));
    r.delay_samples = f.samples();
    r.queueing_delay = static_cast<std::uint64_t>(f.queueing_delay(now)) * 1000;
    // The noise sampler is fed only while attached, so its tolerance is reported only then.
    if (s.attached()) {
      std::lock_guard nk(s.noise_mu_);
      r.noise_tolerance = static_cast<std::uint64_t>(s.noise_.tolerance_us()) * 1000;
    }
  }
  r.congestion_events = s.congestion_events_.load(std::memory_order_relaxed);
  r.in_flight = s.in_flight_.load(std::memory_order_relaxed);
  r.acked = s.acked_.load(std::memory_order_relaxed);
  r.lost = s.lost_.load(std::memory_order_relaxed);
  r.sent = s.sent_.load(std::memory_order_relaxed);
  r.packets = s.packets_.load(std::memory_order_relaxed);
  r.batch_word = s.batch_word_.load(std::memory_order_relaxed);
  r.window_hint = s.window_hint_.load(std::memory_order_relaxed);
  return r;
}

// Clears measurements only; the creation time, trace writer and connection number stay.
void reset_limiter(LimiterState& s) {
  {
    std::lock_guard lk(s.filters_mu_);
    s.filters_.clear();
    std::lock_guard nk(s.noise_mu_);
    s.noise_ = NoiseSampler{};
  }
  for (auto* c : {&s.sent_, &s.packets_, &s.acked_, &s.congestion_events_, &s.lost_, &s.in_flight_,
                  &s.last_batch_end_, &s.batch_word_, &s.window_hint_})
    c->store(0, std::memory_order_relaxed);
  auto clear = [](auto& ring) {
    for (auto& b : ring) {
      // Number 0 marks the slot unused, so the next writer can claim it for any bucket.
      b.number_plus_one.store(0, std::memory_order_relaxed);
      b.sent.store(0, std::memory_order_relaxed);
      b.lost.store(0, std::memory_order_relaxed);
      b.paced.store(0, std::memory_order_relaxed);
    }
  };
  clear(s.b20_);
  clear(s.b1_);
}

std::shared_ptr<LimiterState> new_traced_limiter_state(
    MonoNs created, std::shared_ptr<scav_trace::TraceWriter> sink) {
  // The connection number must be obtained before sink is moved from. Without a sink it is 0.
  const std::uint32_t conn = sink ? sink->register_limiter(created) : 0;
  return std::make_shared<LimiterState>(created, std::move(sink), conn);
}

// Uses the writer from scav_trace::trace_writer, with its set-up messages sent to the process log.
std::shared_ptr<LimiterState> new_traced_limiter_state(MonoNs created) {
  return new_traced_limiter_state(created, scav_trace::trace_writer(to_process_log));
}

}  // namespace zv::transport::scavenger
