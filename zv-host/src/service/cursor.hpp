#pragma once
// The session's sending side for pointer shapes on channel 6: new shapes from capture, sent
// whole the first time and by reference once the viewer holds them; the viewer's requests
// for shapes it lacks, answered from the shadow cache or with a small fallback arrow; and the
// latest shape parked until channel 6 opens. Every call runs under the sender's mutex, which
// the caller holds (`lock()`).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "zv/base/shared_bytes.hpp"
#include "zv/cursor/pointer_shape.hpp"
#include "zv/cursor/shape_cache.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// Encoded control envelopes for the channel-6 stream's writer task. Bounded: a viewer that
// stops reading costs dropped shape messages, never memory.
using CursorStreamQueue = runtime::Channel<SharedBytes>;
inline constexpr std::size_t kCursorStreamQueueCapacity = 32;

// The 6 × 9 arrow sent for a shape the host no longer has: 216 bytes, four per pixel.
const std::vector<std::uint8_t>& fallback_arrow_pixels();

class CursorShapeSender {
 public:
  // Ids of one request beyond this many are not answered: the control dispatcher's limit
  // for a `CursorShapeRequest` (it closes a session that asks for more).
  static constexpr std::size_t kMaxIdsPerRequest = 8;
  static constexpr std::uint64_t kRepeatNs = 200'000'000;
  static constexpr std::size_t kMaxRequestTimes = 255;

  struct Counters {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> repeats_skipped{0};
    std::atomic<std::uint64_t> ids_over_limit{0};
    std::atomic<std::uint64_t> full_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> references_sent{0};
    std::atomic<std::uint64_t> conversion_failures{0};
    std::atomic<std::uint64_t> queue_full{0};
  };

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // A new shape from capture at `now_ns`.
  void send_cursor_shape(const cursor::PointerShape& shape);
  // The viewer's `CursorShapeRequest`.
  void handle_cursor_shape_request(std::span<const std::uint64_t> ids, std::uint64_t now_ns);
  // Channel 6 opened: messages go to `queue` from now on, starting with the parked shape.
  void open_channel(std::shared_ptr<CursorStreamQueue> queue);
  // The viewer evicted `id` from its cache: its next use goes whole. True when the shadow
  // cache still held it.
  bool forget(std::uint64_t id) { return cache_.remove(id); }
  // The same for the shape whose id has `id_lo` as its low 32 bits (what a viewer's
  // acknowledgement names).
  bool forget_low(std::uint32_t id_lo) {
    const auto key = cache_.find_id(id_lo);
    return key && cache_.remove(*key);
  }
  // Every shape goes whole again (a new agent, whose shapes the viewer has not seen).
  void reset_cache() { cache_ = cursor::CursorShapeCache{}; }

  bool delivered() const { return delivered_.load(std::memory_order_relaxed); }
  const Counters& counters() const { return counters_; }
  std::size_t request_times() const { return request_ns_.size(); }

 private:
  void send_full_shape(std::uint64_t id, const cursor::CachedShape& shape, bool is_resend);
  bool send_on_cursor_channel(const proto::CursorShape& message);

  std::mutex mu_;
  cursor::CursorShapeCache cache_;
  std::unordered_map<std::uint64_t, std::uint64_t> request_ns_;
  std::optional<cursor::PointerShape> parked_;
  std::shared_ptr<CursorStreamQueue> queue_;
  std::atomic<bool> delivered_{false};
  Counters counters_;
};

}  // namespace zv::host::service
