/*
 * Packs outgoing UDP packets into one buffer and hands them to the socket layer in runs bound for
 * the same destination. A caller takes a write position from `next()`, writes there and reports
 * the length with `add()`, so the two calls have to stay paired; `flush()` or a packet that does
 * not fit the run pushes it out through `send()`. `send()` tries the socket at once unless older
 * batches are parked in `blocked_`, which `retry_blocked()` empties from the front. `attach()`
 * comes first, since `send()` does nothing without a socket.
 */
#include "endpoint/gso_batcher.hpp"

#include <algorithm>
#include <cstring>

#include "zv/transport/quic.hpp"

namespace zv::transport::quic {

// Room for `kMaxSegments` packets plus one, because the packet that finds the batch full has
// already been written behind it before `add()` moves it to the front.
GsoBatcher::GsoBatcher(std::size_t max_packet)
    : max_packet_(max_packet), batch_(max_packet * kMaxSegments + max_packet) {}

void GsoBatcher::attach(std::shared_ptr<EndpointSocket> socket, EndpointCounters* counters,
                        bool segmentation) {
  sock_ = std::move(socket);
  counters_ = counters;
  poller_ = sock_->writable_poller();
  const std::size_t limit = sock_->send_segment_limit();
  gso_ = segmentation && limit > 1;
  max_segments_ = gso_ ? std::min(kMaxSegments, limit) : 1;
}

void GsoBatcher::release_socket() {
  len_ = count_ = 0;
  blocked_.clear();
  poller_.reset();
  sock_.reset();
}

std::uint8_t* GsoBatcher::next() {
  if (len_ + max_packet_ > batch_.size()) flush();
  return batch_.data() + len_;
}

void GsoBatcher::add(const sockaddr_storage& to, std::size_t len) {
  std::size_t offset = len_;
  if (count_ > 0 && (std::memcmp(&to_, &to, sizeof(to)) != 0 || len > seg_ || !gso_ ||
                     count_ >= max_segments_ || short_)) {
    // The batch leaves before the new packet, which moves to the front.
    send(to_, std::span(batch_.data(), offset), count_ > 1 ? seg_ : 0);
    std::memmove(batch_.data(), batch_.data() + offset, len);
    len_ = count_ = 0;
    offset = 0;
  }
  if (count_ == 0) {
    to_ = to;
    seg_ = len;
    short_ = false;
  } else if (len < seg_) {
    short_ = true;
  }
  len_ = offset + len;
  ++count_;
  if (!gso_) flush();
}

void GsoBatcher::flush() {
  if (count_ == 0) return;
  send(to_, std::span(batch_.data(), len_), count_ > 1 ? seg_ : 0);
  len_ = count_ = 0;
}

void GsoBatcher::send_single(const sockaddr_storage& to, std::span<const std::uint8_t> packet) {
  flush();
  send(to, packet, 0);
}

void GsoBatcher::send(const sockaddr_storage& to, std::span<const std::uint8_t> data,
                      std::size_t seg) {
  if (!sock_) return;
  if (!blocked_.empty()) {
    if (blocked_.size() >= kMaxBlockedBatches) {
      counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    blocked_.push_back(Blocked{to, {data.begin(), data.end()}, seg});
    return;
  }
  if (!try_send(to, data, seg)) blocked_.push_back(Blocked{to, {data.begin(), data.end()}, seg});
}

bool GsoBatcher::try_send(const sockaddr_storage& to, std::span<const std::uint8_t> data,
                          std::size_t seg) {
  Transmission t;
  t.destination = to;
  t.contents = data;
  const bool segmented = seg && seg < data.size();
  if (segmented) t.segment_size = seg;
  auto r = sock_->send_now(t);
  if (!r && is_would_block(r.error())) return false;
  // Any other error gives the data up and still returns true, so the caller does not keep it for a
  // retry that would hold up the batches behind it.
  if (!r) {
    counters_->send_errors.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Rounds up for a shorter last segment: 3000 bytes at a segment size of 1200 count as 3 packets.
  const std::size_t packets = segmented ? (data.size() + seg - 1) / seg : 1;
  if (packets > 1) counters_->gso_batches.fetch_add(1, std::memory_order_relaxed);
  counters_->packets_sent.fetch_add(packets, std::memory_order_relaxed);
  counters_->bytes_sent.fetch_add(data.size(), std::memory_order_relaxed);
  return true;
}

bool GsoBatcher::retry_blocked(PollContext& cx) {
  while (!blocked_.empty()) {
    const auto w = poller_ ? poller_->poll_writable(cx) : WritePoll::ok();
    if (!w.ready) return false;
    if (w.error) {
      counters_->send_errors.fetch_add(1, std::memory_order_relaxed);
      blocked_.pop_front();
      continue;
    }
    const Blocked& b = blocked_.front();
    if (!try_send(b.to, b.data, b.seg)) return false;
    blocked_.pop_front();
  }
  return true;
}

}  // namespace zv::transport::quic
