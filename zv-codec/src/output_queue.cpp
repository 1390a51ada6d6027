/*
 * Models how many coded bits still wait to go out: add_frame puts a picture in, drain takes out
 * what the bitrate has carried since the last drain, and both saturate instead of wrapping.
 */
#include "zv/codec/output_queue.hpp"

#include <algorithm>
#include <limits>

namespace zv::codec {

namespace {
__extension__ typedef unsigned __int128 u128;
}  // namespace

void OutputQueueModel::drain(std::uint64_t now_ns, std::uint32_t bitrate_bps) {
  const std::uint64_t elapsed = now_ns > last_drain_ns ? now_ns - last_drain_ns : 0;
  // The product may exceed 64 bits before the division. For example, 1,000,000 ns at 8,000,000
  // bit/s drains 8,000 bits.
  const u128 drained = static_cast<u128>(elapsed) * bitrate_bps / 1'000'000'000u;
  if (drained > std::numeric_limits<std::uint64_t>::max()) {
    queue_bits = 0;
  } else {
    const auto d = static_cast<std::uint64_t>(drained);
    queue_bits = queue_bits > d ? queue_bits - d : 0;
  }
  last_drain_ns = std::max(last_drain_ns, now_ns);
}

void OutputQueueModel::add_frame(std::uint64_t bytes) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = bytes > max / 8 ? max : bytes * 8;
  queue_bits = queue_bits > max - bits ? max : queue_bits + bits;
}

}  // namespace zv::codec
