/*
 * Keeps recently sent packets so that they can be sent again on request. store adds records and
 * evicts by age and total size, frame_sent notes when a frame was finished, and serve looks a
 * packet up and returns a marked copy. serve refuses packets that are unknown, too old or over a
 * bandwidth allowance, which set_rate adjusts through the rate and the loss.
 */
#include "zv/transport/pacer/retx_cache.hpp"

#include <algorithm>
#include <cmath>
#include <vector>
#include "zv/base/saturating.hpp"

namespace zv::transport::pacer {

namespace {
std::uint64_t cap_for(std::uint32_t rate) {
  // Bytes sent at this rate during the retention time, which is first turned from nanoseconds into
  // milliseconds. The clamp keeps the result between 512 KiB and 4 MiB.
  const std::uint64_t v =
      static_cast<std::uint64_t>(rate) / 8 * (RetxCache::kRetention / 1'000'000) / 1000;
  return std::clamp<std::uint64_t>(v, 524'288, 4'194'304);
}
}  // namespace

RetxCache::RetxCache(std::uint32_t rate_bps)
    : records_(1024), frame_times_(80), served_(256), rate_(std::max<std::uint32_t>(rate_bps, 1)) {
  byte_cap_ = cap_for(rate_);
}

void RetxCache::evict_front() {
  held_bytes_ = sat_sub(held_bytes_, records_.front().payload.size());
  records_.pop_front();
  c_.evicted += 1;
}

void RetxCache::set_rate(std::uint32_t rate_bps, double loss) {
  rate_ = std::max<std::uint32_t>(rate_bps, 1);
  // A NaN or infinite loss counts as no loss; otherwise it would spoil the comparison in
  // allowance().
  loss_ = std::isfinite(loss) ? std::clamp(loss, 0.0, 1.0) : 0.0;
  byte_cap_ = cap_for(rate_);
  while (held_bytes_ > byte_cap_ && !records_.empty()) evict_front();
}

void RetxCache::store(std::uint32_t seq, std::uint32_t frame, SharedBytes payload,
                      std::uint64_t now) {
  held_bytes_ += payload.size();
  records_.push_back({std::move(payload), now, seq, frame});
  c_.stored += 1;
  // Eviction runs after the insert, so the new payload counts towards the byte cap, and the oldest
  // records go first.
  const std::uint64_t lo = sat_sub(now, kRetention);
  while (!records_.empty() && records_.front().sent_at < lo) evict_front();
  while (held_bytes_ > byte_cap_ && !records_.empty()) evict_front();
}

void RetxCache::frame_sent(std::uint32_t frame) {
  if (!newest_frame_ || static_cast<std::int32_t>(frame - *newest_frame_) >= 0)
    newest_frame_ = frame;
  // The search runs backwards, so it finds the last stored packet of the frame, and its send time
  // stands for the whole frame. The packets must therefore be stored before this call, or no time
  // is recorded.
  for (std::size_t i = records_.size(); i-- > 0;) {
    if (records_[i].frame != frame) continue;
    const std::uint64_t at = records_[i].sent_at;
    frame_times_.push_back({frame, at});
    const std::uint64_t lo = sat_sub(at, kRetention);
    while (!frame_times_.empty() && frame_times_.front().t < lo) frame_times_.pop_front();
    return;
  }
}

std::uint64_t RetxCache::allowance() const {
  // Between 5% and 10% of the rate may go to retransmissions. A loss of 0.04 gives 0.06, which at
  // 8,000,000 bit/s is 60,000 bytes per second.
  const double share = std::min(std::max(loss_ * 1.5, 0.05), 0.1);
  const double bytes = static_cast<double>(rate_) * 0.125 * share;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(bytes), 1500);
}

std::optional<SharedBytes> RetxCache::serve(std::uint32_t seq, std::uint16_t frame_low16,
                                            std::uint64_t now) {
  const std::uint64_t lo = sat_sub(now, 1'000'000'000);
  while (!served_.empty() && served_.front().t < lo) {
    served_last_second_ = sat_sub(served_last_second_, served_.front().bytes);
    served_.pop_front();
  }
  const SentRecord* rec = nullptr;
  // Searching from the newest end means that the latest record wins if a sequence number occurs
  // twice.
  for (std::size_t i = records_.size(); i-- > 0;)
    if (records_[i].seq == seq) {
      rec = &records_[i];
      break;
    }
  if (!rec) {
    c_.miss += 1;
    return std::nullopt;
  }
  // Age is checked only for frames up to the newest finished one, and counts from the end of the
  // frame if that is known, so early packets of a long frame do not expire sooner than late ones.
  if (newest_frame_ && static_cast<std::int32_t>(rec->frame - *newest_frame_) <= 0) {
    std::uint64_t at = rec->sent_at;
    for (std::size_t i = frame_times_.size(); i-- > 0;)
      if (frame_times_[i].frame == rec->frame) {
        at = frame_times_[i].t;
        break;
      }
    if (sat_sub(now, at) > kMaxAge) {
      c_.stale += 1;
      return std::nullopt;
    }
  }
  if (static_cast<std::uint16_t>(rec->frame) != frame_low16) {
    c_.stale += 1;
    return std::nullopt;
  }
  const std::uint64_t len = rec->payload.size();
  if (served_last_second_ + len > allowance()) {
    c_.rate_limited += 1;
    return std::nullopt;
  }
  // The stored payload must stay as it was sent, so the mark in byte 1 is set on a copy.
  std::vector<std::uint8_t> copy(rec->payload.data(), rec->payload.data() + len);
  if (len >= 2) copy[1] |= 0x80;
  served_.push_back({now, len});
  served_last_second_ += len;
  c_.served += 1;
  c_.served_bytes += len;
  return SharedBytes(std::move(copy));
}

}  // namespace zv::transport::pacer
