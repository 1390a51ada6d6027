/*
 * Paces outgoing packets: the push methods place them in eight priority queues, and each poll
 * refills byte budgets from elapsed time and then releases at most one packet. Budgets are kept in
 * millibytes so that short refills at low rates still add up. Every push, drop and release must
 * also move the byte counters, because the caps and delay figures are computed from them and not
 * from the queues. Bulk traffic, meaning clipboard and files, earns a small share through a credit
 * and, after configure_bulk, has a bucket of its own. A released packet can be put back at the
 * head of its queue with requeue.
 */
#include "zv/transport/pacer/pacer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include "zv/base/saturating.hpp"

namespace zv::transport::pacer {

namespace {

__extension__ typedef unsigned __int128 u128;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping. A sum overflows only when both operands have the same sign, so
// the sign of b alone tells which limit was passed.
std::int64_t sadd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
// The test on b is the reverse of the one in sadd, because subtraction passes the upper limit only
// when b is negative.
std::int64_t ssub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
std::uint64_t uadd(std::uint64_t a, std::uint64_t b) {
  return kU64Max - a < b ? kU64Max : a + b;
}
/// Bytes as millibytes, saturating.
std::int64_t milli(std::uint64_t bytes) {
  // The limit is tested before multiplying; otherwise bytes * 1000 could wrap and a huge count
  // would become a small charge.
  return bytes > static_cast<std::uint64_t>(kI64Max / 1000)
             ? kI64Max
             : static_cast<std::int64_t>(bytes * 1000);
}
// The queues of the classes the pacer treats apart, from the channel table.
constexpr std::size_t kAudioQueue = queue_of(kAudio);
constexpr std::size_t kVideoQueue = queue_of(kVideo);
constexpr std::size_t kClipboardQueue = queue_of(kClipboard);
constexpr std::size_t kFilesQueue = queue_of(kFiles);

// Bytes queued in the queues before `end` (the higher-priority ones).
std::uint64_t queued_before(const std::array<std::uint64_t, 8>& queued, std::size_t end) {
  std::uint64_t sum = 0;
  for (std::size_t q = 0; q < end; ++q) sum += queued[q];
  return sum;
}

// Frame numbers wrap, so age is the sign of the 32-bit difference: 0xFFFFFFFF counts as older than
// 0, because the difference reads as -1. This holds while the two numbers are less than 2^31
// apart.
bool frame_older(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace

namespace {
/// prod / d, with a 64-bit division whenever the product fits (the common case).
u128 div128(u128 prod, std::uint64_t d) {
  if ((prod >> 64) == 0) return static_cast<std::uint64_t>(prod) / d;
  return prod / d;
}
}  // namespace

// Time the given bytes take on the wire at rate bits per second, saturating. For example, 1500
// bytes at 12,000,000 bit/s give 1500 * 8e9 / 12e6 = 1,000,000 ns. A rate of 0 is taken as 1 so
// the division is defined.
std::uint64_t bytes_to_ns(std::uint64_t bytes, std::uint32_t rate) {
  const u128 v =
      div128(static_cast<u128>(bytes) * 8'000'000'000u, std::max<std::uint32_t>(rate, 1));
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}
std::uint64_t ns_to_bytes(std::uint64_t ns, std::uint32_t rate) {
  // The product stays below 2^96, and divided by 8e9 that is less than 2^64, so the narrowing cast
  // loses nothing.
  return static_cast<std::uint64_t>(div128(static_cast<u128>(ns) * rate, 8'000'000'000u));
}
std::int64_t ns_to_millibytes(std::uint64_t ns, std::uint32_t rate) {
  const u128 prod = static_cast<u128>(ns) * rate;
  // A product of 4,000,000 * 2^64 divided by 8,000,000 is already 2^63, one past the largest
  // result, so the 128-bit division can be skipped. In the normal case 1 ms at 8,000,000 bit/s
  // gives 1,000,000 millibytes, or 1000 bytes.
  if ((prod >> 64) >= 4'000'000) return kI64Max;
  const u128 v = div128(prod, 8'000'000u);
  return v > static_cast<u128>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

// Reads a little-endian number from bytes 4 to 7 without a length check; the callers here first
// make sure that the payload holds at least 24 bytes.
std::uint32_t media_seq(const SharedBytes& b) {
  return static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
         (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
}
std::uint32_t media_frame(const SharedBytes& b) {
  return static_cast<std::uint32_t>(b[8]) | (static_cast<std::uint32_t>(b[9]) << 8) |
         (static_cast<std::uint32_t>(b[10]) << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
}
// Both lengths must reach 24 before a frame number may be read from the payload. A packet with a
// non-zero opaque is excluded whatever its payload holds, so it does not count towards a frame.
bool is_plain_video(const PacedPacket& p) {
  return p.cls == kVideo && p.opaque == 0 && p.len >= 24 && p.payload.size() >= 24 &&
         (p.payload[1] & kFlagRetransmit) == 0;
}
bool is_retransmission(const PacedPacket& p) {
  return p.cls == kVideo && p.opaque == 0 && p.len >= 2 && p.payload.size() >= 2 &&
         (p.payload[1] & kFlagRetransmit) != 0;
}
namespace {
bool is_discardable(const PacedPacket& p) {
  return p.cls == kVideo && p.opaque == 0 && p.len >= 2 && p.payload.size() >= 2 &&
         (p.payload[1] & kFlagDiscardable) != 0;
}
}  // namespace

std::string PacerError::message() const {
  if (kind == Kind::RetxQueueFull)
    return fmt::format("резерв ретрансмиссий pacer'а полон: {} из {}", queued, cap);
  return fmt::format("очередь pacer'а полна: {} + {} > {} байт ({} мс данных)", queued, len, cap,
                     queue_ms);
}

Pacer::Pacer(std::uint32_t rate_bps, std::uint32_t queue_ms)
    : rate_(std::max<std::uint32_t>(rate_bps, 1)), queue_ms_(queue_ms) {
  for (auto& q : queues_) q.reserve(64);
  queues_[kVideoQueue].reserve(1024);
}

// ---- derived quantities ----

std::uint64_t Pacer::cap() const {
  // The cap is the number of bytes the rate sends in queue_ms_: 100 ms at 8,000,000 bit/s gives
  // 100,000. The floor of 3000 keeps room for a couple of packets at very low rates.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(queue_ms_) * rate_ / 8000, 3000);
}

std::uint64_t Pacer::capped_bytes() const {
  // Only what is left after these subtractions competes for cap(). Audio, clipboard, files and the
  // retransmissions at the head of the video queue are left out, so a backlog of those cannot
  // cause ordinary video to be refused.
  std::uint64_t v = sat_sub(total_queued_, leading_retx().bytes);
  v = sat_sub(v, queued_bytes_[kAudioQueue]);
  v = sat_sub(v, queued_bytes_[kClipboardQueue]);
  return sat_sub(v, queued_bytes_[kFilesQueue]);
}

std::uint64_t Pacer::refill_horizon() const {
  // The upper bound is half the queue time but at most 8 ms, and not less than burst_, which keeps
  // the clamp below valid. With queue_ms_ at 10 it is 5 ms and with 100 it is 8 ms, provided
  // burst_ is no larger.
  const std::uint64_t hi = std::max<std::uint64_t>(
      burst_, std::min<std::uint64_t>(queue_ms_ * 1'000'000ull / 2, 8'000'000));
  return std::clamp(window_len_, burst_, hi);
}

std::uint64_t Pacer::main_cap() const {
  // One window's worth of bytes plus 1500 spare, so a refill that arrives while part of the budget
  // is unspent is not cut off at once. At 8,000,000 bit/s and a 5 ms horizon this is 5000 + 1500 =
  // 6500 bytes.
  return std::max<std::uint64_t>(1500, ns_to_bytes(refill_horizon(), rate_)) + 1500;
}

std::uint64_t Pacer::bulk_cap() const {
  if (!bulk_) return 0;
  return std::max(
      2 * bulk_->base,
      bulk_->base + std::max<std::uint64_t>(1, ns_to_bytes(refill_horizon(), bulk_->bulk_rate)));
}

std::uint64_t Pacer::non_bulk_delay_us() const {
  return bytes_to_ns(
             sat_sub(total_queued_, queued_bytes_[kClipboardQueue] + queued_bytes_[kFilesQueue]),
             rate_) /
         1000;
}

std::uint64_t Pacer::ahead_delay_us() const {
  // Takes everything up to and including the video queue and subtracts what is queued of the
  // newest frame, leaving the wait that older data imposes on that frame.
  const std::uint64_t a = queued_before(queued_bytes_, kVideoQueue + 1);
  return bytes_to_ns(sat_sub(a, frame_bytes_), rate_) / 1000;
}

LeadingRetx Pacer::leading_retx() const {
  LeadingRetx r;
  const auto& q = queues_[kVideoQueue];
  for (std::size_t i = 0; i < q.size() && is_retransmission(q[i]); ++i) {
    ++r.count;
    r.bytes += q[i].len;
  }
  return r;
}

// ---- configuration ----

void Pacer::set_rate(std::uint32_t rate_bps) {
  rate_ = std::max<std::uint32_t>(rate_bps, 1);
  // A lower rate also means a lower cap, so budget saved up at the old rate is cut here. A
  // negative budget is kept, which means the debt must still be paid off.
  const std::int64_t mc = milli(main_cap());
  if (budget_ > mc) budget_ = mc;
}

void Pacer::configure_bulk(std::uint32_t allowed, std::uint32_t guaranteed) {
  const std::int64_t old = bulk_ ? bulk_->budget : 0;
  BulkBucket b;
  // The guaranteed part refills the credit and the remainder refills the bulk bucket. With
  // 20,000,000 allowed and 5,000,000 guaranteed, the credit gets 5,000,000 and the bucket
  // 15,000,000 bit/s. The minimum keeps the subtraction from wrapping when guaranteed exceeds
  // allowed.
  b.credit_rate = std::min(allowed, guaranteed);
  b.bulk_rate = allowed - b.credit_rate;
  b.base = std::clamp<std::uint64_t>(allowed / 8000, 1200, 16384);
  // The new bucket must be stored before bulk_cap() is called, since that reads base and bulk_rate
  // from bulk_. The old budget is then carried over up to the new cap, so repeated calls do not
  // hand out a fresh allowance.
  bulk_ = b;
  bulk_->budget = std::min(old, milli(bulk_cap()));
  // Credit earned under share_rule is dropped on the first configuration only; from then on credit
  // grows with time in poll.
  if (!credit_configured_) {
    credit_configured_ = true;
    credit_ = 0;
  }
  // With nothing allowed, saved credit and budget must go too, or bulk would keep flowing until
  // they ran out. Debt in the bucket survives.
  if (allowed == 0) {
    credit_ = 0;
    bulk_->budget = std::min<std::int64_t>(bulk_->budget, 0);
  }
}

// ---- pushes ----

void Pacer::account_push(std::size_t q, PacedPacket&& p) {
  // The length is read before the move, because p must not be relied on afterwards.
  queued_bytes_[q] = uadd(queued_bytes_[q], p.len);
  total_queued_ = uadd(total_queued_, p.len);
  queues_[q].push_back(std::move(p));
}

void Pacer::track_frame(const PacedPacket& p) {
  if (!is_plain_video(p)) return;
  const std::uint32_t f = media_frame(p.payload);
  // Packets of the newest frame add up and a newer frame starts the count again. A late packet of
  // an older frame changes nothing, so it stays part of the delay ahead of the newest frame.
  if (newest_frame_ && *newest_frame_ == f) {
    frame_bytes_ = uadd(frame_bytes_, p.len);
  } else if (!newest_frame_ || frame_older(*newest_frame_, f)) {
    newest_frame_ = f;
    frame_bytes_ = p.len;
  }
}

void Pacer::raise_delay_stats(bool non_bulk, bool ahead) {
  if (non_bulk) {
    const auto d = non_bulk_delay_us();
    stats_.max_queue_us = std::max(stats_.max_queue_us, d);
    stats_.max_queue_us_total = std::max(stats_.max_queue_us_total, d);
  }
  if (ahead) {
    const auto d = ahead_delay_us();
    stats_.max_queue_ahead_us = std::max(stats_.max_queue_ahead_us, d);
    stats_.max_queue_ahead_us_total = std::max(stats_.max_queue_ahead_us_total, d);
  }
}

std::optional<PacerError> Pacer::push_video(PacedPacket p, std::uint64_t now) {
  p.cls = kVideo;
  p.enqueued_at = now;
  if (is_retransmission(p)) {
    const auto lead = leading_retx().count;
    if (lead >= kRetxMax) return PacerError{PacerError::Kind::RetxQueueFull, lead, 0, kRetxMax, 0};
  } else {
    const std::uint64_t c = cap();
    std::uint64_t capped = capped_bytes();
    if (capped + p.len > c) {
      // Discardable packets are dropped only until the shortfall is covered. With a cap of
      // 100,000, 99,000 queued and a packet of 1500, need is 500, so dropping one packet of 1200
      // is enough.
      const std::uint64_t need = capped + p.len - c;
      std::uint64_t freed = 0;
      queues_[kVideoQueue].retain([&](const PacedPacket& x) {
        if (freed >= need || !is_discardable(x)) return true;
        freed += x.len;
        if (x.len >= 24 && x.payload.size() >= 24)
          dropped_sequences_.push_back(media_seq(x.payload));
        return false;
      });
      if (freed > 0) {
        queued_bytes_[kVideoQueue] = sat_sub(queued_bytes_[kVideoQueue], freed);
        total_queued_ = sat_sub(total_queued_, freed);
        stats_.discardable_dropped += 1;
        if (log_) {
          const cc::LogField fields[] = {{"freed", fmt::format("{}", freed)},
                                         {"need", fmt::format("{}", need)}};
          log_(cc::LogLevel::Trace, "zv_transport::pacer",
               "DISCARDABLE-пакеты выброшены из очереди pacer'а", fields);
        }
      }
      // The figure is computed afresh instead of subtracting freed, because a dropped packet may
      // have belonged to the leading retransmissions, which were not counted in the first place.
      // If there is still no room, the drops stand and the new packet is refused.
      capped = capped_bytes();
      if (capped + p.len > c) {
        stats_.queue_full += 1;
        return PacerError{PacerError::Kind::PacerQueueFull, capped, p.len, c, queue_ms_};
      }
    }
    track_frame(p);
  }
  p.bytes_ahead = queued_before(queued_bytes_, kVideoQueue);
  account_push(kVideoQueue, std::move(p));
  stats_.enqueued += 1;
  raise_delay_stats(true, true);
  return std::nullopt;
}

void Pacer::push_forced(std::uint8_t cls, PacedPacket p, std::uint64_t now) {
  p.cls = cls;
  p.enqueued_at = now;
  // Going over the cap is only counted here; the packet is queued regardless.
  if (capped_bytes() + p.len > cap()) stats_.force_over_cap += 1;
  track_frame(p);
  p.bytes_ahead = total_queued_;
  account_push(queue_of(cls), std::move(p));
  stats_.enqueued += 1;
  raise_delay_stats(true, true);
}

std::uint64_t Pacer::push_audio(PacedPacket p, std::uint64_t now) {
  p.cls = kAudio;
  p.enqueued_at = now;
  p.bytes_ahead = total_queued_;
  account_push(kAudioQueue, std::move(p));
  stats_.enqueued += 1;
  std::uint64_t dropped = 0;
  auto& q = queues_[kAudioQueue];
  // The new packet is already queued at this point, so the oldest ones are dropped and fresh audio
  // wins. The caller learns how many were lost.
  while (q.size() > kAudioKeep) {
    queued_bytes_[kAudioQueue] = sat_sub(queued_bytes_[kAudioQueue], q.front().len);
    total_queued_ = sat_sub(total_queued_, q.front().len);
    q.pop_front();
    ++dropped;
  }
  raise_delay_stats(false, true);
  return dropped;
}

std::uint64_t Pacer::push_replacing(std::uint8_t cls, PacedPacket p, std::uint64_t now) {
  const std::size_t qi = queue_of(cls);
  std::uint64_t removed = 0, bytes = 0;
  // Classes can share a queue, so only packets of this very class are removed and the others keep
  // their places.
  queues_[qi].retain([&](const PacedPacket& x) {
    if (x.cls != cls) return true;
    ++removed;
    bytes += x.len;
    return false;
  });
  queued_bytes_[qi] = sat_sub(queued_bytes_[qi], bytes);
  total_queued_ = sat_sub(total_queued_, bytes);
  p.cls = cls;
  p.enqueued_at = now;
  // Read after the removed bytes were subtracted, so the new packet is not told to wait for data
  // it has just replaced.
  p.bytes_ahead = total_queued_;
  account_push(qi, std::move(p));
  return removed;
}

bool Pacer::push_bulk_chunk(std::uint8_t cls, PacedPacket p, std::uint64_t now) {
  if (cls != kClipboard && cls != kFiles) return false;  // the payload is released with p
  p.cls = cls;
  p.enqueued_at = now;
  p.bytes_ahead = total_queued_;
  account_push(queue_of(cls), std::move(p));
  stats_.enqueued += 1;
  raise_delay_stats(true, true);
  return true;
}

std::uint64_t Pacer::purge_frames_before(std::uint32_t frame_id) {
  std::uint64_t bytes = 0;
  queues_[kVideoQueue].retain([&](const PacedPacket& x) {
    // Packets that are opaque or too short have no readable frame number and are kept.
    if (!(x.cls == kVideo && x.opaque == 0 && x.len >= 24 && x.payload.size() >= 24)) return true;
    const std::uint32_t f = media_frame(x.payload);
    // The signed difference handles wrap: with frame_id 2, frame 0xFFFFFFFF gives 3 and is
    // dropped, while frame 5 gives -3 and stays. The frame frame_id itself is kept.
    if (f == frame_id || static_cast<std::int32_t>(frame_id - f) <= 0) return true;
    bytes += x.len;
    dropped_sequences_.push_back(media_seq(x.payload));
    return false;
  });
  queued_bytes_[kVideoQueue] = sat_sub(queued_bytes_[kVideoQueue], bytes);
  total_queued_ = sat_sub(total_queued_, bytes);
  // If the newest tracked frame was itself older than frame_id, its plain video packets are gone
  // from the queue, so its byte count must be cleared or ahead_delay_us would subtract too much.
  if (newest_frame_ && *newest_frame_ != frame_id &&
      static_cast<std::int32_t>(frame_id - *newest_frame_) >= 0)
    frame_bytes_ = 0;
  return bytes;
}

std::vector<std::uint32_t> Pacer::drain_dropped_sequences() {
  std::vector<std::uint32_t> out;
  out.swap(dropped_sequences_);
  return out;
}

PacerStats Pacer::take_stats() {
  // The copy is taken before the reset. Only the four interval figures start again from zero;
  // their _total counterparts and the other counters run on.
  PacerStats s = stats_;
  stats_.max_queue_us = stats_.max_excess_us = stats_.burst_clipped_bytes =
      stats_.max_queue_ahead_us = 0;
  return s;
}

// ---- release ----

void Pacer::share_rule(std::uint64_t len) {
  // Until configure_bulk is called, credit is earned from traffic: each released byte adds 50
  // millibytes, or 5%, while bulk is waiting. A 1200-byte chunk therefore becomes due after 24,000
  // released bytes. With no bulk waiting the credit is cleared, so it cannot be saved up for a
  // later burst.
  if (credit_configured_) return;
  if (!queues_[kClipboardQueue].empty() || !queues_[kFilesQueue].empty())
    credit_ =
        sadd(credit_, static_cast<std::int64_t>(std::min<std::uint64_t>(len, kI64Max / 50) * 50));
  else
    credit_ = 0;
}

void Pacer::pop_front(std::size_t q, ReleasedPacket& out) {
  PacedPacket p = std::move(queues_[q].front());
  queues_[q].pop_front();
  queued_bytes_[q] = sat_sub(queued_bytes_[q], p.len);
  total_queued_ = sat_sub(total_queued_, p.len);
  out.opaque = p.opaque;
  out.payload = std::move(p.payload);
  out.len = p.len;
  out.cls = p.cls;
  out.enqueued_at = p.enqueued_at;
  out.bytes_ahead = p.bytes_ahead;
}

bool Pacer::take_from(std::size_t q, std::int64_t budget_bytes, ReleasedPacket& out) {
  if (queues_[q].empty()) return false;
  const std::uint64_t L = queues_[q].front().len;
  const bool fits = budget_bytes >= 0 && L <= static_cast<std::uint64_t>(budget_bytes);
  // A packet larger than the budget may still go if it is the first of its window and some budget
  // is left. With 400 bytes left, a 1200-byte packet goes out and poll then charges the budget
  // down to -800, which later refills must make good.
  if (!fits && !(budget_bytes > 0 && window_released_ == 0)) return false;
  pop_front(q, out);
  if (q == 6 || q == 7) {
    // Bulk sent from the main budget uses up credit, but the credit stops at zero and does not go
    // into debt.
    const std::int64_t c = ssub(credit_, milli(L));
    credit_ = c > 0 ? c : 0;
  }
  share_rule(L);
  released_bytes_[q] = uadd(released_bytes_[q], L);
  released_packets_[q] += 1;
  return true;
}

std::optional<ReleasedPacket> Pacer::poll(std::uint64_t now) {
  // 1. refill
  if (!last_refill_) {
    // The first call has no elapsed time to measure, so it starts with one burst_ of budget, and
    // with at least one byte so that take_from can let a first packet through.
    last_refill_ = window_start_ = now;
    bulk_turn_taken_ = false;
    window_released_ = 0;
    budget_ = milli(std::max<std::uint64_t>(1, ns_to_bytes(burst_, rate_)));
  } else if (now > *last_refill_) {
    // Reached only when time has moved forward. Repeated polls with the same now spend what is
    // left without refilling, and an earlier now neither refills nor moves the reference time.
    const std::uint64_t elapsed = now - *last_refill_;
    last_refill_ = now;
    if (!window_start_ || now - *window_start_ >= burst_) {
      // The real length of the finished window is kept, so a caller that polls rarely gets a
      // longer refill horizon and a larger cap. This must precede the main_cap() and bulk_cap()
      // calls below, which depend on it.
      window_len_ = window_start_ ? now - *window_start_ : burst_;
      window_start_ = now;
      bulk_turn_taken_ = false;
      window_released_ = 0;
    }
    budget_ = sadd(budget_, ns_to_millibytes(elapsed, rate_));
    if (bulk_) {
      bulk_->budget = std::min(sadd(bulk_->budget, ns_to_millibytes(elapsed, bulk_->bulk_rate)),
                               milli(bulk_cap()));
      credit_ = std::min<std::int64_t>(sadd(credit_, ns_to_millibytes(elapsed, bulk_->credit_rate)),
                                       32'768'000);
    }
    const std::int64_t mc = milli(main_cap());
    if (budget_ > mc) {
      // Budget cut off at the cap counts as lost only if the last poll or a requeue left a backlog
      // and something is still queued. An idle pacer reaches its cap too, but loses nothing by it.
      if (backlog_ && total_queued_ > 0) {
        const auto clipped = static_cast<std::uint64_t>((budget_ - mc) / 1000);
        stats_.burst_clipped_bytes = uadd(stats_.burst_clipped_bytes, clipped);
        stats_.burst_clipped_bytes_total = uadd(stats_.burst_clipped_bytes_total, clipped);
      }
      budget_ = mc;
    }
  }

  // 2. take
  const std::int64_t budget_bytes = budget_ / 1000;
  ReleasedPacket out;
  bool found = false, from_bulk_bucket = false;
  // Once per window, bulk that has earned enough credit goes ahead of all other queues, so steady
  // higher-priority traffic cannot starve it. The turn is used up only if a packet was really
  // taken.
  if (!bulk_turn_taken_ && (!queues_[kClipboardQueue].empty() || !queues_[kFilesQueue].empty())) {
    const std::uint64_t L =
        (!queues_[kClipboardQueue].empty() ? queues_[kClipboardQueue] : queues_[kFilesQueue])
            .front()
            .len;
    if (credit_ >= milli(L)) {
      found = take_from(6, budget_bytes, out) || take_from(7, budget_bytes, out);
      if (found) {
        bulk_turn_taken_ = true;
        bulk_turns_ += 1;
      }
    }
  }
  // Queue 0 does not wait for budget. Its packets are still charged below, which can drive the
  // budget negative and hold back the queues after it.
  if (!found && !queues_[0].empty()) {
    pop_front(0, out);
    const std::uint64_t L = out.len;
    share_rule(L);
    released_bytes_[0] = uadd(released_bytes_[0], L);
    released_packets_[0] += 1;
    // Records only the part the budget did not cover: 500 bytes left and a packet of 1200 add 700,
    // while a negative budget adds all 1200.
    if (budget_bytes < 0 || L > static_cast<std::uint64_t>(budget_bytes))
      overdrawn_bytes_ =
          uadd(overdrawn_bytes_,
               L - static_cast<std::uint64_t>(std::max<std::int64_t>(budget_bytes, 0)));
    found = true;
  }
  // Lower numbers go first, but a head that does not fit does not block the scan, so a smaller
  // packet from a later queue may go out before it.
  for (std::size_t q = 1; !found && q <= 5; ++q) found = take_from(q, budget_bytes, out);
  // Without a configured bucket, bulk also uses main budget that is left idle, but only when
  // queues 0 to 5 are all empty.
  if (!found && !credit_configured_) {
    bool higher_empty = true;
    for (std::size_t q = 0; q <= 5; ++q) higher_empty = higher_empty && queues_[q].empty();
    if (higher_empty) found = take_from(6, budget_bytes, out) || take_from(7, budget_bytes, out);
  }
  if (!found && bulk_ && bulk_->budget >= 1000 &&
      (!queues_[kClipboardQueue].empty() || !queues_[kFilesQueue].empty())) {
    const std::size_t q = !queues_[kClipboardQueue].empty() ? 6 : 7;
    const std::uint64_t L = queues_[q].front().len;
    // A full bucket releases the chunk even if it is larger than the budget, because waiting
    // longer would not add any more. The excess becomes debt when the packet is charged.
    if (bulk_->budget >= milli(bulk_cap()) ||
        static_cast<std::int64_t>(std::min<std::uint64_t>(L, kI64Max)) <= bulk_->budget / 1000) {
      pop_front(q, out);
      released_bytes_[q] = uadd(released_bytes_[q], L);
      released_packets_[q] += 1;
      found = from_bulk_bucket = true;
    }
  }

  // 3.
  backlog_ =
      (bulk_ ? sat_sub(total_queued_, queued_bytes_[kClipboardQueue] + queued_bytes_[kFilesQueue])
             : total_queued_) > 0;
  if (!found) return std::nullopt;

  // 5. frame tracking
  const std::uint64_t L = out.len;
  {
    PacedPacket view{out.opaque, out.payload, out.len, 0, 0, out.cls};
    if (is_plain_video(view) && newest_frame_ && media_frame(out.payload) == *newest_frame_)
      frame_bytes_ = sat_sub(frame_bytes_, L);
  }
  // 6. charge
  if (from_bulk_bucket) {
    // Bulk paid from its own bucket leaves budget_ and window_released_ alone, so it does not take
    // up room meant for the other queues.
    bulk_->budget = ssub(bulk_->budget, milli(L));
  } else {
    budget_ = ssub(budget_, milli(L));
    window_released_ = uadd(window_released_, L);
  }
  // 7. timing statistics
  out.sojourn_ns = sat_sub(now, out.enqueued_at);
  // Expected wait is the time needed for the bytes recorded at push, at the current rate. With
  // 10,000 bytes ahead at 8,000,000 bit/s that is 10 ms, so a packet released after 14 ms has an
  // excess of 4 ms.
  const std::uint64_t expected = bytes_to_ns(out.bytes_ahead, rate_);
  out.excess_ns = sat_sub(out.sojourn_ns, expected);
  stats_.released_packets_total += 1;
  stats_.released_bytes_total = uadd(stats_.released_bytes_total, L);
  stats_.max_pacer_delay_us = std::max(stats_.max_pacer_delay_us, out.sojourn_ns / 1000);
  stats_.max_excess_us = std::max(stats_.max_excess_us, out.excess_ns / 1000);
  stats_.max_excess_us_total = std::max(stats_.max_excess_us_total, out.excess_ns / 1000);
  stats_.excess_us_total = uadd(stats_.excess_us_total, out.excess_ns / 1000);
  return out;
}

void Pacer::requeue(ReleasedPacket r) {
  const std::uint64_t L = r.len;
  const std::size_t q = queue_of(r.cls);
  // The refund may lift the budget above its cap for a while; the next refill in poll cuts it
  // back.
  budget_ = sadd(budget_, milli(L));
  window_released_ = sat_sub(window_released_, L);
  // The original enqueue time and bytes_ahead are kept, so the next release measures the whole
  // wait and not just the time since the requeue.
  PacedPacket p{r.opaque, std::move(r.payload), L, r.enqueued_at, r.bytes_ahead, r.cls};
  if (is_plain_video(p) && newest_frame_ && media_frame(p.payload) == *newest_frame_)
    frame_bytes_ = uadd(frame_bytes_, L);
  stats_.requeued += 1;
  released_bytes_[q] = sat_sub(released_bytes_[q], L);
  released_packets_[q] = sat_sub(released_packets_[q], 1);
  queued_bytes_[q] = uadd(queued_bytes_[q], L);
  total_queued_ = uadd(total_queued_, L);
  queues_[q].push_front(std::move(p));
  backlog_ = true;
}

}  // namespace zv::transport::pacer
