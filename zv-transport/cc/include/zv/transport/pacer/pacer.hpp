#pragma once
// The session's pacer: eight strict-priority queues keyed by channel, released packet by
// packet at the pacing rate with integer millibyte budgets, a byte cap for video, and bulk
// traffic limited to a credit and a bulk bucket.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/cc/ring.hpp"
#include "zv/transport/channel_id.hpp"
#include "zv/transport/pacer/shared_bytes.hpp"

namespace zv::transport::pacer {

/// Channel classes the pacer knows (the ChannelId byte): kInput = 1 … kRepair = 10.
enum Class : std::uint8_t {
#define ZV_CHANNEL(number, name, carriage, opener, priority, pacer_queue, receive_bound) \
  k##name = number,
#include "zv/transport/channels.def"
#undef ZV_CHANNEL
};

/// Queue of a class (0..7), lower numbers first; 0 for a byte that names no channel.
constexpr std::size_t queue_of(std::uint8_t cls) {
  const auto row = channel_info(static_cast<Channel>(cls));
  return row ? row->pacer_queue : 0;
}

// MediaHeader fields the pacer and the retransmission cache read.
constexpr std::uint8_t kFlagEndOfFrame = 0x04;
constexpr std::uint8_t kFlagDiscardable = 0x10;
constexpr std::uint8_t kFlagRetransmit = 0x80;

struct PacedPacket {
  std::uint64_t opaque = 0;  // 0: media datagram with a MediaHeader, 1: opaque chunk
  SharedBytes payload;
  std::uint64_t len = 0;
  std::uint64_t enqueued_at = 0;
  std::uint64_t bytes_ahead = 0;
  std::uint8_t cls = 0;
};

struct ReleasedPacket {
  std::uint64_t opaque = 0;
  SharedBytes payload;
  std::uint64_t len = 0;
  std::uint8_t cls = 0;
  std::uint64_t sojourn_ns = 0;
  std::uint64_t excess_ns = 0;
  std::uint64_t enqueued_at = 0;
  std::uint64_t bytes_ahead = 0;
};

/// Why the pacer refused a video packet.
struct PacerError {
  enum class Kind { PacerQueueFull, RetxQueueFull } kind = Kind::PacerQueueFull;
  std::uint64_t queued = 0, len = 0, cap = 0;  // RetxQueueFull: queued and cap (= max)
  std::uint32_t queue_ms = 0;
  std::string message() const;
};

struct BulkBucket {
  std::uint64_t base = 0;
  std::int64_t budget = 0;  // millibytes
  std::uint32_t credit_rate = 0;
  std::uint32_t bulk_rate = 0;
};

struct PacerStats {
  // window maxima, reset on read
  std::uint64_t max_queue_us = 0, max_excess_us = 0, burst_clipped_bytes = 0,
                max_queue_ahead_us = 0;
  // cumulative
  std::uint64_t enqueued = 0, released_packets_total = 0, released_bytes_total = 0, queue_full = 0,
                discardable_dropped = 0, force_over_cap = 0, requeued = 0,
                burst_clipped_bytes_total = 0, max_queue_us_total = 0, max_pacer_delay_us = 0,
                max_queue_ahead_us_total = 0, max_excess_us_total = 0, excess_us_total = 0;
};

struct LeadingRetx {
  std::uint64_t count = 0, bytes = 0;
};

class Pacer {
 public:
  static constexpr std::uint64_t kRetxMax = 16;
  static constexpr std::size_t kAudioKeep = 10;

  Pacer(std::uint32_t rate_bps, std::uint32_t queue_ms);

  /// Receives the pacer's trace records (target "zv_transport::pacer").
  void set_log_sink(cc::LogSink log) { log_ = std::move(log); }
  void set_rate(std::uint32_t rate_bps);
  void configure_bulk(std::uint32_t allowed_bps, std::uint32_t guaranteed_bps);

  /// Video that may be refused; the refused packet is dropped.
  std::optional<PacerError> push_video(PacedPacket p, std::uint64_t now);
  void push_forced(std::uint8_t cls, PacedPacket p, std::uint64_t now);
  std::uint64_t push_audio(PacedPacket p, std::uint64_t now);
  std::uint64_t push_replacing(std::uint8_t cls, PacedPacket p, std::uint64_t now);
  bool push_bulk_chunk(std::uint8_t cls, PacedPacket p, std::uint64_t now);
  std::uint64_t purge_frames_before(std::uint32_t frame_id);

