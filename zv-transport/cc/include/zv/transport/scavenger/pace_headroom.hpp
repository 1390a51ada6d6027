#pragma once
// The pace headroom rule: the pacer may release at twice the target rate (k = 2) while the
// path shows no sign of congestion; a trip falls back to k = 1 under a growing hold.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zv/transport/cc/rate_controller.hpp"
#include "zv/transport/scavenger/bulk_allowance.hpp"

namespace zv::transport::scavenger {

enum class TripReason : std::uint8_t {
  Silence = 0,
  NoSnapshot = 1,
  Estimate = 2,
  Loss = 3,
  Queue = 4
};
std::string_view to_string(std::optional<TripReason> r);  // "silence", ..., "-" for none

struct PaceHeadroom {
  std::optional<std::uint64_t> boosted, carry, queue_confirmed_at, stable_at;
  struct LinkSample {
    std::uint64_t at = 0, bytes = 0;
  };
  std::optional<LinkSample> link_sample;
  bool revocable = false;
  std::uint64_t prev_hold = 0;
  std::uint64_t boost_ref = 0;
  std::uint64_t hold_until = 0;
  std::uint64_t hold = 0;
  std::uint64_t trips = 0, boosted_ns = 0;
  std::uint64_t last_feedback = 0;
  struct Spike {
    std::uint64_t at = 0, queue = 0;
  };
  std::array<Spike, 32> spikes{};
  std::uint64_t spikes_written = 0;
  std::uint64_t last_trip_at = 0, epoch_changed_at = 0, active_until = 0;
  std::uint64_t last_hold = 0;
  std::uint64_t lifts = 0, cancels = 0, absorbed = 0;
  std::uint64_t last_spike_queue = 0;
  std::uint64_t run_start = 0;
  std::uint32_t run_len = 0;
  bool bulk_active = false, bulk_blamed = false, queue_falling = false;
  std::optional<TripReason> trip_reason;
};

/// One step; returns rate × k (saturating at 4 294 967 295) for the pacer's set_rate.
std::uint32_t headroom_step(PaceHeadroom& h, std::uint64_t now, std::uint32_t rate,
                            std::uint32_t ceiling,
                            const std::optional<cc::EstimatorSnapshot>& snapshot,
                            bool feedback_lost);

/// The pacing loop's link-activity sample: marks the link active for 5 s after at least
/// 16 000 bytes within 1 s, or at least 128 kbit/s over a longer interval.
void note_link_bytes(PaceHeadroom& h, std::uint64_t now, std::uint64_t link_bytes);

/// Whether bulk traffic may be to blame for a queue: the allowance is on and either not at
/// the floor, still within its effect window, or the newest reported packet left within it.
bool bulk_may_load(const BulkAllowance& a, std::uint64_t now,
                   std::optional<std::uint64_t> stall_test_sent_at);

/// The resets of a path-epoch change.
void headroom_epoch_changed(PaceHeadroom& h, std::uint64_t now);

}  // namespace zv::transport::scavenger
