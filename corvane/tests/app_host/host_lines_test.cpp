// The app-mode host's output as lines: the cutter's limits and line ends, the class of a line,
// the request id of a reply, the ring of standard-error lines, and what a reader holds when the
// child writes a line without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/app_host/host_lines.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace corvane::app_host {
namespace {

namespace ctl = zv::control;

struct Line {
  std::string text;
  bool over_long = false;
  bool operator==(const Line&) const = default;
};
void PrintTo(const Line& l, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(l.text) << (l.over_long ? ", over-long}" : "}");
}

std::vector<Line> cut(const std::vector<std::string>& chunks, std::size_t max) {
  std::vector<Line> out;
  LineCutter cutter(max);
  const LineSink sink = [&](std::string_view l, bool over) {
    out.push_back({std::string(l), over});
  };
  for (const auto& c : chunks) cutter.feed(c, sink);
  cutter.finish(sink);
  return out;
}

TEST(HostLines, TheCutterKeepsItsLimitAndOneCarriageReturnGoes) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<Line> lines;
  };
  const std::string full(10, 'a');
  const Case cases[] = {
      {"nothing", {}, {}},
      {"lines across chunks", {"ab", "c\nd", "e\n"}, {{"abc"}, {"de"}}},
      {"empty lines count", {"\n\n"}, {{""}, {""}}},
      {"one CR goes, a second stays", {"a\r\n", "b\r\r\n", "\r\n"}, {{"a"}, {"b\r"}, {""}}},
      {"a last line without its line feed", {"x\ny"}, {{"x"}, {"y"}}},
      {"exactly the limit", {full + "\n"}, {{full}}},
      {"one byte more", {full + "b\nnext\n"}, {{full, true}, {"next"}}},
      {"far more, in pieces, then the end", {full, "bbbb", "bbb"}, {{full, true}}},
      {"a CR at the limit goes too",
       {std::string(9, 'a') + "\rzz\n"},
       {{std::string(9, 'a'), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut(c.chunks, 10), c.lines);
  }
}

// "ZVCTL " and an Error whose JSON body is exactly `body` bytes long.
std::string control_line(std::size_t body) {
  const std::string head = R"({"type":"Error","id":0,"code":"internal","message":")";
  const std::string tail = "\"}";
  return "ZVCTL " + head + std::string(body - head.size() - tail.size(), 'm') + tail;
}

