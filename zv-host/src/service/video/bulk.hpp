#pragma once
// Clipboard items (channel 8) and file transfers (channel 9) as the pacing thread sees them:
// shared states that their producers fill on other threads and that the pacing thread takes
// with a try-lock for one turn, cutting the transfer into chunks for the pacer's bulk lane and
// writing the released chunks to the transfer's stream. Bulk traffic never holds up video: a
// state its producer holds is skipped for the turn, and a released chunk that finds its state
// busy goes back to the head of the pacer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/video/media_link.hpp"
#include "zv/base/saturating.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/pacer/bulk_feed.hpp"

namespace zv::host::service {

// Where the released chunks of one transfer go: the transfer's stream.
class BulkStreamWriter {
 public:
  virtual ~BulkStreamWriter() = default;
  // Queues `chunk` on the stream; never waits.
  virtual SendResult write(SharedBytes chunk) = 0;
  // Bytes the stream has confirmed as delivered, cumulative.
  virtual std::uint64_t confirmed() const = 0;
  // Bytes the stream has taken from its queue into the connection, cumulative (at least the
  // confirmed ones).
  virtual std::uint64_t written() const = 0;
  // Whether the stream can take no more: the viewer stopped it or the connection ended.
  virtual bool broken() const { return false; }
};

// The writer over a session's stream channel; the stream counts a chunk as confirmed once the
// viewer has acknowledged it, so what is handed and not confirmed is still on its way (in the
// channel's queue, the connection's buffer or the network).
class StreamChannelWriter final : public BulkStreamWriter {
 public:
  explicit StreamChannelWriter(transport::StreamChannel channel) : channel_(std::move(channel)) {}
  SendResult write(SharedBytes chunk) override;
  std::uint64_t confirmed() const override;
  std::uint64_t written() const override;
  bool broken() const override;
  // The stream itself, for its producer's reset.
  const transport::StreamChannel& channel() const { return channel_; }

 private:
  transport::StreamChannel channel_;
};

// Counters of a transfer that its producer reads.
struct TransferCounters {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The file transfer of the session (the P7 state).
struct FileTransfer {
  static constexpr std::int64_t kNone = -2;       // packets of a past transfer may be queued
  static constexpr std::int64_t kGenerator = -1;  // the diagnostic bulk generator (filler)

  std::mutex mu;
  // Under mu.
  std::int64_t kind = kNone;
  transport::pacer::BulkBacklog backlog{1200};  // chunk size, queued buffers, error cell
  std::shared_ptr<BulkStreamWriter> writer;
  std::shared_ptr<TransferCounters> counters = std::make_shared<TransferCounters>();
  std::uint64_t packets = 0, bytes = 0;
  std::uint64_t handed = 0;              // bytes handed to the stream
  std::uint64_t confirmed_at_start = 0;  // the writer's confirmed count when the transfer began
  std::uint64_t written_at_start = 0;    // and its written count
  bool stopped = false;                  // a write failed: no more chunks
  // Told by the pacing thread when it wrote chunks or stopped the transfer, and by the
  // producer side when the transfer changes hands, so that a producer waiting for room or
  // for the end never has to look again and again.
  std::condition_variable_any changed;
  // Under mu: what the transfer's stream has confirmed since the transfer began, and what
  // was handed to it and is not confirmed yet.
  std::uint64_t confirmed_since_start() const {
    return writer ? sat_sub(writer->confirmed(), confirmed_at_start) : 0;
  }
  std::uint64_t unconfirmed() const { return sat_sub(handed, confirmed_since_start()); }
  // Under mu: what the stream has taken into the connection since the transfer began.
  std::uint64_t written_since_start() const {
    return writer ? sat_sub(writer->written(), written_at_start) : 0;
  }
};

// Producer side. A new transfer replaces whatever was there; `filler` makes it the diagnostic
// generator, which writes copies of the filler for ever.
void begin_file_transfer(FileTransfer& t, std::int64_t kind,
                         std::shared_ptr<BulkStreamWriter> writer,
                         std::optional<SharedBytes> filler = std::nullopt);
void push_file_data(FileTransfer& t, SharedBytes bytes);
// The transfer gives up: its feeding stops and the loop ends its window.
void fail_file_transfer(FileTransfer& t, std::string reason);
// The transfer is over; chunks still in the pacer are dropped as orphans.
void end_file_transfer(FileTransfer& t);
// Ends the transfer only while it is still the one of `kind` (a newer one may have replaced it).
void end_file_transfer_of(FileTransfer& t, std::int64_t kind);

// One clipboard item in flight (the current item of the P6 slot).
struct ClipboardItem {
  std::uint16_t marker = 0xFFFF;
  transport::pacer::BulkBuffer buffer;  // bytes, chunk size, offset handed to the pacer
  std::uint64_t in_pacer = 0;           // chunks waiting in the pacer
  std::uint64_t written = 0;            // bytes written to the stream
  std::shared_ptr<BulkStreamWriter> writer;
  bool failed = false;
  std::shared_ptr<transport::pacer::FailureSlot> error =
      std::make_shared<transport::pacer::FailureSlot>();
  // Told once whether the item reached its stream whole.
  std::function<void(bool delivered)> done;
  // The largest chunk the item's stream takes (the bulk lane's chunk is cut to it).
  std::uint64_t max_chunk = std::numeric_limits<std::uint64_t>::max();
};

// The clipboard slot of the session (the P6 slot).
struct ClipboardSlot {
  std::mutex mu;
  // Under mu.
  std::uint64_t skip = 0;  // chunks of a withdrawn item still in the pacer
  std::optional<ClipboardItem> item;
};

// Replaces the current item (a previous one is withdrawn and its chunks skipped).
void offer_clipboard_item(ClipboardSlot& s, std::uint16_t marker, SharedBytes bytes,
                          std::shared_ptr<BulkStreamWriter> writer,
                          std::function<void(bool)> done = {});
// Under the slot's lock: ends the current item with `delivered` and skips its queued chunks.
void settle_clipboard_item(ClipboardSlot& s, bool delivered);

// The bulk run state of the diagnostic generator.
enum BulkRun : std::uint8_t { kBulkRunning = 0, kBulkWriteFailed = 1, kBulkLimitReached = 2 };

// The chunk of the bulk lane: one millisecond of `rate_bps`, 1200..16384 bytes.
constexpr std::uint64_t bulk_chunk_bytes(std::uint32_t rate_bps) noexcept {
  const std::uint64_t c = rate_bps / 8000;
  return c < 1200 ? 1200 : c > 16384 ? 16384 : c;
}

// The cap of a transfer's bytes in flight: twice the bandwidth-delay product at `rate_bps`
// with an RTT of at least 10 ms; none when the product overflows.
std::optional<std::uint64_t> bulk_flight_cap(std::uint64_t rtt_ns, std::uint32_t rate_bps) noexcept;

}  // namespace zv::host::service
