#pragma once
// The two bulk sources that the pacing loop drains into the pacer chunk by chunk, keeping
// about two chunks waiting: a backlog of file data (class 9) and a clipboard buffer (class 8).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/transport/cc/ring.hpp"
#include "zv/transport/pacer/pacer.hpp"

namespace zv::transport::pacer {

/// Shared slot in which the producer of a backlog records a failure.
struct FailureSlot {
  std::mutex lock;
  std::optional<std::string> failure;
};

struct BulkBacklog {
  /// Queue mode by default; in filler mode `filler` is the endless source of every chunk.
  explicit BulkBacklog(std::uint64_t chunk_size, std::optional<SharedBytes> filler = std::nullopt);

  cc::Ring<SharedBytes> queue;
  std::optional<SharedBytes> filler;
  std::uint64_t chunk_size;
  std::uint64_t issued = 0, skipped = 0, high_water = 0;
  std::shared_ptr<FailureSlot> failure = std::make_shared<FailureSlot>();
  bool closed = false;
};

/// Appends file data; an empty buffer, or any buffer in filler mode, is released instead.
void ring_push_back(BulkBacklog& b, SharedBytes bytes);

/// Hands pieces of at most one chunk to pacer class 9 while its waiting bytes plus the
/// piece stay within two chunks; returns the number of pieces.
std::uint64_t drain_pacer_backlog(BulkBacklog& b, Pacer& pacer, std::uint64_t now, bool skip);

/// Drains the backlog unless a failure was recorded or it is closed; a recorded failure
/// closes it for good.
std::uint64_t pump_bulk(BulkBacklog& b, Pacer& pacer, std::uint64_t now);
std::optional<std::string> bulk_failure(BulkBacklog& b);

/// Shared stop slot of a clipboard buffer.
struct StopSlot {
  std::mutex lock;
  std::optional<std::vector<std::uint8_t>> value;
};

struct BulkBuffer {
  BulkBuffer(SharedBytes bytes, std::uint64_t chunk_size);
  SharedBytes bytes;
  std::uint64_t offset = 0;
  std::uint64_t chunk_size;
  std::uint64_t issued = 0, skipped = 0;
  std::shared_ptr<StopSlot> stop = std::make_shared<StopSlot>();
  bool finished = false;
};

std::uint64_t feed_bulk_buffer(BulkBuffer& b, Pacer& pacer, std::uint64_t now, bool skip);
/// feed_bulk_buffer until the stop slot has once held a value, and never after.
std::uint64_t feed_bulk_guarded(BulkBuffer& b, Pacer& pacer, std::uint64_t now, bool skip);

/// Returns a packet the link did not take: it is the next of its class to go, and the
/// pacer's budget and counters are as if it had never left.
inline void pacer_give_back(Pacer& pacer, ReleasedPacket packet) {
  pacer.requeue(std::move(packet));
}

}  // namespace zv::transport::pacer
