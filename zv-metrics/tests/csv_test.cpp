/*
 * Pins the exact text of the CSV output and of the errors its writers return. Number and cell
 * formatting are checked through tables, and frame rows by column index, so moving a column breaks
 * those checks. The file tests work in temporary folders and compare whole contents or the error's
 * kind, code and wording.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zv/metrics/csv.hpp"
#include "zv/testing/shared.hpp"

namespace zv::metrics {
namespace {

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps line endings as written, so the comparison covers the exact bytes.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CsvNumbers, ShortestAndFixedForms) {
  // Inputs are microseconds and outputs milliseconds: 1500 becomes "1.5" in the shortest form,
  // which drops trailing zeros and a bare point, and "1.500" in the fixed one.
  struct Case {
    std::uint64_t micros;
    const char* shortest;
    const char* fixed3;
  } cases[] = {
      {1023, "1.023", "1.023"}, {2000, "2", "2.000"},
      {500, "0.5", "0.500"},    {1, "0.001", "0.001"},
      {0, "0", "0.000"},        {3'600'000'000ULL, "3600000", "3600000.000"},
      {1500, "1.5", "1.500"},   {123456789, "123456.789", "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ms_shortest(c.micros), c.shortest) << c.micros;
    EXPECT_EQ(format_ms_fixed3(c.micros), c.fixed3) << c.micros;
  }
}

TEST(CsvCells, QuotedOnlyWhenNeeded) {
  struct Case {
    const char* cell;
    const char* written;
  } cases[] = {{"plain", "plain"},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""},
               {"", ""},
               {"idr_forced_total{reason=initial}", "idr_forced_total{reason=initial}"}};
  for (const auto& c : cases) {
    // The cell is appended to what the string holds, so each case starts with a fresh one.
    std::string line;
    append_csv_cell(line, c.cell);
    EXPECT_EQ(line, c.written);
  }
}

TEST(FrameCells, EmptyCellsAndSentFlag) {
  FrameTimings f;
  // A zero capture time is written as an empty cell, and the duration that starts from it is empty
  // too.
  f.t_capture = 0;
  f.t_ingest = 5;
  auto cells = frame_cells(f);
  EXPECT_EQ(cells[6], "");   // t_capture
  EXPECT_EQ(cells[7], "5");  // t_ingest
  EXPECT_EQ(cells[19], "");  // capture_to_encode_ns
  EXPECT_EQ(cells[27], "");  // ltr_mark 255
  EXPECT_EQ(cells[28], "0");
  EXPECT_EQ(cells[5], "1");

  f.t_capture = 7;  // start after end: no duration
  // The flags column is decimal, so 0x21 reads "33"; its 0x20 bit is what turns the sent column to
  // "0".
  f.flags = 0x21;
  f.ltr_mark = 2;
  cells = frame_cells(f);
  EXPECT_EQ(cells[6], "7");
  EXPECT_EQ(cells[19], "");
  EXPECT_EQ(cells[2], "33");
  EXPECT_EQ(cells[5], "0");
  EXPECT_EQ(cells[27], "2");

  // Either of bits 0x10 and 0x20 is enough to clear the sent column.
  for (std::uint8_t flags : {std::uint8_t{0x10}, std::uint8_t{0x20}, std::uint8_t{0x30}}) {
    f.flags = flags;
    EXPECT_EQ(frame_cells(f)[5], "0") << int(flags);
  }
  // All four low bits together leave the frame marked as sent.
  f.flags = 0x0f;
  EXPECT_EQ(frame_cells(f)[5], "1");
}

TEST(SummaryRows, AppendedWithThreeDecimalsAndQuoting) {
  zv::testing::TempDir dir;
  const auto path = dir.path() / "s.summary.csv";
  // Writing no rows leaves just the header, which the append must not repeat.
  ASSERT_TRUE(write_summary_csv(path, {}).has_value());
  const SummaryRow rows[] = {{"x", {1500, 0, 0, 0, 3}}, {"a,b", {0, 0, 0, 0, 7}}};
  ASSERT_TRUE(append_summary_rows(path, rows).has_value());
  EXPECT_EQ(slurp(path),
            "stage,median_ms,p95_ms,p99_ms,max_ms,count\nx,1.500,0.000,0.000,0.000,3\n\"a,b\",0."
            "000,0.000,0.000,0.000,7\n");
}

TEST(SummaryRows, MissingFileIsAnIoErrorAndNotCreated) {
  zv::testing::TempDir dir;
  const auto path = dir.path() / "absent.summary.csv";
  const SummaryRow rows[] = {{"x", {}}};
  // Appending needs a file that already has its header, so a missing one is reported instead of
  // being created headerless.
  auto r = append_summary_rows(path, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MetricsError::Kind::Io);
  EXPECT_EQ(r.error().os_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CsvWriter, CreateInMissingFolderIsCsvError) {
  zv::testing::TempDir dir;
  auto r = write_frames_csv(dir.path() / "no" / "such" / "f.csv", {});
  ASSERT_FALSE(r.has_value());
  // Failing to create the file counts as a CSV error, though its text carries the system's message
  // and code.
  EXPECT_EQ(r.error().kind, MetricsError::Kind::Csv);
  EXPECT_EQ(r.error().text(), "ошибка CSV: No such file or directory (os error 2)");
}

TEST(MetricsErrorText, DisplayAndDebugForms) {
  const auto io = MetricsError::io(std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(io.text(), "ошибка ввода-вывода: Permission denied (os error 13)");
  EXPECT_EQ(io.debug(), "Io(Os { code: 13, message: \"Permission denied\" })");
  EXPECT_EQ(io.debug(true),
            "Io(\n    Os {\n        code: 13,\n        message: \"Permission denied\",\n    },\n)");
  const auto csv = MetricsError::csv("bad \"cell\"");
  EXPECT_EQ(csv.text(), "ошибка CSV: bad \"cell\"");
  // The omitted code defaults to 0 and shows only in the debug form, where inner quotes are also
  // escaped.
  EXPECT_EQ(csv.debug(), "Csv(Error { code: 0, message: \"bad \\\"cell\\\"\" })");
}

}  // namespace
}  // namespace zv::metrics
