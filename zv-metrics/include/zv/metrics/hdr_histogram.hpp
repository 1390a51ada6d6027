#pragma once
// A high-dynamic-range histogram of unsigned counts with a fixed value range and precision
// (log-linear buckets). Its storage is allocated once at construction; recording never
// allocates.
#include <cstdint>
#include <vector>

namespace zv::metrics {

class HdrHistogram {
 public:
  // lowest >= 1, highest >= 2 * lowest, significant digits 1..5.
  HdrHistogram(std::uint64_t lowest, std::uint64_t highest, int significant_digits);

  // Values above the highest trackable value are clamped to it.
  void record(std::uint64_t value) noexcept;

  std::uint64_t total_count() const noexcept { return total_; }
  // Highest value equivalent to the largest recorded value; 0 when nothing above 0 was seen.
  std::uint64_t max() const noexcept;
  // Highest value equivalent to the first bucket at which the running count reaches
  // ceil(q * total) (at least 1). 0 when the histogram is empty.
  std::uint64_t value_at_quantile(double q) const noexcept;

  std::uint64_t lowest_equivalent(std::uint64_t v) const noexcept;
  std::uint64_t highest_equivalent(std::uint64_t v) const noexcept;
  std::uint64_t highest_trackable() const noexcept { return highest_; }

 private:
  std::size_t index_of(std::uint64_t v) const noexcept;
  std::uint64_t value_of(std::size_t index) const noexcept;
  std::uint32_t bucket_of(std::uint64_t v) const noexcept;

  std::uint64_t highest_;
  std::uint32_t unit_magnitude_;
  std::uint32_t sub_bucket_half_count_magnitude_;
  std::uint64_t sub_bucket_half_count_;
  std::uint64_t sub_bucket_count_;
  std::uint64_t sub_bucket_mask_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_value_ = 0;
};

}  // namespace zv::metrics
