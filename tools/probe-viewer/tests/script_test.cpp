#include "zv/probe/script.hpp"

#include <gtest/gtest.h>

#include "zv/probe/summary.hpp"

namespace zv::probe {
namespace {

TEST(Script, CommandsAreReadInOrderAndWrittenBackTheSameWay) {
  auto s = parse_script(
      " move 100 200; click 1;type \"a;b \\\"c\\\"\" ; down 3; up 3; wheel -2; key Return; "
      "key q; key F5; wait 50; audio off; audio on; wait audio 40 8000; quit;");
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> texts;
  for (const auto& c : *s) texts.push_back(script_text(c));
  EXPECT_EQ(texts, (std::vector<std::string>{"move 100 200", "click 1", "type \"a;b \"c\"\"",
                                             "down 3", "up 3", "wheel -2", "key 0x1c", "key 0x10",
                                             "key 0x3f", "wait 50", "audio off", "audio on",
                                             "wait audio 40 8000", "quit"}));
}

TEST(Script, MistakesNameTheCommand) {
  const std::pair<const char*, std::size_t> rows[] = {
      {"move 1", 1},
      {"move -1 4", 1},
      {"click 1; click 9", 2},
      {"type abc", 1},
      {"type \"abc", 1},
      {"jump 3", 1},
      {"key Hyper", 1},
      {"wheel 0", 1},
      {"wait 99999999", 1},
      {"move 1 2 3", 1},
      {"audio", 1},
      {"audio maybe", 1},
      {"wait audio 40", 1},
      {"wait audio 0 100", 1},
      {"quit 1", 1},
  };
  for (const auto& [text, index] : rows) {
    auto s = parse_script(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().index, index) << text;
  }
}

TEST(Script, PointerPositionsAreFractionsOfTheDisplay) {
  auto e = script_events(cmd::Move{960, 540}, 1920, 1080);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<input::MoveAbs>(e[0]).x_norm, 32768);
  EXPECT_EQ(std::get<input::MoveAbs>(e[0]).y_norm, 32768);
  e = script_events(cmd::Move{100, 200}, 1280, 720);
  EXPECT_EQ(std::get<input::MoveAbs>(e[0]).x_norm, 5120);
  EXPECT_EQ(std::get<input::MoveAbs>(e[0]).y_norm, 18204);
  e = script_events(cmd::Key{0x48, true}, 1, 1);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(std::get<input::Key>(e[0]), (input::Key{0x48, 0, true, true, false, false}));
  EXPECT_EQ(std::get<input::Key>(e[1]), (input::Key{0x48, 0, false, true, false, false}));
  EXPECT_TRUE(script_events(cmd::Wait{5}, 1, 1).empty());
}

TEST(Summary, TheHostsCloseCodesGiveTheExitStatus) {
  const std::tuple<std::uint64_t, const char*, ProbeExit> rows[] = {
      {32, "неверный PIN", ProbeExit::PinRefused},
      {34, "лимит", ProbeExit::PinRefused},
      {37, "На хосте не задан PIN", ProbeExit::NoPin},
      {0, "busy", ProbeExit::Busy},
      {0, "bye", ProbeExit::ClosedByHost},
      {66, "session replaced", ProbeExit::Replaced},
      {64, "host shutdown", ProbeExit::ClosedByHost},
      {80, "internal", ProbeExit::ClosedByHost},
  };
  for (const auto& [code, reason, exit] : rows)
    EXPECT_EQ(exit_for_host_close(code, reason), exit) << code << " " << reason;
}

TEST(Summary, PercentilesAndTheClosingLine) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);
  const auto p = percentiles(v);
  EXPECT_EQ(p.p50, 50);
  EXPECT_EQ(p.p95, 95);
  EXPECT_EQ(p.p99, 99);
  EXPECT_EQ(percentiles({}).p50, -1);

  ProbeSummary s;
  s.frames = 10;
  s.decoded = 8;
  s.lost = 1;
  s.skipped = 1;
  s.bytes = 1'000'000;
  s.seconds = 2;
  s.latency_ms = {4, 5, 6};
  s.close_code = 66;
  EXPECT_EQ(summary_line(s),
            "итог: кадров=10 декодировано=8 по_чётности=0 переслано=0 потеряно=1 пропущено=1 "
            "запросов_idr=0 ошибок_декодера=0 запрошено_пакетов=0 задержка_p50_мс=5.000 "
            "задержка_p95_мс=6.000 задержка_p99_мс=6.000 мбит_с=4.000 код_закрытия=66 "
            "восстановлений_ltr=0 выброшено_пакетов=0");
}

}  // namespace
}  // namespace zv::probe