  std::optional<ReleasedPacket> poll(std::uint64_t now);
  /// Puts a released packet back at the front of its queue as if it had never left.
  void requeue(ReleasedPacket r);

  LeadingRetx leading_retx() const;

  // read access
  const PacerStats& stats() const { return stats_; }
  /// Copies the statistics and resets the window maxima.
  PacerStats take_stats();
  std::uint64_t total_queued() const { return total_queued_; }
  std::uint64_t queued_bytes(std::size_t q) const { return queued_bytes_[q]; }
  std::uint64_t queued_class_bytes(std::uint8_t cls) const { return queued_bytes_[queue_of(cls)]; }
  std::uint64_t released_bytes(std::size_t q) const { return released_bytes_[q]; }
  std::uint64_t released_packets(std::size_t q) const { return released_packets_[q]; }
  std::size_t queue_len(std::size_t q) const { return queues_[q].size(); }
  std::uint64_t bulk_turns() const { return bulk_turns_; }
  std::uint64_t overdrawn_bytes() const { return overdrawn_bytes_; }
  bool backlog() const { return backlog_; }
  std::vector<std::uint32_t> drain_dropped_sequences();
  std::int64_t budget() const { return budget_; }
  std::int64_t credit() const { return credit_; }
  const std::optional<BulkBucket>& bulk() const { return bulk_; }
  std::uint32_t rate() const { return rate_; }
  std::optional<std::uint32_t> newest_frame() const { return newest_frame_; }
  std::uint64_t frame_bytes() const { return frame_bytes_; }
  std::uint64_t window_released() const { return window_released_; }
  std::uint64_t window_len() const { return window_len_; }

  // derived quantities
  std::uint64_t cap() const;
  std::uint64_t capped_bytes() const;
  std::uint64_t refill_horizon() const;
  std::uint64_t main_cap() const;
  std::uint64_t bulk_cap() const;

 private:
  void account_push(std::size_t q, PacedPacket&& p);
  void track_frame(const PacedPacket& p);
  void raise_delay_stats(bool non_bulk, bool ahead);
  bool take_from(std::size_t q, std::int64_t budget_bytes, ReleasedPacket& out);
  void pop_front(std::size_t q, ReleasedPacket& out);
  void share_rule(std::uint64_t len);
  std::uint64_t ahead_delay_us() const;
  std::uint64_t non_bulk_delay_us() const;

  std::optional<std::uint64_t> last_refill_, window_start_;
  std::optional<BulkBucket> bulk_;
  std::array<cc::Ring<PacedPacket>, 8> queues_;
  std::array<std::uint64_t, 8> queued_bytes_{};
  std::uint64_t total_queued_ = 0;
  std::int64_t credit_ = 0;
  std::array<std::uint64_t, 8> released_bytes_{}, released_packets_{};
  std::uint64_t bulk_turns_ = 0, overdrawn_bytes_ = 0;
  bool bulk_turn_taken_ = false, credit_configured_ = false;
  std::vector<std::uint32_t> dropped_sequences_;
  std::optional<std::uint32_t> newest_frame_;
  std::uint64_t frame_bytes_ = 0;
  std::uint64_t burst_ = 1'000'000;
  std::int64_t budget_ = 0;
  std::uint64_t window_len_ = 1'000'000;
  std::uint64_t window_released_ = 0;
  PacerStats stats_;
  std::uint32_t rate_;
  std::uint32_t queue_ms_;
  bool backlog_ = false;
  cc::LogSink log_;
};

// Arithmetic shared with the pacing loop.
std::uint64_t bytes_to_ns(std::uint64_t bytes, std::uint32_t rate_bps);
std::uint64_t ns_to_bytes(std::uint64_t ns, std::uint32_t rate_bps);
std::int64_t ns_to_millibytes(std::uint64_t ns, std::uint32_t rate_bps);

/// Media datagram helpers (MediaHeader layout).
bool is_plain_video(const PacedPacket& p);
bool is_retransmission(const PacedPacket& p);
std::uint32_t media_seq(const SharedBytes& b);
std::uint32_t media_frame(const SharedBytes& b);

}  // namespace zv::transport::pacer
