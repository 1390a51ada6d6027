#pragma once
// The software encoder's model of its own output queue: a leaky bucket of bits that drains at
// the target bitrate in real time. While it holds more than the limit (milliseconds of
// bitrate), P frames are skipped; a forced picture (IDR) is always encoded. Times are given.
#include <cstdint>

namespace zv::codec {

struct OutputQueueModel {
  std::uint64_t queue_bits = 0;
  std::uint64_t last_drain_ns = 0;  // the time up to which the queue has drained

  // Drains the bits sent since `last_drain_ns` at `bitrate_bps`; a clock that went back
  // drains nothing.
  void drain(std::uint64_t now_ns, std::uint32_t bitrate_bps);
  // Limit in bits: limit_ms x bitrate / 1000.
  static std::uint64_t limit_bits(std::uint32_t limit_ms, std::uint32_t bitrate_bps) {
    return std::uint64_t{limit_ms} * bitrate_bps / 1000;
  }
  bool over_limit(std::uint32_t limit_ms, std::uint32_t bitrate_bps) const {
    return queue_bits > limit_bits(limit_ms, bitrate_bps);
  }
  // A produced frame of `bytes` bytes joins the queue (saturating).
  void add_frame(std::uint64_t bytes);
};

// Presentation time stamp of a frame in milliseconds: frame id x 1000 / fps (0 counts as 1),
// in 64 bits so that late frame numbers do not wrap.
constexpr std::int64_t picture_timestamp_ms(std::uint32_t frame_id, std::uint32_t fps) {
  return static_cast<std::int64_t>(std::uint64_t{frame_id} * 1000 / (fps == 0 ? 1 : fps));
}

}  // namespace zv::codec