TEST(HostLines, ControlLinesTextAndTheUnreadable) {
  // The largest control line decodes; one byte more is cut by the reader and unreadable.
  {
    const auto lines =
        cut({control_line(65536) + "\n", control_line(65537) + "\n"}, kStdoutLineMax);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.size(), kStdoutLineMax);
    const HostLine largest = classify_host_line(lines[0].text, lines[0].over_long);
    ASSERT_TRUE(std::holds_alternative<ctl::Reply>(largest));
    EXPECT_TRUE(std::holds_alternative<ctl::ErrorRecord>(std::get<ctl::Reply>(largest)));
    EXPECT_EQ(classify_host_line(lines[1].text, lines[1].over_long), HostLine(UnparseableLine{}));
  }
  struct Case {
    const char* what;
    std::string line;
    HostLine want;
  };
  const Case cases[] = {
      {"a reply", R"(ZVCTL {"type":"Lagged","dropped":3})", ctl::Reply(ctl::Lagged{3})},
      {"trailing blanks after the object", "ZVCTL {\"type\":\"Lagged\",\"dropped\":0} \t",
       ctl::Reply(ctl::Lagged{0})},
      {"no blank after the prefix", R"(ZVCTL{"type":"Lagged","dropped":3})",
       std::string(R"(ZVCTL{"type":"Lagged","dropped":3})")},
      {"the prefix in lower case", "zvctl {}", std::string("zvctl {}")},
      {"the prefix alone", "ZVCTL ", UnparseableLine{}},
      {"not a reply", R"(ZVCTL {"type":"Nope","id":1})", UnparseableLine{}},
      {"two objects", R"(ZVCTL {"type":"Lagged","dropped":3}{})", UnparseableLine{}},
      {"not UTF-8", "ZVCTL {\"type\":\"Error\",\"id\":0,\"code\":\"io\",\"message\":\"\xff\"}",
       UnparseableLine{}},
      {"text with a bad byte",
       "a\xff"
       "b",
       std::string("a\xEF\xBF\xBD"
                   "b")},
      {"text with line ends left", "log\r\r", std::string("log")},
      {"plain text", "INFO hello", std::string("INFO hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_host_line(c.line, false), c.want);
  }
  // An over-long text line is the part that was kept.
  EXPECT_EQ(classify_host_line("abc", true), HostLine(std::string("abc")));
}

TEST(HostLines, OnlyStatusDisconnectedAndAnAttributedErrorAnswerARequest) {
  EXPECT_EQ(reply_request_id(ctl::Status{7, {}}), 7u);
  EXPECT_EQ(reply_request_id(ctl::Disconnected{8, 2}), 8u);
  EXPECT_EQ(reply_request_id(ctl::control_error(9, ctl::ControlErrorCode::NotFound, "x")), 9u);
  EXPECT_EQ(reply_request_id(ctl::control_error(0, ctl::ControlErrorCode::BadRequest, "x")),
            std::nullopt);
  EXPECT_EQ(reply_request_id(ctl::Subscribed{4}), std::nullopt);
  EXPECT_EQ(reply_request_id(ctl::HelloAck{}), std::nullopt);
}

TEST(HostLines, TheErrorRingKeepsTheLastEightNonEmptyLinesTrimmed) {
  StderrRing ring;
  for (const std::string kept : {"  one  ", "", " \t\u3000", "two\r", "\xff\xfe", "three"}) {
    if (auto t = StderrRing::line_text(kept)) ring.push(std::move(*t));
  }
  EXPECT_EQ(ring.lines(), (std::deque<std::string>{"one", "two", "\uFFFD\uFFFD", "three"}));
  for (int i = 0; i < 10; ++i) ring.push("n" + std::to_string(i));
  EXPECT_EQ(ring.lines().size(), kStderrRingLines);
  EXPECT_EQ(ring.lines().front(), "n2");
  EXPECT_EQ(ring.last(), "n9");
  // A line cut inside a character ends with U+FFFD.
  const auto cut_lines = cut({std::string(511, 'x') + "\xd0\xb6" + "\n"}, kStderrLineMax);
  ASSERT_EQ(cut_lines.size(), 1u);
  EXPECT_EQ(StderrRing::line_text(cut_lines[0].text), std::string(511, 'x') + "\uFFFD");
  EXPECT_EQ(StderrRing().last(), std::nullopt);
}

TEST(HostLines, TheHostsDebugRecordsAndItsWindowStatisticsGoToDebug) {
  const struct {
    std::string_view line;
    bool debug;
  } cases[] = {
      {"2026-12-29T14:58:54.278898Z  INFO поток энкода: окно 2 с streaming=false frames=0", true},
      {"2026-12-29T14:58:54.279091Z  INFO поток захвата: окно 2 с capture_frame=0", true},
      {"2026-12-29T14:58:54.279091Z  INFO энкодер: цель и выход за окно 2 с estimate_bps=1", true},
      {"2026-12-29T14:58:54.278898Z DEBUG x", true},
      {"2026-12-29T14:58:54.278898Z TRACE x", true},
      // Its other records are its only log.
      {"2026-12-29T14:58:52.394200Z  INFO хост слушает listen=\"127.0.0.1:47777\"", false},
      {"2026-12-29T14:58:57.452248Z  WARN поток энкода: кадры, потерянные пустым выходом стадии, "
       "окно 2 с",
       false},
      {"2026-12-29T14:58:57.452248Z ERROR не удалось привязать UDP-сокет", false},
      // The line the host ends with, and others without a stamp, are no records.
      {"zv-host --app-host: дисплей ушёл в open_duplication: DEBUG", false},
      {"DEBUG без метки времени", false},
      {"2026-12-29 DEBUG дата без времени", false},
      {"2026-12-29T14:58:54Z", false},
      {"2026-12-29T14:58:54Z  DEBUGGING x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_host_record(c.line), c.debug) << c.line;
}

TEST(HostLines, ALineWithoutEndHoldsNoMoreThanTheBufferAndTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::jthread writer([w = fds[1]] {
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 160; ++i) {  // 10 MiB
      if (::write(w, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(w);
  });
  std::vector<Line> lines;
  std::size_t allocated = 0;
  zv::testing::g_allocated_bytes = 0;
  zv::testing::g_largest_allocation = 0;
  zv::testing::g_counting = true;
  read_pipe_lines(fds[0], kStdoutLineMax, [&](std::string_view l, bool over) {
    allocated = zv::testing::g_allocated_bytes;  // before the sink keeps anything
    zv::testing::g_counting = false;
    lines.push_back({std::string(l.size(), '.'), over});
    zv::testing::g_counting = true;
  });
  zv::testing::g_counting = false;
  ::close(fds[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].over_long);
  EXPECT_EQ(lines[0].text.size(), kStdoutLineMax);
  EXPECT_LE(allocated, kStdoutLineMax + kOutputReadBuffer);
  EXPECT_LE(zv::testing::g_largest_allocation, kStdoutLineMax);
}

}  // namespace
}  // namespace corvane::app_host
