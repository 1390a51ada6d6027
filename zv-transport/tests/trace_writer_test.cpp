// The limiter trace: enabling from the environment, the bounded queue, the file format,
// connection numbers and the size cap.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/scav_trace/trace_writer.hpp"

using namespace zv::transport::scav_trace;

namespace {

// The lambda owns a copy of the map, so it stays valid after env_of returns. A missing variable
// gives nullopt, which is distinct from one that is set but empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Member order matters here: path is built from dir, and f is opened from path.
struct TempFile {
  zv::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "t.csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ~TempFile() {
    if (f) std::fclose(f);
  }
  std::string text() {
    // The file is read back through a separate handle, so whatever stdio still buffers must be
    // flushed first.
    std::fflush(f);
    return zv::testing::read_file(path);
  }
};

}  // namespace

TEST(TraceEnv, Table) {
  using M = std::map<std::string, std::string>;
  // The value "1" asks for the default folder, where LOCALAPPDATA wins over HOME and having
  // neither gives no folder. An absolute path is used as it stands.
  struct Case {
    M vars;
    std::optional<std::string> dir;
  } cases[] = {
      {{}, std::nullopt},
      {{{"ZV_SCAV_TRACE", ""}}, std::nullopt},
      {{{"ZV_SCAV_TRACE", "0"}}, std::nullopt},
      {{{"ZV_SCAV_TRACE", "\xff\xfe"}}, std::nullopt},
      {{{"ZV_SCAV_TRACE", "1"}, {"HOME", "/home/u"}}, "/home/u/.zv-client-logs"},
      {{{"ZV_SCAV_TRACE", "1"}, {"HOME", "/home/u"}, {"LOCALAPPDATA", "/la"}},
       "/la/ZV/client-logs"},
      {{{"ZV_SCAV_TRACE", "1"}}, std::nullopt},
      {{{"ZV_SCAV_TRACE", "/tmp/трасса"}}, "/tmp/трасса"},
  };
  for (const auto& c : cases) {
    const auto got = trace_dir_from_env(env_of(c.vars));
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.dir);
  }
}

TEST(TraceWriter, QueueBoundAndDropCount) {
  TraceWriter w(0);
  // Filling the queue exactly to its bound loses nothing; the next record is the first to be
  // dropped, and the queue keeps its size.
  for (std::size_t i = 0; i < TraceWriter::kQueueCap; ++i) w.push('D', 1000, 1, {});
  EXPECT_EQ(w.dropped(), 0u);
  w.push('D', 1000, 1, {});
  EXPECT_EQ(w.dropped(), 1u);
  EXPECT_EQ(w.queued(), TraceWriter::kQueueCap);
  TempFile tf;
  w.write_round(tf.f, 5000, 42);
  EXPECT_EQ(w.queued(), 0u);
  w.push('D', 1000, 1, {});  // room again after the writer took the records
  EXPECT_EQ(w.queued(), 1u);
  const auto text = tf.text();
  EXPECT_NE(text.find("#dropped 1\n"), std::string::npos);
  // no second "#dropped" line when nothing new was dropped
  w.write_round(tf.f, 6000, 43);
  const auto again = tf.text();
  // The search starts at the old length, so the mark written by the first round is not found
  // again.
  EXPECT_EQ(again.find("#dropped", text.size()), std::string::npos);
}

