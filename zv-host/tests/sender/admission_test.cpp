// The arithmetic of frame admission and the 500 ms window of the host's own IDR requests,
// on explicit numbers and times.
#include <gtest/gtest.h>

#include "service/video/pacing_loop.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kAdmissionMs = 1'000'000;

TEST(Admission, CapAndHardLimit) {
  struct Row {
    std::uint32_t pace_bps, queue_ms;
    std::uint64_t queued, burst;
    std::uint64_t cap, hard;
  };
  const Row rows[] = {
      {10'000'000, 40, 0, 0, 50'000, 100'000},  // no key allowance: twice the cap
      {10'000'000, 40, 99'999, 0, 50'000, 100'000},
      {400'000, 40, 0, 0, 3000, 6000},                      // 2000 bytes raised to the minimum cap
      {10'000'000, 40, 20'000, 300'000, 50'000, 250'000},   // 50 000 + min(200 000, 300 000)
      {10'000'000, 40, 450'000, 300'000, 50'000, 350'000},  // the queue beyond 4 × cap
      {10'000'000, 40, 0, 1, 50'000, 100'000},              // a tiny allowance changes nothing
      {0, 15, 0, 0, 3000, 6000},
  };
  for (const auto& r : rows) {
    const auto cap = admission::queue_cap(r.pace_bps, r.queue_ms);
    EXPECT_EQ(cap, r.cap) << r.pace_bps;
    EXPECT_EQ(admission::hard_limit(cap, r.queued, r.burst), r.hard)
        << r.pace_bps << " " << r.queued;
  }
}

TEST(Admission, KeyAllowanceBurstAndSmoothedSize) {
  // A 150 kB key frame at 20 Mbit/s takes 60 ms; at that rate 60 ms carry the same bytes.
  EXPECT_EQ(admission::key_allowance_us(150'000, 20'000'000), 60'000u);
  EXPECT_EQ(admission::burst_bytes(60'000, 20'000'000), 150'000u);
  EXPECT_EQ(admission::key_allowance_us(150'000, 0), 0u);
  EXPECT_EQ(admission::burst_bytes(0, 20'000'000), 0u);  // no allowance: no burst
  EXPECT_EQ(admission::burst_bytes(1, 1), 1u);           // a set allowance gives at least 1 byte
  EXPECT_EQ(admission::key_allowance_us(1, 4'000'000'000u), 0u);

  struct Row {
    std::uint64_t before, size, after;
  };
  const Row rows[] = {
      {0, 8000, 8000},       // the first frame sets it
      {8000, 16'000, 9000},  // then one eighth of the difference
      {9000, 1000, 8000},
      {7, 0, 6},  // the difference shifted as a signed number: −7 >> 3 = −1
      {1, 0, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(admission::smoothed_size(r.before, r.size), r.after) << r.before << " " << r.size;
}

TEST(Admission, InitialPayloadMaximum) {
  EXPECT_EQ(admission::initial_payload_max(1400), 1132u);
  EXPECT_EQ(admission::initial_payload_max(1000), 1000u);
  EXPECT_EQ(admission::initial_payload_max(0), 1u);
  EXPECT_EQ(admission::initial_payload_max(std::nullopt), 1132u);
}

TEST(IdrWindow, HostRequestsWithinHalfASecondAreDeferred) {
  using K = RefusalAction::Kind;
  struct Step {
    std::uint64_t at_ms;
    bool ltr;
    K expect;
    std::uint32_t deferred;  // count afterwards
    std::uint64_t window_end_ms;
  };
  const Step steps[] = {
      {1000, false, K::SendRequestIdr, 0, 0},  // the first request opens the window
      {1300, false, K::Deferred, 1, 1500},     // 300 ms later: deferred
      {1499, false, K::Deferred, 2, 1500},
      {1500, false, K::SendRequestIdr, 2, 1500},   // 500 ms after: a new request
      {1600, true, K::SendFrameRefused, 2, 1500},  // LTR reporting: always the frame, no window
      {1601, true, K::SendFrameRefused, 2, 1500},
      {1700, false, K::Deferred, 1, 2000},  // counting starts afresh after a request
  };
  IdrRequestWindow::State w;
  for (const auto& s : steps) {
    EXPECT_EQ(decide_refusal(w, s.ltr, s.at_ms * kAdmissionMs).kind, s.expect) << s.at_ms;
    if (s.expect == K::Deferred) {
      EXPECT_EQ(w.deferred_count, s.deferred) << s.at_ms;
      EXPECT_EQ(w.window_end_ns, s.window_end_ms * kAdmissionMs) << s.at_ms;
      EXPECT_EQ(w.deferred_marker, 0);
    }
  }
  // A queued main key frame restarts the window and reports what it collapsed.
  EXPECT_EQ(restart_idr_window(w, 2100 * kAdmissionMs), 1u);
  EXPECT_EQ(decide_refusal(w, false, 2200 * kAdmissionMs).kind,
            K::Deferred);  // 100 ms after the key
  EXPECT_EQ(restart_idr_window(w, 2300 * kAdmissionMs), 1u);
  EXPECT_EQ(restart_idr_window(w, 2400 * kAdmissionMs), 0u);
}

}  // namespace
}  // namespace zv::host::service
