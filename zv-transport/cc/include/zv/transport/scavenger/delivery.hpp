#pragma once
// The estimate of bulk bytes in flight: released by the pacer and not yet acknowledged.
// The pacing loop calls `record_delivery` every iteration with the pacer's release totals
// and the limiter snapshot; the window keeps the bytes released and the bytes that left
// the host in 2 ms slots and learns the per-packet overhead from the connection's totals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "zv/transport/scavenger/limiter.hpp"

namespace zv::transport::scavenger {

struct DeliveryWindow {
  static constexpr std::size_t kSlots = 256;
  static constexpr std::uint64_t kSlotNs = 2'000'000;
  static constexpr std::uint64_t kStartOverhead = 40;

  struct Slot {
    std::uint64_t bytes = 0, bulk = 0;
  };
  struct AckSample {
    MonoNs at = 0;
    std::uint64_t acked = 0;
  };
  struct Totals {
    std::uint64_t sent = 0, packets = 0, lost = 0;
  };

  std::optional<std::uint64_t> batch_word;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> released;  // (all queues, bulk queues)
  std::optional<std::uint64_t> acked;
  std::optional<Totals> totals;
  std::array<Slot, kSlots> departures{};  // bytes that left the host, and their bulk part
  std::array<Slot, kSlots> releases{};    // bytes the pacer released, and their bulk part
  std::uint64_t release_sum = 0, release_bulk_sum = 0;
  std::uint64_t overhead = kStartOverhead;  // bytes per packet beyond what the pacer released
  std::uint64_t learn_sent = 0, learn_packets = 0, learn_released = 0;
  std::uint64_t packets_since_app_limited = 0;
  std::size_t slot = 0;
  std::optional<std::uint64_t> next_slot;
  std::uint64_t left = 0,
                left_mark = 0;  // cumulative left bytes; its value when `acked` last changed
  std::uint64_t loss_credit = 0;
  std::uint64_t pending_bulk = 0, pending_other = 0;
  std::array<AckSample, 5> ack_samples{};
  std::size_t ack_index = 0, ack_count = 0;
  std::uint64_t result = 0;

  // The oldest and the newest acknowledgement sample, once there are two.
  std::optional<std::pair<AckSample, AckSample>> ack_span() const;
};

// One iteration: `released_total` and `bulk_released_total` are the pacer's cumulative
// released bytes of all queues and of the bulk queues. Returns the bulk bytes in flight.
std::uint64_t record_delivery(DeliveryWindow& w, MonoNs now, std::uint64_t released_total,
                              std::uint64_t bulk_released_total, const LimiterSnapshot& snapshot);

}  // namespace zv::transport::scavenger