TEST(TraceWriter, FormatAndConnectionNumbers) {
  // Times go in as nanoseconds and come out as microseconds since this start: (4'500'000 -
  // 1'000'000) / 1000 gives the 3500 of the A line.
  TraceWriter w(1'000'000);
  EXPECT_EQ(w.register_limiter(3'000'000), 1u);
  EXPECT_EQ(w.register_limiter(3'000'000), 2u);
  w.push('A', 4'500'000, 2, {1, -2, 3, 4, 5, 6});
  // 500'000 lies before the start of 1'000'000; the difference is held at 0 and must not wrap
  // round.
  w.push('L', 500'000, 2, {});  // before the start: time 0
  TempFile tf;
  w.write_header(tf.f, 77, 123);
  w.write_round(tf.f, 5'000'000, 999);
  // The W line leads the round and carries the last argument of write_round, 999, as f1.
  // Registering a limiter queues its S line, and the rest follow in the order they were pushed.
  EXPECT_EQ(tf.text(),
            "# zv-scav-trace v1 pid=77 start_unix_us=123\n"
            "kind,t_us,conn,f1,f2,f3,f4,f5,f6\n"
            "W,4000,0,999,0,0,0,0,0\n"
            "S,2000,1,2000,0,0,0,0,0\n"
            "S,2000,2,2000,0,0,0,0,0\n"
            "A,3500,2,1,-2,3,4,5,6\n"
            "L,0,2,0,0,0,0,0,0\n");
}

TEST(TraceWriter, SizeCapFinishesTheFileAndCountsTheRest) {
  TraceWriter w(0, 4096);
  TempFile tf;
  w.write_header(tf.f, 1, 1);
  for (int round = 0; round < 10; ++round) {
    // Each record becomes a line of 28 bytes, so the 500 offered would need 14000 bytes, far
    // beyond the cap of 4096. The cap is reached during the third round, and later rounds meet a
    // finished file.
    for (int i = 0; i < 50; ++i) w.push('D', 1000, 1, {123456, 654321, 0, 0, 0, 0});
    w.write_round(tf.f, 1'000'000, 1);
  }
  EXPECT_TRUE(w.capped());
  const auto text = tf.text();
  // The extra 64 bytes leave room for the closing mark, which is 19 bytes long, the length used by
  // substr below.
  EXPECT_LE(text.size(), 4096u + 64);
  EXPECT_NE(text.find("#capped 4096 bytes\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 19), "#capped 4096 bytes\n");  // nothing after the mark
  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Records that no longer fit are counted as dropped, so the loss stays visible.
  EXPECT_GT(w.dropped(), 0u);
  w.push('D', 1, 1, {});  // producers go on, without queueing
  EXPECT_EQ(w.queued(), 0u);
  EXPECT_LT(lines, 500u);
}

TEST(TraceWriter, UnopenableFolderWarnsAndGivesNone) {
  zv::testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "sub" below it has to fail
  // whatever rights the test runs with.
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  std::vector<std::string> warnings;
  auto w =
      open_trace_writer(blocker / "sub", 1, 2, 0,
                        [&](zv::transport::cc::LogLevel l, std::string_view, std::string_view m,
                            std::span<const zv::transport::cc::LogField> f) {
                          // The first field of the warning is kept as well, because it holds the
                          // path checked below.
                          if (l == zv::transport::cc::LogLevel::Warn)
                            warnings.push_back(std::string(m) + " " + f[0].value);
                        });
  EXPECT_FALSE(w);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("scav_trace: файл не открыт"), std::string::npos);
  // The two numbers passed to open_trace_writer form the file name, here 1 and 2.
  EXPECT_NE(warnings[0].find("scav-trace-1-2.csv"), std::string::npos);
}

TEST(TraceWriter, BackgroundThreadWritesTheFile) {
  zv::testing::TempDir dir;
  auto w = open_trace_writer(dir.path(), 5, 6, 0, {});
  ASSERT_TRUE(w);
  // This queues an S record that the thread may not have written yet when the writer is destroyed,
  // so finding it in the file proves the final round.
  w->register_limiter(1000);
  w.reset();  // the destructor ends the thread after a final round
  const auto text = zv::testing::read_file(dir.path() / "scav-trace-5-6.csv");
  EXPECT_EQ(text.rfind("# zv-scav-trace v1 pid=", 0), 0u);
  EXPECT_NE(text.find("\nS,"), std::string::npos);
}
