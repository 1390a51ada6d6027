#include "service/video/bulk.hpp"

#include <limits>

namespace zv::host::service {

SendResult StreamChannelWriter::write(SharedBytes chunk) {
  auto bytes =
      std::make_shared<const transport::quic::Bytes>(chunk.data(), chunk.data() + chunk.size());
  return transport::send_on_stream_channel(
      channel_, transport::ChannelMessage{transport::MessageKind::Stream, std::move(bytes)});
}

std::uint64_t StreamChannelWriter::confirmed() const {
  return channel_ ? channel_.bytes_acknowledged() : 0;
}

std::uint64_t StreamChannelWriter::written() const {
  return channel_ ? channel_.bytes_written() : 0;
}

bool StreamChannelWriter::broken() const {
  return !channel_ || !channel_.can_send() || channel_.failure().has_value();
}

void begin_file_transfer(FileTransfer& t, std::int64_t kind,
                         std::shared_ptr<BulkStreamWriter> writer,
                         std::optional<SharedBytes> filler) {
  std::unique_lock lock(t.mu);
  const std::uint64_t chunk = t.backlog.chunk_size;
  t.backlog = transport::pacer::BulkBacklog(chunk, std::move(filler));
  t.kind = kind;
  t.confirmed_at_start = writer ? writer->confirmed() : 0;
  t.written_at_start = writer ? writer->written() : 0;
  t.writer = std::move(writer);
  t.counters = std::make_shared<TransferCounters>();
  t.packets = t.bytes = t.handed = 0;
  t.stopped = false;
  lock.unlock();
  t.changed.notify_all();
}

void push_file_data(FileTransfer& t, SharedBytes bytes) {
  std::lock_guard lock(t.mu);
  if (t.kind == FileTransfer::kNone) return;
  transport::pacer::ring_push_back(t.backlog, std::move(bytes));
}

void fail_file_transfer(FileTransfer& t, std::string reason) {
  std::shared_ptr<transport::pacer::FailureSlot> slot;
  {
    std::lock_guard lock(t.mu);
    slot = t.backlog.failure;
  }
  std::lock_guard lock(slot->lock);
  if (!slot->failure) slot->failure = std::move(reason);
}

namespace {
void end_locked(FileTransfer& t) {
  t.kind = FileTransfer::kNone;
  t.writer.reset();
  t.backlog = transport::pacer::BulkBacklog(t.backlog.chunk_size);
}
}  // namespace

void end_file_transfer(FileTransfer& t) {
  {
    std::lock_guard lock(t.mu);
    end_locked(t);
  }
  t.changed.notify_all();
}

void end_file_transfer_of(FileTransfer& t, std::int64_t kind) {
  {
    std::lock_guard lock(t.mu);
    if (t.kind != kind) return;
    end_locked(t);
  }
  t.changed.notify_all();
}

void settle_clipboard_item(ClipboardSlot& s, bool delivered) {
  if (!s.item) return;
  s.skip += s.item->in_pacer;
  auto done = std::move(s.item->done);
  s.item.reset();
  if (done) done(delivered);
}

void offer_clipboard_item(ClipboardSlot& s, std::uint16_t marker, SharedBytes bytes,
                          std::shared_ptr<BulkStreamWriter> writer,
                          std::function<void(bool)> done) {
  std::lock_guard lock(s.mu);
  settle_clipboard_item(s, false);
  const std::uint64_t chunk = 1200;
  s.item.emplace(ClipboardItem{marker, transport::pacer::BulkBuffer(std::move(bytes), chunk), 0, 0,
                               std::move(writer), false,
                               std::make_shared<transport::pacer::FailureSlot>(), std::move(done)});
}

std::optional<std::uint64_t> bulk_flight_cap(std::uint64_t rtt_ns,
                                             std::uint32_t rate_bps) noexcept {
  __extension__ typedef unsigned __int128 U128;
  const U128 rtt = rtt_ns < 10'000'000 ? 10'000'000 : rtt_ns;
  const U128 cap = 2 * rtt * rate_bps / 8 / 1'000'000'000;
  if (cap > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(cap);
}

}  // namespace zv::host::service
