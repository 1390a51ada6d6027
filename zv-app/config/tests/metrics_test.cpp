/*
 * Feeds frame records, stage durations and clock probes to the metrics code and compares what
 * comes out, such as drained counts, CSV text, the printed table and a log line, with literal
 * values. Pushed records wait in a ring until metrics_push_frame or an export drains them into the
 * stage statistics. Most probe tests drive a ClockProbeFilter directly with made-up timestamps;
 * the rate limit test goes through a hub with a hand-moved clock. Changing column order, padding
 * or rounding breaks the text comparisons.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/testing/shared.hpp"

namespace zv::app {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;

// Binary mode keeps the exact bytes for the golden comparisons. A file that cannot be opened gives
// an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The summary line of one stage from a fresh export.
std::string stage_line(MetricsHub& hub, const std::filesystem::path& dir, std::string_view stage) {
  auto r = metrics_export_csv(hub, dir, "probe", {});
  EXPECT_TRUE(r.has_value());
  std::istringstream in(slurp(r->summary_path));
  for (std::string l; std::getline(in, l);) {
    // The comma ends the name, so a stage cannot match a longer name with the same beginning.
    if (l.starts_with(std::string(stage) + ",")) return l;
  }
  return {};
}

TEST(MetricsRing, RefusesThePushAtCapacity) {
  auto hub = metrics_new({.ring_capacity = 10});
  EXPECT_EQ(hub->capacity(), 64u);  // never smaller than 64
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(metrics_push_event(*hub, FrameTimings{.frame_id = std::uint32_t(i)}));
  EXPECT_FALSE(metrics_push_event(*hub, FrameTimings{}));
  EXPECT_EQ(metrics_push_frame(*hub, 10), 10u);
  EXPECT_TRUE(metrics_push_event(*hub, FrameTimings{}));
  // 64 stored, 10 drained and 1 added leave 55, so the refused record was not kept.
  EXPECT_EQ(metrics_push_frame(*hub, ~0ULL), 55u);
  EXPECT_EQ(metrics_push_frame(*hub, ~0ULL), 0u);
}

TEST(MetricsRing, KeepsRecordsOnlyWithACsvFolder) {
  auto without = metrics_new({.ring_capacity = 64});
  auto with = metrics_new({.ring_capacity = 64, .csv_path = "/tmp/x"});
  auto summary_only = metrics_new({.ring_capacity = 64, .csv_path = "/tmp/x", .frames_csv = false});
  for (auto* hub : {without.get(), with.get(), summary_only.get()}) {
    for (std::uint32_t i = 0; i < 3; ++i) metrics_push_event(*hub, FrameTimings{.frame_id = i});
    metrics_push_frame(*hub, ~0ULL);
  }
  EXPECT_TRUE(without->frame_log().empty());
  EXPECT_EQ(with->frame_log().size(), 3u);
  EXPECT_EQ(with->frame_log()[2].frame_id, 2u);
  EXPECT_TRUE(summary_only->frame_log().empty());
}

TEST(MetricsStages, RoundingFloorsAndClamps) {
  zv::testing::TempDir dir;
  // Expected cells are median, p95, p99, max and count. Durations round to the nearest
  // microsecond: 1499 ns gives 1 and 1500 ns gives 2, printed as 0.001 and 0.002. The one-hour cap
  // is 3600000000 µs, but its bucket ends at 3600809983 µs, and that end is printed.
  struct Case {
    std::uint8_t stage;
    std::uint64_t ns;
    const char* line;
  } cases[] = {
      {8, 0, "input_e2e_ms,0.001,0.001,0.001,0.001,1"},  // raised to 1 µs
      {11, 0, "files_scavenger_queue_ms,0,0,0,0,1"},     // may record 0
      {8, 1499, "input_e2e_ms,0.001,0.001,0.001,0.001,1"},
      {8, 1500, "input_e2e_ms,0.002,0.002,0.002,0.002,1"},
      {9, 1023 * 1000, "host_cursor_age_us,1.023,1.023,1.023,1.023,1"},
      {8, 5 * 3600 * kSec,
       "input_e2e_ms,3600809.983,3600809.983,3600809.983,3600809.983,1"},  // 1 h, as its bucket
                                                                           // shows it
  };
  for (const auto& c : cases) {
    // A new hub for each case keeps the count at 1 and every percentile equal to the single value.
    auto hub = metrics_new({});
    metrics_record_stage(*hub, c.stage, c.ns);
    metrics_record_stage(*hub, 12, 5);  // no such stage: ignored
    const std::string name(metrics_stage_name(MetricsStage(c.stage)));
    EXPECT_EQ(stage_line(*hub, dir.path(), name), c.line) << c.ns;
  }
}

TEST(MetricsStages, DrainRecordsFramePairs) {
  zv::testing::TempDir dir;
  auto hub = metrics_new({});
  FrameTimings f;
  f.t_capture = 0;  // no start: stage 0 gets nothing
  f.t_ingest = 100;
  f.t_enc_submit = 5000;
  f.t_enc_slice_done_last = 5000;  // equal: 0 ns, raised to 1 µs
  f.t_pacer_exit_last = 10 * kMs;
  f.t_frame_complete = 12 * kMs;  // net 2 ms
  metrics_push_event(*hub, f);
  metrics_push_frame(*hub, 256);
  // A stage without samples leaves its four values blank instead of printing zeros. Each
  // stage_line call exports again, and the statistics survive the earlier exports.
  EXPECT_EQ(stage_line(*hub, dir.path(), "capture_to_encode_ms"), "capture_to_encode_ms,,,,,0");
  EXPECT_EQ(stage_line(*hub, dir.path(), "encode_ms"), "encode_ms,0.001,0.001,0.001,0.001,1");
  EXPECT_EQ(stage_line(*hub, dir.path(), "net_ms"), "net_ms,2,2,2,2,1");
}

// An invalid probe and an accepted one both make feed return nothing; details come back for a
// probe above the limit. Checking have_min and samples is what tells the first two apart.
TEST(ClockProbe, ValidityAndLimits) {
  ClockProbeFilter f;
  // rtt = (t4 - t1) - (t3 - t2)
  EXPECT_FALSE(f.feed(0, 0, 0, 10 * kSec + 1).has_value());  // 10 s + 1 ns: invalid, no effect
  EXPECT_FALSE(f.have_min);
  EXPECT_FALSE(f.feed(100, 0, 0, 50).has_value());  // negative
  EXPECT_FALSE(f.have_min);
  EXPECT_FALSE(
      f.feed(0, 0, 0, 10 * kSec).has_value());  // exactly 10 s, and the first probe: accepted
  EXPECT_EQ(f.samples.size(), 1u);

  ClockProbeFilter g;
  // With t2 and t3 both zero, the round trip is simply t4 - t1.
  const std::uint64_t base = 1000 * kSec;
  g.feed(base, 0, 0, base + 20 * kMs);  // reference 20 ms -> limit 45 ms
  EXPECT_FALSE(g.feed(base + kSec, 0, 0, base + kSec + 45 * kMs).has_value());
  auto d = g.feed(base + 2 * kSec, 0, 0, base + 2 * kSec + 45 * kMs + 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reference, 20 * kMs);
  EXPECT_EQ(d->limit, 45 * kMs);
  EXPECT_EQ(g.samples.size(), 2u);

  ClockProbeFilter h;
  // Here the limit is twice the reference, whereas 20 ms gave 45 ms, so both cases are needed to
  // cover the limit rule.
  h.feed(base, 0, 0, base + 40 * kMs);  // reference 40 ms -> limit 80 ms
  d = h.feed(base + kSec, 0, 0, base + kSec + 81 * kMs);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->limit, 80 * kMs);
}

TEST(ClockProbe, WindowsRotateAndReset) {
  ClockProbeFilter f;
  const std::uint64_t base = 1000 * kSec;
  f.feed(base, 0, 0, base + 10 * kMs);
  // After 60 s the old minimum becomes the previous one and is the reference.
  auto d = f.feed(base + 61 * kSec, 0, 0, base + 61 * kSec + 40 * kMs);
  ASSERT_TRUE(d.has_value());
  // The 40 ms probe is judged against the old window's 10 ms. Without that carried-over value, a
  // slow probe arriving just after a rotation could become its own reference.
  EXPECT_EQ(d->reference, 10 * kMs);
  EXPECT_TRUE(f.have_prev);
  // After 120 s without a new window everything starts over: accepted whatever it is.
  EXPECT_FALSE(f.feed(base + 200 * kSec, 0, 0, base + 200 * kSec + 5 * kSec).has_value());
  // The reset clears the previous window too, so the 5 s round trip had nothing to be compared
  // with.
  EXPECT_FALSE(f.have_prev);
  // Samples older than 30 s are trimmed when a probe is accepted.
  EXPECT_EQ(f.samples.size(), 1u);
}

TEST(ClockProbe, DiscardLogIsRateLimited) {
  std::vector<std::string> lines;
  auto d = log::make_dispatcher(*log::Filter::parse("zv_app::metrics=info"),
                                [&](std::string_view l) { lines.emplace_back(l); });
  log::ScopedDispatch scope(d);
  // The hub's clock lambda reads this variable by reference. It drives the log's rate limit, while
  // the probe timestamps drive the filter, so the test moves both.
  auto now = std::chrono::steady_clock::time_point{};
  auto hub = metrics_new({}, [&] { return now; });
  const std::uint64_t base = 1000 * kSec;
  filter_clock_probe(*hub, base, 0, 0, base + 20 * kMs);
  auto discard_at = [&](std::uint64_t s) {
    filter_clock_probe(*hub, base + s * kSec, 0, 0, base + s * kSec + 500 * kMs);
  };
  // The first discard logs at once. The second, 5 s later, is held back and counted; the third, 11
  // s after the first, logs again with suppressed=1.
  discard_at(1);
  now += std::chrono::seconds(5);
  discard_at(6);
  now += std::chrono::seconds(6);
  discard_at(12);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find(" INFO zv_app::metrics: часы: проба отброшена — RTT выше опорного минимума "
                    "rtt_us=500000 min_rtt_us=20000 limit_us=45000 suppressed=0\n"),
      std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("suppressed=1\n")) << lines[1];
  EXPECT_EQ(metrics_min_window(*hub), 20 * kMs);
}

TEST(MetricsSummary, EmptyTable) {
  auto hub = metrics_new({});
  const std::string empty_cells =
      " |          — |          — |          — |          — |        0\n";
  std::string expected =
      "стадия               | медиана,мс |     p95,мс |     p99,мс |     max,мс |        n\n";
  for (const char* name :
       {"capture_to_encode_ms", "encode_ms", "pacer_drain_ms", "net_ms", "reassembly_wait_ms",
        "decode_ms", "queue_ms", "present_to_vblank_ms", "input_e2e_ms", "host_cursor_age_us",
        "ttff_ms", "files_scavenger_queue_ms"}) {
    std::string row = name;
    // Bytes equal columns here because the names are ASCII. files_scavenger_queue_ms has 24
    // characters, so a plain resize to 20 would cut it.
    row.resize(std::max<std::size_t>(row.size(), 20), ' ');  // longer names are not cut
    expected += row + empty_cells;
  }
  EXPECT_EQ(metrics_summary_table(*hub), expected);
  EXPECT_FALSE(metrics_min_window(*hub).has_value());
}

TEST(MetricsSummary, FilledRow) {
  auto hub = metrics_new({});
  // The factor 1000 turns microseconds into nanoseconds. The median of the four is the second,
  // 2.000 ms; p95 and p99 fall on the fourth, 4000 µs, printed as its bucket's upper end, 4001.
  for (std::uint64_t us : {1000, 2000, 3000, 4000}) metrics_record_stage(*hub, 1, us * 1000);
  const std::string table = metrics_summary_table(*hub);
  EXPECT_NE(table.find("\nencode_ms            |      2.000 |      4.001 |      4.001 |      4.001 "
                       "|        4\n"),
            std::string::npos)
      << table;
}

// Times shift by 1 ms per id while the durations stay fixed: 1000 ns from capture to ingest, 2000
// ns encoding, 500 ns in the pacer. Id 2 differs in its optional parts, so the golden rows cover
// both forms.
FrameTimings golden_frame(std::uint32_t id) {
  FrameTimings f;
  f.frame_id = id;
  f.display_id = 1;
  f.flags = id == 2 ? 0x21 : 0;
  f.slice_count = 4;
  f.bytes_total = 12345 + id;
  // 255 means no mark and is written as an empty cell.
  f.ltr_mark = id == 1 ? 255 : 1;
  f.ltr_use = 3;
  // The product is computed in 32 bits before it is widened, so ids must stay at 4294 or below.
  const std::uint64_t t = 1'000'000 * id;
  f.t_capture = t + 1000;
  f.t_ingest = t + 2000;
  f.t_csc_done = t + 2500;
  f.t_enc_submit = t + 3000;
  f.t_enc_slice_done_last = t + 5000;
  f.t_packetize_last = t + 5500;
  // Zero stands for a missing timestamp: its column and pacer_ns stay blank, and pacer_drain_ms
  // counts one frame instead of two.
  f.t_pacer_exit_last = id == 2 ? 0 : t + 6000;
  return f;
}

TEST(MetricsExport, GoldenFiles) {
  zv::testing::TempDir dir;
  auto hub = metrics_new({.csv_path = dir.path()});
  // No explicit drain follows, so the export has to empty the ring itself for these rows to
  // appear.
  for (std::uint32_t id = 1; id <= 2; ++id) metrics_push_event(*hub, golden_frame(id));
  metrics_record_stage(*hub, 8, 1'023'000);
  // Extra rows carry microseconds and print as milliseconds after the stages: 1500 becomes 1.500.
  // They keep three decimals even for zero.
  const SummaryRow rows[] = {{"idr_forced_total{reason=initial}", {0, 0, 0, 0, 2}},
                             {"ltr_ack_latency_ms", {1500, 2000, 2500, 3000, 9}}};
  // The test does not create the out folder, so the export has to.
  auto r = metrics_export_csv(*hub, dir.path() / "out", "zv-host", rows);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->frames_path, dir.path() / "out" / "zv-host.csv");
  EXPECT_EQ(r->summary_path, dir.path() / "out" / "zv-host.summary.csv");
  EXPECT_TRUE(r->frames_written);
  EXPECT_EQ(
      slurp(r->frames_path),
      "frame_id,display_id,flags,slice_count,bytes_total,sent,t_capture,t_ingest,t_csc_done,t_enc_"
      "submit,"
      "t_enc_slice_done_last,t_packetize_last,t_pacer_exit_last,t_first_arrival,t_frame_complete,"
      "t_dec_submit,t_dec_done,t_present_queued,t_vblank,capture_to_encode_ns,encode_ns,pacer_ns,"
      "net_ns,"
      "reassembly_wait_ns,decode_ns,queue_ns,present_to_vblank_ns,ltr_mark,ltr_use\n"
      "1,1,0,4,12346,1,1001000,1002000,1002500,1003000,1005000,1005500,1006000,,,,,,,1000,2000,500,"
      ",,,,,,3\n"
      "2,1,33,4,12347,0,2001000,2002000,2002500,2003000,2005000,2005500,,,,,,,,1000,2000,,,,,,,1,"
      "3\n");
  EXPECT_EQ(slurp(r->summary_path),
            "stage,median_ms,p95_ms,p99_ms,max_ms,count\n"
            "capture_to_encode_ms,0.001,0.001,0.001,0.001,2\n"
            "encode_ms,0.002,0.002,0.002,0.002,2\n"
            "pacer_drain_ms,0.001,0.001,0.001,0.001,1\n"
            "net_ms,,,,,0\n"
            "reassembly_wait_ms,,,,,0\n"
            "decode_ms,,,,,0\n"
            "queue_ms,,,,,0\n"
            "present_to_vblank_ms,,,,,0\n"
            "input_e2e_ms,1.023,1.023,1.023,1.023,1\n"
            "host_cursor_age_us,,,,,0\n"
            "ttff_ms,,,,,0\n"
            "files_scavenger_queue_ms,,,,,0\n"
            "idr_forced_total{reason=initial},0.000,0.000,0.000,0.000,2\n"
            "ltr_ack_latency_ms,1.500,2.000,2.500,3.000,9\n");
}

TEST(MetricsExport, LaterExportWritesOnlyNewRecords) {
  zv::testing::TempDir dir;
  auto hub = metrics_new({.csv_path = dir.path()});
  metrics_push_event(*hub, golden_frame(1));
  ASSERT_TRUE(metrics_export_csv(*hub, dir.path(), "s1", {}).has_value());
  EXPECT_TRUE(hub->frame_log().empty());  // released once on disk
  metrics_push_event(*hub, golden_frame(7));
  auto r = metrics_export_csv(*hub, dir.path(), "s2", {});
  ASSERT_TRUE(r.has_value());
  const std::string text = slurp(r->frames_path);
  // The leading line feed ties the match to frame_id, the first column.
  EXPECT_EQ(text.find("\n1,"), std::string::npos);
  EXPECT_NE(text.find("\n7,"), std::string::npos);
}

TEST(MetricsExport, SummaryOnlyLeavesAnOlderFramesFile) {
  zv::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // export runs.
  std::ofstream(dir.path() / "zv-host.csv") << "old";
  auto hub = metrics_new({.csv_path = dir.path(), .frames_csv = false});
  metrics_push_event(*hub, golden_frame(1));
  auto r = metrics_export_csv(*hub, dir.path(), "zv-host", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->frames_written);
  EXPECT_EQ(slurp(dir.path() / "zv-host.csv"), "old");
  EXPECT_TRUE(std::filesystem::exists(r->summary_path));
}

TEST(MetricsExport, FolderThatIsAFileIsAnIoError) {
  zv::testing::TempDir dir;
  std::ofstream(dir.path() / "f") << "x";
  auto hub = metrics_new({});
  // Since f is a regular file, making a folder below it fails with ENOTDIR, which is error 20 on
  // Linux.
  auto r = metrics_export_csv(*hub, dir.path() / "f" / "sub", "zv-host", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "экспорт метрик: ошибка ввода-вывода: Not a directory (os error 20)");
}

}  // namespace
}  // namespace zv::app
