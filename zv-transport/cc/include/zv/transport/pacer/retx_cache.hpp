#pragma once
// Copies of recently sent video datagrams, served back when the viewer asks for them.

#include <cstdint>
#include <optional>

#include "zv/transport/cc/ring.hpp"
#include "zv/transport/pacer/shared_bytes.hpp"

namespace zv::transport::pacer {

struct SentRecord {
  SharedBytes payload;
  std::uint64_t sent_at = 0;
  std::uint32_t seq = 0;
  std::uint32_t frame = 0;
};

struct RetxCounters {
  std::uint64_t stored = 0, evicted = 0, served = 0, served_bytes = 0, miss = 0, stale = 0,
                rate_limited = 0;
};

class RetxCache {
 public:
  static constexpr std::uint64_t kRetention = 300'000'000;
  static constexpr std::uint64_t kMaxAge = 300'000'000;

  explicit RetxCache(std::uint32_t rate_bps);

  void set_rate(std::uint32_t rate_bps, double loss);
  void store(std::uint32_t seq, std::uint32_t frame, SharedBytes payload, std::uint64_t now);
  void frame_sent(std::uint32_t frame);
  /// A copy of the datagram with the retransmission flag set, or none.
  std::optional<SharedBytes> serve(std::uint32_t seq, std::uint16_t frame_low16, std::uint64_t now);

  std::uint64_t held_bytes() const { return held_bytes_; }
  std::uint64_t byte_cap() const { return byte_cap_; }
  std::size_t records() const { return records_.size(); }
  std::uint64_t served_last_second() const { return served_last_second_; }
  const RetxCounters& counters() const { return c_; }
  /// Bytes of retransmission that one second may carry at the current rate and loss.
  std::uint64_t allowance() const;

 private:
  void evict_front();

  cc::Ring<SentRecord> records_;
  struct FrameTime {
    std::uint32_t frame = 0;
    std::uint64_t t = 0;
  };
  cc::Ring<FrameTime> frame_times_;
  struct Served {
    std::uint64_t t = 0, bytes = 0;
  };
  cc::Ring<Served> served_;
  std::optional<std::uint32_t> newest_frame_;
  std::uint64_t held_bytes_ = 0, byte_cap_ = 0;
  double loss_ = 0;
  std::uint64_t served_last_second_ = 0;
  RetxCounters c_;
  std::uint32_t rate_ = 1;
};

}  // namespace zv::transport::pacer
