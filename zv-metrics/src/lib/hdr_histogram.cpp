/*
 * Counts values in buckets whose width doubles with magnitude, so the relative error stays bounded
 * over a wide range in fixed memory. The constructor fixes the geometry and allocates every
 * counter; recording then only maps a value to an index. Quantile queries walk the counters
 * upwards and map the index back to a value, reported as the top of its bucket.
 */
#include "zv/metrics/hdr_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zv::metrics {

HdrHistogram::HdrHistogram(std::uint64_t lowest, std::uint64_t highest, int significant_digits)
    : highest_(highest) {
  lowest = std::max<std::uint64_t>(lowest, 1);
  significant_digits = std::clamp(significant_digits, 1, 5);
  std::uint64_t largest_single_unit = 2;
  for (int i = 0; i < significant_digits; ++i) largest_single_unit *= 10;
  // Sub-buckets must resolve one unit at the requested precision.
  const auto sub_bucket_count_magnitude =
      static_cast<std::uint32_t>(std::ceil(std::log2(static_cast<double>(largest_single_unit))));
  // With 3 digits: the unit limit is 2000, log2 rounds up to 11, so this is 10, giving 2048
  // sub-buckets and a half count of 1024.
  sub_bucket_half_count_magnitude_ = std::max<std::uint32_t>(sub_bucket_count_magnitude, 1) - 1;
  unit_magnitude_ = static_cast<std::uint32_t>(std::bit_width(lowest) - 1);
  sub_bucket_count_ = std::uint64_t{1} << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = (sub_bucket_count_ - 1) << unit_magnitude_;

  std::uint64_t smallest_untrackable = sub_bucket_count_ << unit_magnitude_;
  std::uint32_t buckets = 1;
  while (smallest_untrackable <= highest_) {
    // Here the limit is 2^63, and one more doubling would wrap to 0 and keep the loop running; the
    // last bucket is counted without shifting.
    if (smallest_untrackable > (std::uint64_t{1} << 62)) {
      ++buckets;
      break;
    }
    smallest_untrackable <<= 1;
    ++buckets;
  }
  // Bucket 0 uses both halves of its sub-buckets and each later one only its upper half, hence one
  // extra half. For 1 to 3.6e9 at 3 digits: 22 buckets, 23 * 1024 counters.
  counts_.assign(static_cast<std::size_t>(buckets + 1) * sub_bucket_half_count_, 0);
}

std::uint32_t HdrHistogram::bucket_of(std::uint64_t v) const noexcept {
  // OR-ing in the mask puts every value below the sub-bucket range into bucket 0, zero included.
  // With 2048 sub-buckets and unit 1, 2047 gives bucket 0 and 2048 gives 12 - 11 = 1.
  const auto pow2ceiling = static_cast<std::uint32_t>(64 - std::countl_zero(v | sub_bucket_mask_));
  return pow2ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
}

std::size_t HdrHistogram::index_of(std::uint64_t v) const noexcept {
  const std::uint32_t bucket = bucket_of(v);
  const std::uint64_t sub = v >> (bucket + unit_magnitude_);
  // Makes indexes run on without gaps: 2047 maps to 1024 + 2047 - 1024 = 2047, and 2048 (bucket 1,
  // sub 1024) to 2048 + 1024 - 1024 = 2048.
  const std::uint64_t base = static_cast<std::uint64_t>(bucket + 1)
                             << sub_bucket_half_count_magnitude_;
  return static_cast<std::size_t>(base + sub - sub_bucket_half_count_);
}

std::uint64_t HdrHistogram::value_of(std::size_t index) const noexcept {
  std::int64_t bucket = static_cast<std::int64_t>(index >> sub_bucket_half_count_magnitude_) - 1;
  std::uint64_t sub = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
  // Indexes in the lower half of bucket 0 come out as bucket -1, so the half added above is taken
  // back: index 5 yields sub 5, not 1029.
  if (bucket < 0) {
    sub -= sub_bucket_half_count_;
    bucket = 0;
  }
  return sub << (static_cast<std::uint32_t>(bucket) + unit_magnitude_);
}

std::uint64_t HdrHistogram::lowest_equivalent(std::uint64_t v) const noexcept {
  const std::uint32_t bucket = bucket_of(v);
  const std::uint64_t sub = v >> (bucket + unit_magnitude_);
  return sub << (bucket + unit_magnitude_);
}

std::uint64_t HdrHistogram::highest_equivalent(std::uint64_t v) const noexcept {
  const std::uint32_t bucket = bucket_of(v);
  const std::uint64_t sub = v >> (bucket + unit_magnitude_);
  const std::uint32_t adjusted = sub >= sub_bucket_count_ ? bucket + 1 : bucket;
  const std::uint64_t size = std::uint64_t{1} << (unit_magnitude_ + adjusted);
  return lowest_equivalent(v) + size - 1;
}

void HdrHistogram::record(std::uint64_t value) noexcept {
  value = std::min(value, highest_);
  const std::size_t i = index_of(value);
  if (i >= counts_.size()) return;
  counts_[i] += 1;
  total_ += 1;
  max_value_ = std::max(max_value_, value);
}

std::uint64_t HdrHistogram::max() const noexcept {
  return max_value_ == 0 ? 0 : highest_equivalent(max_value_);
}

std::uint64_t HdrHistogram::value_at_quantile(double q) const noexcept {
  if (total_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  auto target = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
  // A target of 0 would be met by the first counter even if it is empty, so quantile 0 asks for
  // the first recorded value.
  target = std::clamp<std::uint64_t>(target, 1, total_);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    sum += counts_[i];
    if (sum >= target) return highest_equivalent(value_of(i));
  }
  return max();
}

}  // namespace zv::metrics
