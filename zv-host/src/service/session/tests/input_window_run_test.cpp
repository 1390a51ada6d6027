// The input windows' part of a session's end: the values the host latency buckets stand for
// in the input end-to-end stage, the replay of a histogram, and the end with and without the
// task's accumulators.

#include "service/session/input_window_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv/app/log.hpp"

namespace zv::host::service {
namespace {

TEST(InputWindowEnd, EachBucketStandsForItsCentrePlusHalfTheSmallestRtt) {
  struct Case {
    std::size_t bucket;
    std::optional<std::uint32_t> rtt_min_us;
    std::uint64_t ns;
  };
  const Case cases[] = {
      {0, std::nullopt, 62'000},
      {1, std::nullopt, 187'000},
      {62, std::nullopt, 7'812'000},
      // The open-ended last bucket stands for its lower edge.
      {63, std::nullopt, 7'875'000},
      {63, 1'000, 7'875'000 + 500'000},
      {0, 0, 62'000},
      // The largest minimum does not wrap.
      {5, 0xFFFF'FFFFu, 5 * 125'000 + 62'000 + std::uint64_t{0xFFFF'FFFFu} * 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(input_bucket_stage_ns(c.bucket, c.rtt_min_us), c.ns)
        << c.bucket << " " << c.rtt_min_us.value_or(0);
}

TEST(InputWindowEnd, TheReplayRecordsEachBucketsValueAsOftenAsItsCount) {
  HostLatencyCounts host;
  host.buckets[2] = 1;
  host.buckets[63] = 3;
  std::vector<std::uint64_t> without, with;
  replay_input_histogram(host, std::nullopt, [&](std::uint64_t ns) { without.push_back(ns); });
  replay_input_histogram(host, 200, [&](std::uint64_t ns) { with.push_back(ns); });
  EXPECT_EQ(without, (std::vector<std::uint64_t>{312'000, 7'875'000, 7'875'000, 7'875'000}));
  EXPECT_EQ(with, (std::vector<std::uint64_t>{412'000, 7'975'000, 7'975'000, 7'975'000}));
}

// The records of the test thread.
struct InputEndLines {
  std::vector<std::string> all;
  std::shared_ptr<app::log::Dispatcher> dispatcher = app::log::make_dispatcher(
      *app::log::Filter::parse("trace"), [this](std::string_view l) { all.emplace_back(l); });
  app::log::ScopedDispatch here{dispatcher};
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : all) n += l.find(text) != std::string::npos;
    return n;
  }
};

// The input end-to-end stage's row of the hub's table.
std::string input_stage_row(app::MetricsHub& hub) {
  const auto table = app::metrics_summary_table(hub);
  const auto at = table.find("input_e2e_ms");
  if (at == std::string::npos) return {};
  return table.substr(at, table.find('\n', at) - at);
}

TEST(InputWindowEnd, ATaskThatLeftNothingLogsNoSummaryAndReplaysNothing) {
  InputEndLines log;
  InputWindowRun run;
  run.metrics = app::metrics_new(app::MetricsSettings{});
  end_input_windows(std::nullopt, run);
  EXPECT_EQ(log.count("ввод: итог сессии"), 0u);
  const auto row = input_stage_row(*run.metrics);
  ASSERT_FALSE(row.empty());
  EXPECT_TRUE(row.ends_with(" 0")) << row;
}

TEST(InputWindowEnd, TheTasksAccumulatorsAreSummarisedAndReplayedIntoTheInputStage) {
  InputEndLines log;
  InputWindowRun run;
  run.metrics = app::metrics_new(app::MetricsSettings{});
  InputWindowAccumulators acc;
  acc.session_host.buckets[63] = 3;
  acc.session_host.buckets[0] = 1;
  // Only the session's totals are replayed, not the last window's.
  acc.window_host.buckets[10] = 5;
  end_input_windows(acc, run);
  EXPECT_EQ(log.count("ввод: итог сессии"), 1u);
  // No probe minimum in the hub: the bucket centres alone, the largest 7.875 ms.
  const auto row = input_stage_row(*run.metrics);
  EXPECT_TRUE(row.ends_with(" 4")) << row;
  EXPECT_NE(row.find("7.8"), std::string::npos) << row;
}

}  // namespace
}  // namespace zv::host::service
