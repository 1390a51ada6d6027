// The pacing loop's two-second window on explicit times: its arithmetic, the timer, and the
// records in their order with their fields, checked from a captured log.
#include "service/video/window.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LogCapture;
using testing::LoopRig;
using testing::make_frame;

using AgeP = std::pair<std::uint64_t, std::uint64_t>;

TEST(WindowArithmetic, PercentilesTargetsAndRatios) {
  std::vector<std::uint32_t> one{70};
  EXPECT_EQ(iteration_p99_max(one), std::make_pair(70u, 70u));
  std::vector<std::uint32_t> none;
  EXPECT_EQ(iteration_p99_max(none), std::make_pair(0u, 0u));
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 200; i > 0; --i) many.push_back(i);
  EXPECT_EQ(iteration_p99_max(many), std::make_pair(198u, 200u));

  // Ten samples in the first bucket with a largest age of 20 µs read 20, not 50.
  std::vector<std::uint32_t> buckets(2000, 0);
  buckets[0] = 10;
  EXPECT_EQ(cursor_age_p50_p95(buckets, 10, 20), AgeP(20, 20));
  buckets[0] = 5;
  buckets[3] = 5;
  EXPECT_EQ(cursor_age_p50_p95(buckets, 10, 900), AgeP(50, 200));
  EXPECT_EQ(cursor_age_p50_p95(buckets, 0, 900), AgeP(0, 0));

  TargetAccounting t;
  EXPECT_EQ(t.average_bps(), 0u);
  t.step(0, 8'000'000, false);
  t.step(1'000'000'000, 4'000'000, true);
  t.step(2'000'000'000, 4'000'000, false);
  EXPECT_EQ(t.average_bps(), 6'000'000u);
  EXPECT_EQ(t.silent_ns, 1'000'000'000u);
  t.restart();
  EXPECT_EQ(t.average_bps(), 4'000'000u);  // no time yet: the last target

  EXPECT_EQ(ratio_text(1, 0), "0.00");
  EXPECT_EQ(ratio_text(2, 3), "0.67");
  // A counter that went backwards (a new path or connection) is no activity, not 2^64.
  EXPECT_EQ(delta_since(5, 9), 0u);
  EXPECT_EQ(delta_since(9, 5), 4u);
}

// The position of each field in the line, which must grow.
void expect_field_order(const std::string& line, const std::vector<std::string>& fields) {
  std::size_t at = 0;
  for (const auto& f : fields) {
    const auto p = line.find(" " + f + "=", at);
    ASSERT_NE(p, std::string::npos) << f << " missing or out of order in " << line;
    at = p + 1;
  }
}

std::vector<std::string> window_messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines)
    for (const char* m : {"энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                          "поток пейсинга: окно 2 с", "FEC: окно 2 с"})
      if (l.find(m) != std::string::npos) out.emplace_back(m);
  return out;
}

TEST(TwoSecondWindow, ClosesAtTwoSecondsWithItsRecordsInOrder) {
  LogCapture log("zv_host::service::video=info");
  LoopRig rig(10'000'000);
  rig.setup.encoder_fps = 60;
  rig.setup.agent_progress = [] { return AgentProgress{.frames = 120, .keepalives = 4}; };
  rig.start();
  {
    transport::cc::EstimatorSnapshot snap;
    snap.estimate_bps = 9'000'000;
    snap.rtt = std::chrono::milliseconds(12);
    snap.feedback = 3;
    auto& s = rig.setup.cc->state();
    std::lock_guard lock(s.snapshot_mu);
    s.snapshot = snap;
  }
  const std::uint64_t began = rig.t;
  for (std::uint32_t f = 0; f < 4; ++f) rig.feed(make_frame(f, {3000, 3000}, f == 0));
  while (rig.t < began + 1999 * kMs) {
    rig.t += kMs;
    rig.tick();
  }
  EXPECT_TRUE(window_messages(log).empty()) << log.all();
  rig.t = began + 2000 * kMs;
  rig.tick();
  ASSERT_EQ(window_messages(log),
            (std::vector<std::string>{"энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                                      "поток пейсинга: окно 2 с", "FEC: окно 2 с"}))
      << log.all();

  const auto encoder = log.with("энкодер: цель и выход").at(0);
  expect_field_order(encoder, {"estimate_bps", "encoder_target_bps", "encoder_target_end_bps",
                               "encoder_out_bps", "encoder_out_bytes", "out_vs_target", "silent_ms",
                               "frames_new", "frames_keepalive", "bits_per_frame",
                               "frame_budget_bits", "encoder_fps", "bits_vs_budget", "window_ms"});
  EXPECT_NE(encoder.find("encoder_out_bytes=24000 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("frames_new=120 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("bits_per_frame=1600 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("encoder_target_bps=9000000 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("frame_budget_bits=150000 "), std::string::npos) << encoder;

  const auto cc = log.with("CC: окно 2 с").at(0);
  expect_field_order(cc, {"estimate_bps", "recv_rate_bps", "rtt_us", "usage", "action", "loss",
                          "feedback", "jitter_stall_age_ms", "drain_verified"});
  EXPECT_NE(cc.find("rtt_us=12000 "), std::string::npos) << cc;
  EXPECT_NE(cc.find("jitter_stall_age_ms=-1 "), std::string::npos) << cc;

  const auto pacing = log.with("поток пейсинга: окно 2 с").at(0);
  expect_field_order(
      pacing, {"phase", "estimate_bps", "queue_cap_ms", "frames_sent", "agent_frames", "iterations",
               "iter_p99_us", "video_datagrams", "quic_stats", "retx_sent", "current_mtu",
               "link_payload_max", "cursor_sent", "cursor_age_max_us"});
  EXPECT_NE(pacing.find("phase=\"-\""), std::string::npos) << pacing;
  EXPECT_NE(pacing.find("frames_sent=4 "), std::string::npos) << pacing;

  const auto fec = log.with("FEC: окно 2 с").at(0);
  expect_field_order(fec, {"fec_on", "fec_p", "fec_r_last", "blocks", "parity", "parity_bytes",
                           "overhead_on_protected", "skipped", "encode_us_max", "window_ms"});

  // The next window is counted from this one: nothing new before 2 s have passed again, and
  // its deltas start from the baselines just taken.
  log.clear();
  rig.t += 1999 * kMs;
  rig.tick();
  EXPECT_TRUE(window_messages(log).empty());
  rig.t += kMs;
  rig.tick();
  const auto second = log.with("энкодер: цель и выход").at(0);
  EXPECT_NE(second.find("encoder_out_bytes=0 "), std::string::npos) << second;
  EXPECT_NE(second.find("frames_new=0 "), std::string::npos) << second;
  EXPECT_NE(second.find("bits_vs_budget=\"0.00\""), std::string::npos) << second;
}

}  // namespace
}  // namespace zv::host::service
