#pragma once
// Repair timing: the jitter of recent round-trip samples, and the span during which a sent
// media packet may still be asked for again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zv::transport::fec {

// Population standard deviation of the last 64 smoothed-RTT samples, at most 200 ms,
// recomputed at most every 30 ms.
struct RepairTimer {
  bool computed = false;
  std::uint64_t last_ns = 0;
  std::chrono::nanoseconds last{0};
  std::array<double, 64> samples{};
  std::size_t next = 0;
  std::size_t valid = 0;
};

std::chrono::nanoseconds compute_repair_delay(RepairTimer& timer,
                                              std::chrono::nanoseconds rtt_sample,
                                              std::uint64_t now_ns);

// All sums and products saturate at the largest duration.
std::chrono::nanoseconds retransmission_window(std::chrono::nanoseconds srtt,
                                               std::chrono::nanoseconds jitter,
                                               std::chrono::nanoseconds base_delay,
                                               bool allow_long_window);

}  // namespace zv::transport::fec
