/*
 * Small samplers that condense delay and byte counts into minima, a median and a peak.
 * DelayFilters feeds every delay into four MinRing instances of different bucket width and reads
 * short-term and long-term minima back, whose difference is the queueing delay. NoiseSampler keeps
 * a median of spaced-out delays, IncrementPeak the largest growth of a counter per 100 ms, and
 * log_factorials a shared table. Callers pass the time in, and it is expected not to go back.
 */
#include "zv/transport/scavenger/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zv::transport::scavenger {

namespace {
constexpr std::uint64_t kSamplersMs = 1'000'000;
std::uint64_t samplers_since(std::uint64_t now, std::uint64_t t) {
  return now > t ? now - t : 0;
}
std::uint32_t clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
std::optional<std::uint32_t> min_of(std::optional<std::uint32_t> a,
                                    std::optional<std::uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
}  // namespace

// Each bucket lands in slot key % 10 and replaces whatever older bucket was there. Storing key + 1
// leaves 0 to mean an empty slot.
void MinRing::add(std::uint64_t t, std::uint32_t v) {
  const std::uint64_t key = t / unit_;
  Slot& s = slots_[key % 10];
  if (s.key_plus_one != key + 1)
    s = {key + 1, v};
  else
    s.min = std::min(s.min, v);
}

// Minimum over the last `count` buckets, the current one included: key 25 with count 8 covers 18
// to 25. Stale slots are filtered by key rather than erased, and no match gives nullopt.
std::optional<std::uint32_t> MinRing::min_over(std::uint64_t now, std::uint64_t count) const {
  const std::uint64_t key = now / unit_;
  const std::uint64_t lo = key + 1 > count ? key + 1 - count : 0;
  std::optional<std::uint32_t> m;
  for (const auto& s : slots_) {
    if (s.key_plus_one == 0) continue;
    const std::uint64_t k = s.key_plus_one - 1;
    if (k >= lo && k <= key) m = m ? std::min(*m, s.min) : s.min;
  }
  return m;
}

void DelayFilters::add(std::uint64_t t, std::uint64_t delay_us) {
  const std::uint32_t v = clamp32(delay_us);
  ms1_.add(t, v);
  ms10_.add(t, v);
  ms50_.add(t, v);
  s6_.add(t, v);
  last_at_ = t;
  last_value_ = v;
  ++samples_;
}

std::optional<std::uint32_t> DelayFilters::recent(std::uint64_t now) const {
  if (!last_at_) return std::nullopt;
  return ms1_.min_over(now, 8);
}
std::optional<std::uint32_t> DelayFilters::min_10ms_2(std::uint64_t now) const {
  return ms10_.min_over(now, 2);
}
std::optional<std::uint32_t> DelayFilters::min_10ms_8(std::uint64_t now) const {
  return ms10_.min_over(now, 8);
}
std::optional<std::uint32_t> DelayFilters::rtt_floor(std::uint64_t now) const {
  return s6_.min_over(now, 8);
}
// The ms50_ minimum takes part only while the last sample is under 500 ms old; after that the s6_
// minimum stands alone.
std::optional<std::uint32_t> DelayFilters::base_delay(std::uint64_t now) const {
  std::optional<std::uint32_t> fresh;
  if (last_at_ && samplers_since(now, *last_at_) < 500 * kSamplersMs)
    fresh = ms50_.min_over(now, 8);
  return min_of(fresh, s6_.min_over(now, 8));
}
// Returns 0 when either minimum is missing or the recent one lies below the floor, which would
// wrap the unsigned difference.
std::uint32_t DelayFilters::queueing_delay(std::uint64_t now) const {
  const auto r = recent(now), f = rtt_floor(now);
  if (!r || !f || *r < *f) return 0;
  return *r - *f;
}
void DelayFilters::clear() {
  ms1_.clear();
  ms10_.clear();
  ms50_.clear();
  s6_.clear();
  last_at_.reset();
  last_value_ = 0;
  samples_ = 0;
}

// Samples pass three gates in turn: warmup + 10 ms since the first call, four more packets after
// that, and 32 ms since the last accepted sample. A reset restarts the first two but keeps the
// ring and the level.
void NoiseSampler::sample(std::uint64_t now, bool reset, std::uint64_t warmup,
                          std::uint64_t packets, std::uint32_t delay_us) {
  if (reset) {
    first_call_.reset();
    warm_packets_.reset();
  }
  if (!first_call_) first_call_ = now;
  if (samplers_since(now, *first_call_) < warmup + 10 * kSamplersMs) return;
  if (!warm_packets_) warm_packets_ = packets;
  if (packets < *warm_packets_ + 4) return;
  if (last_sample_at_ && samplers_since(now, *last_sample_at_) < 32 * kSamplersMs) return;
  last_sample_at_ = now;
  ring_[next_] = delay_us;
  next_ = (next_ + 1) % ring_.size();
  count_ = std::min(count_ + 1, ring_.size());
  if (count_ >= 16) {
    // nth_element reorders its range, so it works on a copy to keep the ring in write order.
    // Before the ring is full, the valid samples are the first count_ entries; with 16 of them the
    // median taken is index 8.
    std::array<std::uint32_t, 64> tmp = ring_;
    auto mid = tmp.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
    std::nth_element(tmp.begin(), mid, tmp.begin() + static_cast<std::ptrdiff_t>(count_));
    level_ = *mid;
  }
}

std::uint32_t NoiseSampler::tolerance_us() const {
  if (!level_) return 0;
  // The result lies between 0 and 3,000: a level of 2,500 gives 1,500, and anything above 4,000
  // counts as 4,000.
  const std::uint32_t m = std::min<std::uint32_t>(*level_, 4000);
  return m > 1000 ? m - 1000 : 0;
}

// Returns the peak over closed 100 ms buckets; the running one is left out until it closes. The
// first call and a counter that fell both add 0.
std::uint64_t IncrementPeak::record(std::uint64_t now, std::uint64_t cumulative) {
  const std::uint64_t inc = last_ && cumulative > *last_ ? cumulative - *last_ : 0;
  last_ = cumulative;
  const std::uint64_t b = now / (100 * kSamplersMs);
  if (!bucket_no_) bucket_no_ = b;
  if (b > *bucket_no_) {
    ring_[idx_] = current_;
    idx_ = (idx_ + 1) % ring_.size();
    // Buckets without any call enter as zeros so that old peaks age out: going from bucket 5 to 8
    // stores 5 and then two zeros.
    const std::uint64_t skipped = std::min<std::uint64_t>(b - *bucket_no_ - 1, ring_.size());
    for (std::uint64_t k = 0; k < skipped; ++k) {
      ring_[idx_] = 0;
      idx_ = (idx_ + 1) % ring_.size();
    }
    current_ = 0;
    bucket_no_ = b;
    peak_ = *std::max_element(ring_.begin(), ring_.end());
  }
  current_ += inc;
  return peak_;
}

// Entry k holds ln(k!) for k from 0 to 6,144, built as a running sum on first use. The table is
// static, so the span stays valid; callers must keep k below its size.
std::span<const double> log_factorials() {
  static const std::vector<double> table = [] {
    std::vector<double> t(6145);
    t[0] = 0;
    for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] + std::log(static_cast<double>(k));
    return t;
  }();
  return table;
}

}  // namespace zv::transport::scavenger
