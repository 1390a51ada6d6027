/*
 * Derives repair timing from round-trip samples: one function turns their spread into a delay, the
 * other computes how long a retransmission is worth waiting for. Sums and products saturate, so
 * extreme durations cannot overflow.
 */
#include "zv/transport/fec/repair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::transport::fec {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRecomputeNs = 30'000'000;
constexpr double kMaxJitterSeconds = 0.2;

nanoseconds sat_add(nanoseconds a, nanoseconds b) {
  const auto max = nanoseconds::max().count();
  const auto min = nanoseconds::min().count();
  if (b.count() > 0 && a.count() > max - b.count()) return nanoseconds::max();
  if (b.count() < 0 && a.count() < min - b.count()) return nanoseconds::min();
  return a + b;
}

// The factor must be positive, because the limits are divided by it.
nanoseconds sat_mul(nanoseconds a, std::int64_t f) {
  if (a.count() > 0 && a.count() > nanoseconds::max().count() / f) return nanoseconds::max();
  if (a.count() < 0 && a.count() < nanoseconds::min().count() / f) return nanoseconds::min();
  return a * f;
}

}  // namespace

nanoseconds compute_repair_delay(RepairTimer& t, nanoseconds rtt_sample, std::uint64_t now_ns) {
  // Within 30 ms the cached result is returned and the new sample is ignored. A clock that went
  // backwards forces a new computation.
  if (t.computed && now_ns >= t.last_ns && now_ns - t.last_ns < kRecomputeNs) return t.last;
  t.computed = true;
  t.last_ns = now_ns;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt_sample);
  t.samples[t.next] =
      static_cast<double>(secs.count()) + static_cast<double>((rtt_sample - secs).count()) / 1e9;
  t.next = (t.next + 1) % t.samples.size();
  // Until the ring is full, only the slots filled so far enter the statistics.
  t.valid = std::min(t.valid + 1, t.samples.size());

  double sum = 0;
  for (std::size_t i = 0; i < t.valid; ++i) sum += t.samples[i];
  const double mean = sum / static_cast<double>(t.valid);
  double sq = 0;
  for (std::size_t i = 0; i < t.valid; ++i) sq += (t.samples[i] - mean) * (t.samples[i] - mean);
  // Standard deviation over the stored samples, capped at 0.2 s: 20 ms and 30 ms give 5 ms.
  const double sd = std::min(std::sqrt(sq / static_cast<double>(t.valid)), kMaxJitterSeconds);
  t.last = nanoseconds(static_cast<std::int64_t>(std::llround(sd * 1e9)));
  return t.last;
}

nanoseconds retransmission_window(nanoseconds srtt, nanoseconds jitter, nanoseconds base_delay,
                                  bool allow_long_window) {
  const nanoseconds t1 = sat_add(sat_add(sat_add(srtt, base_delay), sat_mul(jitter, 2)), 4ms);
  // With srtt 150, base 40 and jitter 10 ms, t1 is 214 ms, so the long window is 234 ms. Without
  // permission t2 is 231 ms and is clamped to 200 ms.
  if (allow_long_window && t1 > 200ms) {
    return std::min<nanoseconds>(sat_add(t1, std::max<nanoseconds>(sat_mul(jitter, 2), 10ms)),
                                 600ms);
  }
  const nanoseconds t2 = sat_add(sat_add(sat_add(srtt, base_delay), sat_mul(jitter, 4)), 1ms);
  return std::clamp<nanoseconds>(t2, 100ms, 200ms);
}

}  // namespace zv::transport::fec
