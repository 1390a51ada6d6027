/*
 * Cuts bulk data into chunks and pushes them into the pacer while at most two chunks' worth is
 * queued there per class; the rest waits here. BulkBacklog feeds kFiles from queued buffers or a
 * repeating filler, BulkBuffer feeds kClipboard from one buffer by offset. pump_bulk and
 * feed_bulk_guarded first check a shared failure or stop state under its lock, and once it is set
 * they feed nothing more.
 */
#include "zv/transport/pacer/bulk_feed.hpp"

#include <algorithm>

namespace zv::transport::pacer {

namespace {
PacedPacket chunk_packet(SharedBytes piece) {
  PacedPacket p;
  p.opaque = 1;
  // The length must be read before the move below gives the bytes away.
  p.len = piece.size();
  p.payload = std::move(piece);
  return p;
}
}  // namespace

BulkBacklog::BulkBacklog(std::uint64_t chunk, std::optional<SharedBytes> fill)
    : queue(16), filler(std::move(fill)), chunk_size(std::max<std::uint64_t>(chunk, 1)) {}

void ring_push_back(BulkBacklog& b, SharedBytes bytes) {
  // An empty buffer at the front would stall the queue, since the drain loop breaks on an empty
  // piece without popping it.
  if (b.filler || bytes.empty()) return;  // released with `bytes`
  b.queue.push_back(std::move(bytes));
}

std::uint64_t drain_pacer_backlog(BulkBacklog& b, Pacer& pacer, std::uint64_t now, bool skip) {
  if (skip) {
    b.skipped += 1;
    return 0;
  }
  // With 1000-byte chunks the budget is 2000, so at 1500 queued bytes a 500-byte piece still goes
  // in and a 501-byte one waits.
  const std::uint64_t budget = 2 * b.chunk_size;
  std::uint64_t pieces = 0;
  for (;;) {
    SharedBytes piece;
    bool whole_front = false;
    if (b.filler) {
      piece = b.filler->slice(0, std::min<std::uint64_t>(b.chunk_size, b.filler->size()));
    } else {
      if (b.queue.empty()) break;
      const SharedBytes& front = b.queue.front();
      whole_front = front.size() <= b.chunk_size;
      piece = whole_front ? front : front.slice(0, b.chunk_size);
    }
    if (piece.empty() || pacer.queued_class_bytes(kFiles) + piece.size() > budget) break;
    const std::uint64_t len = piece.size();
    if (!pacer.push_bulk_chunk(kFiles, chunk_packet(piece), now)) break;
    // The queue changes only after a successful push, so a refused piece is offered again on the
    // next call.
    if (!b.filler) {
      if (whole_front)
        b.queue.pop_front();
      else
        b.queue.front() = b.queue.front().slice(len, b.queue.front().size() - len);
    }
    ++pieces;
  }
  b.issued += pieces;
  b.high_water = std::max(b.high_water, pacer.queued_class_bytes(kFiles));
  return pieces;
}

std::uint64_t pump_bulk(BulkBacklog& b, Pacer& pacer, std::uint64_t now) {
  if (!b.closed) {
    bool failed;
    {
      // The lock covers just the read and is released before the pacer is touched.
      std::lock_guard g(b.failure->lock);
      failed = b.failure->failure.has_value();
    }
    if (!failed) return drain_pacer_backlog(b, pacer, now, false);
    b.closed = true;
  }
  return 0;
}

std::optional<std::string> bulk_failure(BulkBacklog& b) {
  std::lock_guard g(b.failure->lock);
  return b.failure->failure;
}

BulkBuffer::BulkBuffer(SharedBytes data, std::uint64_t chunk)
    : bytes(std::move(data)), chunk_size(std::max<std::uint64_t>(chunk, 1)) {}

std::uint64_t feed_bulk_buffer(BulkBuffer& b, Pacer& pacer, std::uint64_t now, bool skip) {
  if (skip) {
    b.skipped += 1;
    return 0;
  }
  std::uint64_t pieces = 0;
  while (b.offset < b.bytes.size()) {
    const std::uint64_t len = std::min<std::uint64_t>(b.chunk_size, b.bytes.size() - b.offset);
    if (2 * b.chunk_size < len + pacer.queued_class_bytes(kClipboard)) break;
    if (!pacer.push_bulk_chunk(kClipboard, chunk_packet(b.bytes.slice(b.offset, len)), now)) break;
    // The offset moves only past accepted bytes, so the next call resumes at the refused piece.
    b.offset += len;
    ++pieces;
  }
  b.issued += pieces;
  return pieces;
}

std::uint64_t feed_bulk_guarded(BulkBuffer& b, Pacer& pacer, std::uint64_t now, bool skip) {
  if (b.finished) return 0;
  {
    std::lock_guard g(b.stop->lock);
    if (b.stop->value) {
      b.finished = true;
      return 0;
    }
  }
  return feed_bulk_buffer(b, pacer, now, skip);
}

}  // namespace zv::transport::pacer
