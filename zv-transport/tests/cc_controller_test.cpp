// Rate controller interface: the fixed controller, rate conversion and byte budgets.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zv/transport/cc/gcc_estimator.hpp"
#include "zv/transport/cc/rate_controller.hpp"

using namespace zv::transport::cc;
using namespace std::chrono_literals;

// Checks the rate controllers through their public interface: converting rates and byte budgets,
// the counters and feedback of the fixed controller, the factory that picks a controller by mode,
// and the conversion of a decoded feedback message into the report a controller takes. The tests
// share no state. Their inputs lean towards the limits of the integer types, where a result has to
// stop at the maximum or at zero and must not wrap.
TEST(RateConversion, Table) {
  // Values that are not finite give 0, even positive infinity, while a finite value that is too
  // large gives the maximum. Fractions are cut off, so 4294967294.5 stays one below the maximum.
  struct Case {
    double in;
    std::uint32_t out;
  } cases[] = {
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {0, 0},
      {-5, 0},
      {123.9, 123},
      {5e9, 4294967295u},
      {4294967295.0, 4294967295u},
      {4294967294.5, 4294967294u},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_to_u32(c.in), c.out) << c.in;
}

TEST(BudgetBytes, Table) {
  EXPECT_EQ(bytes_for(8'000'000, 0ns), 0u);
  // 8'000'000 bit/s for 1 ms is 8000 bits, or 1000 bytes.
  EXPECT_EQ(bytes_for(8'000'000, 1ms), 1000u);
  EXPECT_EQ(bytes_for(1'000'000, 1ns), 0u);  // floor
  // A large rate over hours: the product needs more than 64 bits.
  EXPECT_EQ(bytes_for(4'294'967'295u, std::chrono::hours(10)), 4'294'967'295ull * 36'000ull / 8ull);
  // A negative interval gives no budget.
  EXPECT_EQ(bytes_for(1000, -5ms), 0u);
}

TEST(FixedController, CountersSaturateAndFeedbackOnlySetsRttJitter) {
  FixedRateController fc(20'000'000);
  fc.on_packet_sent(1, 1000, 5);
  // 1000 bytes are already counted, so adding this size would wrap without saturation.
  fc.on_packet_sent(2, std::numeric_limits<std::uint64_t>::max(), 6);
  EXPECT_EQ(fc.packets_sent(), 2u);
  EXPECT_EQ(fc.bytes_sent(), std::numeric_limits<std::uint64_t>::max());
  fc.on_packet_sent(3, 10, 7);
  EXPECT_EQ(fc.bytes_sent(), std::numeric_limits<std::uint64_t>::max());

  // Loss, CE marks and a path reset are all set, yet only the round trip and jitter are taken over
  // and the target rate stays as it was.
  FeedbackReport r;
  r.rtt = 40ms;
  r.jitter = 3ms;
  r.received = {{1, 100}, {2, 200}};
  r.lost = {3};
  r.ce = 5;
  r.path_reset = true;
  fc.on_feedback(r);
  EXPECT_EQ(fc.last_rtt(), 40ms);
  EXPECT_EQ(fc.last_jitter(), 3ms);
  EXPECT_EQ(fc.target_rate_bps(), 20'000'000u);
  EXPECT_EQ(fc.spare_rate_bps(), 0u);
  // 20'000'000 / 8 / 1000 = 2500 bytes per millisecond.
  EXPECT_EQ(fc.budget_bytes(1ms), 2500u);
  EXPECT_FALSE(fc.snapshot().has_value());
  EXPECT_FALSE(fc.feedback_lost());
  EXPECT_EQ(fc.delay_threshold(), 10ms);
  fc.on_feedback_gap(10'000'000'000);
  EXPECT_FALSE(fc.feedback_lost_since());
}

TEST(FixedController, HugeCounterStopsAtMax) {
  FixedRateController fc(1);
  // Half the maximum is rounded down, so two packets reach one below it and the third has to
  // saturate.
  for (int i = 0; i < 3; ++i)
    fc.on_packet_sent(0, std::numeric_limits<std::uint64_t>::max() / 2, 0);
  EXPECT_EQ(fc.bytes_sent(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ControllerFactory, ModesAndSettings) {
  auto [fixed, frate] = new_cc_estimator(2, 7'000'000);
  // The fixed controller comes with a rate of 0, while the GCC modes return the configured rate.
  EXPECT_EQ(frate, 0u);
  EXPECT_NE(dynamic_cast<FixedRateController*>(fixed.get()), nullptr);
  EXPECT_EQ(fixed->target_rate_bps(), 7'000'000u);

  for (std::uint8_t mode : {0, 1}) {
    auto [est, rate] = new_cc_estimator(mode, 7'000'000);
    EXPECT_EQ(rate, 7'000'000u);
    auto* g = dynamic_cast<GccEstimator*>(est.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->state().noise_probe, mode == 1);
    EXPECT_EQ(g->state().params.max_bps, 7'000'000u);
    EXPECT_EQ(g->state().params.min_bps, 300'000u);
  }
  // The last setting makes a difference for "gcc-min", which gives mode 1 with it and 0 without.
  EXPECT_EQ(cc_mode_for({"fixed", 1'000'000, true}), 2);
  EXPECT_EQ(cc_mode_for({"gcc-min", 1'000'000, true}), 1);
  EXPECT_EQ(cc_mode_for({"gcc-min", 1'000'000, false}), 0);
}

#include "zv/transport/cc/feedback_wire.hpp"

TEST(FeedbackWire, DecodedMessageBecomesTheControllersReport) {
  zv::proto::CcFeedbackReport w;
  w.rtt = std::chrono::microseconds(40'000);
  w.jitter = std::chrono::microseconds(2'000);
  w.received = {{5, 1'000}, {7, 2'000}};
  w.lost = {6};
  w.flag4 = true;
  w.ect0 = 1;
  w.ect1 = 2;
  w.ce = 3;
  const auto r = to_feedback_report(w);
  ASSERT_EQ(r.received.size(), 2u);
  EXPECT_EQ(r.received[1].seq, 7u);
  EXPECT_EQ(r.received[1].arrival, 2'000u);
  EXPECT_EQ(r.lost, std::vector<std::uint32_t>{6});
  EXPECT_EQ(r.rtt, 40ms);
  EXPECT_EQ(r.jitter, 2ms);
  // The path reset comes from flag4 of the decoded message.
  EXPECT_TRUE(r.path_reset);
  EXPECT_EQ(r.ect0 + r.ect1 + r.ce, 6u);
}
