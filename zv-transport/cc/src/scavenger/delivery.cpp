#include "zv/transport/scavenger/delivery.hpp"

#include <algorithm>

#include "util.hpp"

namespace zv::transport::scavenger {

namespace {

constexpr auto add = cc::detail::sadd;
constexpr auto sub = cc::detail::dsub;
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  const auto p = static_cast<cc::detail::u128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

}  // namespace

std::optional<std::pair<DeliveryWindow::AckSample, DeliveryWindow::AckSample>>
DeliveryWindow::ack_span() const {
  if (ack_count < 2) return std::nullopt;
  const std::size_t n = ack_samples.size();
  const std::size_t newest = (ack_index + n - 1) % n;
  const std::size_t oldest = ack_count < n ? 0 : ack_index;
  return std::pair{ack_samples[oldest], ack_samples[newest]};
}

std::uint64_t record_delivery(DeliveryWindow& w, MonoNs now, std::uint64_t released_total,
                              std::uint64_t bulk_released_total, const LimiterSnapshot& snap) {
  constexpr std::size_t kSlots = DeliveryWindow::kSlots;

  // 1. What the pacer released and what the connection sent, lost and numbered since the
  //    previous call.
  const std::uint64_t d_released = w.released ? sub(released_total, w.released->first) : 0;
  const std::uint64_t d_bulk = w.released ? sub(bulk_released_total, w.released->second) : 0;
  w.released = std::pair{released_total, bulk_released_total};
  const std::uint64_t released = std::max(d_released, d_bulk), bulk = d_bulk;
  std::uint64_t d_sent = 0, d_packets = 0, d_lost = 0;
  if (w.totals) {
    d_sent = sub(snap.sent, w.totals->sent);
    d_packets = sub(snap.packets, w.totals->packets);
    d_lost = sub(snap.lost, w.totals->lost);
  }
  w.totals = DeliveryWindow::Totals{snap.sent, snap.packets, snap.lost};

  // 2. Advance to the 2 ms slot of `now`, clearing the slots passed over.
  const std::uint64_t s = now / DeliveryWindow::kSlotNs;
  if (!w.next_slot) {
    w.next_slot = s + 1;
  } else if (s >= *w.next_slot) {
    const std::uint64_t n = std::min<std::uint64_t>(s - *w.next_slot + 1, kSlots);
    for (std::uint64_t k = 0; k < n; ++k) {
      w.slot = (w.slot + 1) % kSlots;
      w.release_sum = sub(w.release_sum, w.releases[w.slot].bytes);
      w.release_bulk_sum = sub(w.release_bulk_sum, w.releases[w.slot].bulk);
      w.releases[w.slot] = {};
      w.departures[w.slot] = {};
    }
    w.next_slot = s + 1;
  }

  // 3. Book the release.
  auto& rel = w.releases[w.slot];
  rel.bytes = add(rel.bytes, released);
  rel.bulk = add(rel.bulk, bulk);
  w.release_sum = add(w.release_sum, released);
  w.release_bulk_sum = add(w.release_bulk_sum, bulk);
  w.pending_bulk = add(w.pending_bulk, bulk);
  w.pending_other = add(w.pending_other, released - bulk);
  std::uint64_t K = add(w.pending_bulk, w.pending_other);

  // 4. A fresh batch: the batch word moved and the latest batch was application-limited.
  const bool fresh = w.batch_word && *w.batch_word != snap.batch_word && (snap.batch_word & 1) != 0;
  w.batch_word = snap.batch_word;

  // 5. The per-packet overhead to take off the sent bytes.
  std::uint64_t M = w.overhead;
  if (fresh) {
    w.packets_since_app_limited = 0;
  } else {
    w.packets_since_app_limited = add(w.packets_since_app_limited, d_packets);
    if (w.packets_since_app_limited >= 1024)
      M = std::max<std::uint64_t>(M, DeliveryWindow::kStartOverhead);
  }

  // 6. What left the host in this interval: the sent bytes net of overhead, less the
  //    retransmissions that the losses account for.
  if (snap.sent != 0) {
    std::uint64_t N = sub(d_sent, mul(d_packets, M));
    const std::uint64_t credit = add(w.loss_credit, d_lost);
    const std::uint64_t m = std::min(N, credit);
    w.loss_credit = credit - m;
    N -= m;
    K = std::min(K, N);
  }
  if (fresh) w.loss_credit = std::min(d_lost, w.loss_credit);

  // 7. Learn the overhead over at least 4096 packets, at application-limited moments.
  w.learn_sent = add(w.learn_sent, sub(d_sent, d_lost));
  w.learn_packets = add(w.learn_packets, d_packets);
  w.learn_released = add(w.learn_released, released);
  if (fresh && w.learn_packets >= 4096) {
    const std::uint64_t per =
        std::clamp<std::uint64_t>(sub(w.learn_sent, w.learn_released) / w.learn_packets, 24, 64);
    w.overhead = (3 * w.overhead + per) / 4;
    w.learn_sent = w.learn_packets = w.learn_released = 0;
  }

  // 8. Split what left between the bulk and the other pending bytes. At an
  //    application-limited moment nothing older than the last three slots can be pending.
  const std::uint64_t other_left = std::min(w.pending_other, K);
  const std::uint64_t bulk_left = K - other_left;
  if (fresh || snap.batch_word == 0) {
    std::uint64_t recent_bulk = 0, recent_other = 0;
    if (fresh) {
      for (std::size_t k = 0; k < 3; ++k) {
        const auto& r = w.releases[(w.slot + kSlots - k) % kSlots];
        recent_bulk = add(recent_bulk, r.bulk);
        recent_other = add(recent_other, sub(r.bytes, r.bulk));
      }
    } else {
      recent_bulk = w.release_bulk_sum;
      recent_other = sub(w.release_sum, w.release_bulk_sum);
    }
    w.pending_bulk = std::min(sub(w.pending_bulk, bulk_left), recent_bulk);
    w.pending_other = std::min(recent_other, sub(w.pending_other, other_left));
  } else {
    w.pending_bulk = sub(w.pending_bulk, bulk_left);
    w.pending_other = sub(w.pending_other, other_left);
  }

  // 9. Departures, and the mark of what had left when the acknowledged total last moved.
  if (!w.acked || *w.acked != snap.acked) {
    w.left_mark = w.left;
    w.acked = snap.acked;
  }
  w.left = add(w.left, K);
  auto& dep = w.departures[w.slot];
  dep.bytes = add(dep.bytes, K);
  dep.bulk = add(dep.bulk, bulk_left);

  // 10. Acknowledgement samples at least 50 ms apart.
  const std::size_t n = w.ack_samples.size();
  const auto& newest = w.ack_samples[(w.ack_index + n - 1) % n];
  if (w.ack_count == 0 || sub(now, newest.at) > 49'999'999) {
    w.ack_samples[w.ack_index] = {now, snap.acked};
    w.ack_index = (w.ack_index + 1) % n;
    w.ack_count = std::min(w.ack_count + 1, n);
  }

  // 11. The bulk part of the bytes in flight: the pending bulk plus the bulk part of the
  //     newest departures that the unacknowledged bytes cover.
  std::uint64_t S = add(snap.in_flight, sub(w.left, w.left_mark));
  std::uint64_t result = w.pending_bulk;
  for (std::size_t k = 0; k < kSlots && S > 0; ++k) {
    const auto& d = w.departures[(w.slot + kSlots - k) % kSlots];
    if (S > d.bytes) {
      result = add(result, d.bulk);
      S -= d.bytes;
    } else {
      result = add(result, std::min(S, d.bulk));
      break;
    }
  }
  w.result = result;
  return result;
}

}  // namespace zv::transport::scavenger
