#pragma once
// Counters of one capture, shared between the capture thread and its owner.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zv::capture {

struct CaptureStats {
  static constexpr std::size_t kMaxRecoveries = 256;

  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> pointer_events{0};
  std::atomic<std::uint64_t> idle_events{0};
  std::atomic<std::uint64_t> full_damage_frames{0};
  std::atomic<std::uint64_t> output_notices{0};
  std::atomic<std::uint64_t> loss_notices{0};
  std::atomic<std::uint64_t> evicted_frames{0};
  std::atomic<std::uint64_t> evicted_positions{0};
  std::atomic<std::uint64_t> evicted_shapes{0};
  std::atomic<std::uint64_t> recoveries{0};
  std::atomic<std::uint64_t> dirty_rects{0};
  std::atomic<std::uint64_t> move_rects{0};

  // Durations of the successful recoveries in microseconds, the newest 256.
  void add_recovery_us(std::uint64_t us) {
    std::lock_guard lock(recover_mu_);
    if (recover_us_.size() == kMaxRecoveries) recover_us_.pop_front();
    recover_us_.push_back(us);
  }
  std::vector<std::uint64_t> recover_us() const {
    std::lock_guard lock(recover_mu_);
    return {recover_us_.begin(), recover_us_.end()};
  }

 private:
  mutable std::mutex recover_mu_;
  std::deque<std::uint64_t> recover_us_;
};

}  // namespace zv::capture
