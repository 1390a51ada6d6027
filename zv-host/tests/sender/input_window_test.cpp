// Input-latency windows: percentiles of the bucketed counts, the window and phase summaries,
// the bulk-test verdict, and the window core ticked every 50 ms on explicit times.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "service/input_window.hpp"

namespace zv::host::service {
namespace {

using testing::LogCapture;
constexpr std::uint64_t kInputWindowMs = 1'000'000;

TEST(InputLatencyCounts, PercentilesUseTheBucketEdgesAndTheMaximum) {
  HostLatencyCounts h;
  EXPECT_FALSE(h.percentile(500));
  h.add_sample(300);  // bucket 2, [250, 375): its upper edge is lowered to the maximum
  EXPECT_EQ(h.percentile(500), 300u);
  EXPECT_EQ(h.percentile(950), 300u);
  HostLatencyCounts slow;
  slow.add_sample(20'000);  // the open-ended last bucket reports the maximum
  EXPECT_EQ(slow.percentile(950), 20'000u);
  // 19 fast samples and one slow: p50 is the fast bucket's upper edge, p95 the fast one too,
  // and the 20th of 20 the slow one.
  HostLatencyCounts mix;
  for (int i = 0; i < 19; ++i) mix.add_sample(100);
  mix.add_sample(5'000);
  EXPECT_EQ(mix.percentile(500), 125u);
  EXPECT_EQ(mix.percentile(950), 125u);
  EXPECT_EQ(mix.percentile(1000), 5'000u);
  RttCounts rtt;
  rtt.add_sample(70'000);
  EXPECT_EQ(rtt.buckets[255], 1u);
  EXPECT_EQ(rtt.percentile(500), 70'000u);
}

TEST(InputLatencySummary, EmptyWindowsAndTheEndToEndEstimate) {
  const auto empty = summarize_input_window({}, {}, 0, 4'000);
  EXPECT_EQ(empty.n + empty.host_p95_us + empty.host_max_us + empty.e2e_p95_us, 0u);
  EXPECT_EQ(empty.rtt_min_us, 4'000u);
  HostLatencyCounts h;
  h.add_sample(300);
  EXPECT_EQ(summarize_input_window(h, {}, 1, 4'000).e2e_p95_us, 2'300u);
  EXPECT_EQ(summarize_input_window(h, {}, 1, std::nullopt).e2e_p95_us, 300u);
  EXPECT_EQ(rtt_min_us_of(4'294'967'296'000ull), 0xFFFF'FFFFu);
  EXPECT_EQ(rtt_min_us_of(4'294'967'295'999ull), 4'294'967'295u);
  EXPECT_FALSE(rtt_min_us_of(std::nullopt));
}

TEST(InputLatencyVerdict, NeedsTwoHundredSamplesAndFailsFromFiveMilliseconds) {
  struct Case {
    std::uint64_t base_n, bulk_n;
    std::uint32_t base_host, bulk_host, base_rtt, bulk_rtt;
    std::string_view verdict;
  };
  for (const auto& c : {
           Case{199, 500, 1'000, 5'000, 10'000, 12'000, "NO_DATA"},
           Case{500, 199, 1'000, 5'000, 10'000, 12'000, "NO_DATA"},
           Case{200, 200, 1'000, 5'000, 10'000, 12'000, "FAIL"},  // 4 ms + 2 ms / 2 = 5.0
           Case{200, 200, 1'000, 5'000, 10'000, 11'998, "PASS"},  // 4.999 ms
           Case{200, 200, 5'000, 1'000, 10'000, 10'000, "PASS"},  // faster during bulk
       }) {
    const auto v = judge_input_verdict({c.base_n, 0, c.base_host, c.base_rtt, 0},
                                       {c.bulk_n, 0, c.bulk_host, c.bulk_rtt, 0}, 0xFFFF'FFFFu);
    EXPECT_EQ(v.verdict, c.verdict) << c.base_n << " " << c.bulk_rtt;
    EXPECT_EQ(v.p7_share_pct, "NO_DATA");
  }
  EXPECT_EQ(judge_input_verdict({}, {}, 125).p7_share_pct, "12.5");
}

// The window core fed every 50 ms with a fixed RTT and host samples in between.
struct WindowRig {
  metrics::HostLatencyHistogram shared;
  std::uint64_t now = 100'000 * kInputWindowMs;
  std::uint64_t ticks = 0;
  std::optional<InputWindows> windows;
  std::vector<InputWindowSummary> closed;

  explicit WindowRig(std::optional<BulkTestState> bulk = std::nullopt) {
    shared.record_us(9'999);  // before the session: never counted
    windows.emplace(shared, std::move(bulk), now, ticks);
  }
  // Input is injected only while the session is active (the viewer's is dropped before).
  void run(std::uint64_t ms, std::uint32_t host_us, bool active = true) {
    for (std::uint64_t t = 0; t < ms; t += 50) {
      if (host_us && active) shared.record_us(host_us);
      if (active) ++ticks;
      if (auto s = windows->tick(now, {active, 20'000, ticks, 6'000})) closed.push_back(*s);
      now += 50 * kInputWindowMs;
    }
  }
};

TEST(InputLatencyWindows, EveryTwoSecondsAWindowIsLoggedAndSummed) {
  LogCapture log("zv_host::service::input_window=info");
  WindowRig rig;
  rig.run(1'000, 0, false);  // inactive: nothing counts, no window
  EXPECT_TRUE(rig.closed.empty());
  // The session became active and its first input was injected before the task's next tick:
  // it counts (the sample from before the session does not).
  rig.shared.record_us(300);
  ++rig.ticks;
  rig.run(2'050, 300);
  ASSERT_EQ(rig.closed.size(), 1u);
  const auto& w = rig.closed[0];
  EXPECT_EQ(w.n, 42u);
  EXPECT_EQ(w.host_max_us, 300u);
  EXPECT_EQ(w.input_ticks, 42u);
  EXPECT_EQ(w.srtt_p95_us, 20'000u);
  EXPECT_EQ(w.e2e_p95_us, 3'300u);
  const auto lines = log.with("ввод: окно 2 с");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("n=42 input_ticks=42 host_p50_us=300 host_p95_us=300"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("phase="), std::string::npos);

  rig.run(1'000, 500);
  const auto acc = rig.windows->finish(rig.ticks);
  EXPECT_EQ(acc.session_host.count(), 42u + 20u);
  const auto total = InputWindows::session_summary(acc, rig.ticks, 6'000);
  EXPECT_EQ(total.host_max_us, 500u);
  report_input_window(total);
  EXPECT_EQ(log.count("ввод: итог сессии"), 1u);
}

TEST(InputLatencyWindows, BulkPhasesAreCountedApartAndJudgedAtEachChange) {
  LogCapture log("zv_host::service::input_window=info");
  BulkTestState bulk;
  bulk.start_after_ms = 20'000;
  WindowRig rig(bulk);
  // Base: the first 10 s settle; the windows after that count.
  for (int i = 0; i < 10; ++i) {
    bulk.elapsed_ms->store(i * 2'000);
    rig.run(2'000, 400);
  }
  bulk.phase->store(kPhaseBulk);
  for (int i = 0; i < 5; ++i) rig.run(2'000, 7'000);
  const auto& acc = rig.windows->accumulators();
  EXPECT_GT(acc.phase_host[kPhaseBase].count(), 100u);
  EXPECT_LT(acc.phase_host[kPhaseBase].count(), 240u);
  EXPECT_EQ(acc.phase_host[kPhaseBulk].count(), 200u);
  // The verdict came once, when the phase left base; the bulk windows carry their phase.
  EXPECT_EQ(log.count("A10:"), 1u);
  EXPECT_EQ(log.count("phase=\"bulk\""), 5u) << log.all();
  const auto verdict = log.with("A10:");
  EXPECT_NE(verdict[0].find("verdict=\"NO_DATA\""), std::string::npos) << verdict[0];
}

}  // namespace
}  // namespace zv::host::service
