#pragma once
// The pacing loop's two-second window: what the loop accumulates between two windows (the
// encoder target over time, the baselines of the totals it reports as deltas), and the small
// pieces of arithmetic the window's records use. The loop itself runs the window step and
// writes the records (window.cpp).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::host::service {

inline constexpr std::uint64_t kWindowNs = 2'000'000'000;
__extension__ typedef unsigned __int128 WindowU128;

// The encoder target integrated over time; the silent time is the time during which the
// sender had no feedback from the viewer.
struct TargetAccounting {
  std::uint64_t window_ns = 0;
  WindowU128 integral = 0;  // target (bit/s) × ns
  std::uint64_t silent_ns = 0;
  std::uint32_t last_target_bps = 0;  // 0 before the first step
  std::optional<std::uint64_t> last_ns;
  bool last_silent = false;

  // One step at `now_ns`: the time since the last step counts at the last step's target and
  // silence; from now on `target_bps` and `silent` hold.
  void step(std::uint64_t now_ns, std::uint32_t target_bps, bool silent) noexcept;
  // The average target of the window, u32 maximum on overflow; the last target when no time
  // was counted.
  std::uint32_t average_bps() const noexcept;
  // A new window: the sums restart, the last time and target stay.
  void restart() noexcept;
};

// The totals of the previous window that the records show as deltas.
struct WindowBaselines {
  std::uint64_t video_datagrams = 0;
  std::uint64_t slice_bytes = 0;
  std::uint64_t agent_frames = 0;
  std::uint64_t agent_keepalives = 0;
  std::uint64_t udp_send_errors = 0;
  // congestion events, lost packets, sent packets, UDP datagrams, UDP bytes, datagram frames,
  // black holes
  std::array<std::uint64_t, 7> link{};
  std::uint64_t buffer_full = 0;
  // FEC totals: blocks, parity packets, parity bytes, protected bytes, skipped blocks.
  std::array<std::uint64_t, 5> fec{};
  // Bytes the pacer released of the clipboard and file classes.
  std::array<std::uint64_t, 2> bulk_released{};
  // The bulk allowance's halvings, slowdowns, writer-limited, floor, paused and report-counted
  // time (ns).
  std::array<std::uint64_t, 6> scavenger{};
  std::uint64_t aux_paused_us = 0;  // the aux stream's paused time
  // The bulk record's: bytes released by each of the pacer's queues, P7 packets released and
  // the bulk lane's guaranteed turns.
  std::array<std::uint64_t, 8> released{};
  std::uint64_t p7_packets = 0;
  std::uint64_t p7_rescues = 0;
  std::uint64_t bulk_buffer_full = 0;
  // The video queue's released bytes, for the media share.
  std::uint64_t video_released_bytes = 0;
};

struct WindowState {
  std::uint64_t start_ns = 0;
  TargetAccounting target;
  WindowBaselines base;
};

// a − b, 0 when the counter went backwards (a reset, a new path or connection).
constexpr std::uint64_t delta_since(std::uint64_t now, std::uint64_t base) noexcept {
  return now > base ? now - base : 0;
}

// The 99th percentile (index ⌊(n − 1) × 99 / 100⌋) and the largest of the samples, which are
// sorted in place (insertion sort below 21 samples); both 0 without samples.
std::pair<std::uint32_t, std::uint32_t> iteration_p99_max(
    std::span<std::uint32_t> samples) noexcept;

// The 50th and 95th percentile of the pointer-age histogram (buckets of 50 µs), capped at the
// largest age; both 0 without samples.
std::pair<std::uint64_t, std::uint64_t> cursor_age_p50_p95(std::span<const std::uint32_t> buckets,
                                                           std::uint64_t count,
                                                           std::uint64_t max_age_us) noexcept;

// num / den with two decimals ("0.00" when den is 0).
std::string ratio_text(double num, double den);

}  // namespace zv::host::service
