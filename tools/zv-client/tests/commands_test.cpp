// The lines of standard input read into commands, and the resolution texts into requests.
#include <gtest/gtest.h>

#include "zv/standin/commands.hpp"

namespace zv::standin {
namespace {

// Checks two things for each line: which alternative of Command it becomes, and which word
// command_word reports for it.
TEST(StandinCommands, EveryLineOfTheVocabularyAndTheLinesThatAreNone) {
  struct Case {
    const char* line;
    std::size_t kind;  // index of the command in `Command`
    // Expected even for a line that is not understood, where it is that line's first word, or
    // empty for an empty line.
    const char* word;
  };
  // The unknown command is taken to be the last alternative of the variant, so a new command must
  // be inserted before it.
  constexpr std::size_t kUnknown = std::variant_size_v<Command> - 1;
  // The numbers are positions in the variant, so reordering Command breaks this table. One word
  // can lead to several alternatives, as "window" does with 5, 6 and 7, or to a single one, as
  // "pointer" does with 4. Blanks around "quit" are ignored, but a further word makes the line
  // unknown.
  const Case cases[] = {
      {"quit", 0, "quit"},
      {"  quit  ", 0, "quit"},
      {"audio toggle", 1, "audio"},
      {"volume 50", 2, "volume"},
      {"volume +7", 2, "volume"},
      {"scale one_to_one", 3, "scale"},
      {"pointer relative", 4, "pointer"},
      {"pointer release", 4, "pointer"},
      {"window minimize", 5, "window"},
      {"window toggle", 6, "window"},
      {"window move -10 20", 7, "window"},
      {"display 2", 8, "display"},
      {"resolution 1920x1080@59.94", 9, "resolution"},
      {R"(send_files ["/tmp/a b.txt","C:\\Temp\\x"])", 10, "send_files"},
      {"send_files pick", 11, "send_files"},
      {"files pause 7", 12, "files"},
      {"clipboard_sync off", 13, "clipboard_sync"},
      {"ctrl_as_cmd on", 14, "ctrl_as_cmd"},
      {"local_cursor off", 15, "local_cursor"},
      {"ui_text files.drop_hint Перетащите файлы сюда", 16, "ui_text"},
      {R"(panel reply 7 ok {"session":{}})", 17, "panel"},
      {R"(panel emit panel-ui "edge")", 18, "panel"},
      // Malformed lines: none of them ends anything.
      {"", kUnknown, ""},
      {"quit now", kUnknown, "quit"},
      {"audio", kUnknown, "audio"},
      {"volume 101", kUnknown, "volume"},
      {"volume -1", kUnknown, "volume"},
      {"scale zoom", kUnknown, "scale"},
      {"window move 1", kUnknown, "window"},
      {"display x", kUnknown, "display"},
      {"send_files []", kUnknown, "send_files"},
      {"send_files [1]", kUnknown, "send_files"},
      {"send_files [\"a\"", kUnknown, "send_files"},
      {"files stop 7", kUnknown, "files"},
      {"files pause", kUnknown, "files"},
      {"clipboard_sync maybe", kUnknown, "clipboard_sync"},
      {"panel reply x ok {}", kUnknown, "panel"},
      {"wait 100", kUnknown, "wait"},  // only in scripts
      {"\xff\xfe", kUnknown, "\xff\xfe"},
  };
  for (const auto& c : cases) {
    const Command got = parse_command(c.line);
    EXPECT_EQ(got.index(), c.kind) << c.line;
    EXPECT_EQ(command_word(got), c.word) << c.line;
  }
  // The second argument admits script commands, so the same text that was unknown above is now
  // understood.
  EXPECT_EQ(parse_command("wait 100", true).index(), 19u);
}

TEST(StandinCommands, WhatTheCommandsCarry) {
  EXPECT_EQ(std::get<cmd::Volume>(parse_command("volume +7")).level, 7);
  const auto move = std::get<cmd::WindowMove>(parse_command("window move -10 20"));
  EXPECT_EQ(move.x, -10);
  EXPECT_EQ(move.y, 20);
  const auto files =
      std::get<cmd::SendFiles>(parse_command(R"(send_files ["/tmp/a b.txt","C:\\Temp\\x"])"));
  // The raw literal holds JSON escapes, so its double backslashes become single ones in the path.
  // The blank in the first path shows that the list is not split at spaces.
  EXPECT_EQ(files.paths, (std::vector<std::string>{"/tmp/a b.txt", "C:\\Temp\\x"}));
  const auto text = std::get<cmd::UiText>(parse_command("ui_text files.pick_title Выбор  файлов"));
  EXPECT_EQ(text.key, "files.pick_title");
  // The double blank survives: after the key the text is kept as written, not split into words.
  EXPECT_EQ(text.text, "Выбор  файлов");
  const auto reply = std::get<cmd::PanelReply>(parse_command(R"(panel reply 7 err "нет")"));
  EXPECT_EQ(reply.id, 7u);
  EXPECT_FALSE(reply.ok);
  // The payload stays JSON text, quotes included; it is not decoded into a plain string.
  EXPECT_EQ(reply.json, "\"нет\"");
  const auto job = std::get<cmd::FileJob>(parse_command("files cancel 12"));
  EXPECT_EQ(job.op, cmd::FileJob::Op::Cancel);
  EXPECT_EQ(job.job, 12u);
}

TEST(StandinCommands, ResolutionTextsBecomeRequests) {
  // The viewer's own size, which the "client" request must carry.
  const std::pair<std::uint32_t, std::uint32_t> viewer{1280, 720};
  const auto host = resolution_request("host", viewer);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->mode, 0u);
  const auto client = resolution_request("client", viewer);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->mode, 1u);
  EXPECT_EQ(client->width, 1280u);
  EXPECT_EQ(client->height, 720u);
  const auto custom = resolution_request("1920x1080@59.94", viewer);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->mode, 2u);
  EXPECT_EQ(custom->width, 1920u);
  // The rate is held in thousandths of a hertz, so 59.94 becomes 59940 without any floating-point
  // rounding to allow for.
  EXPECT_EQ(custom->refresh_mhz, 59940u);
  // 1000 Hz is still accepted, while 1000.5 is refused below.
  EXPECT_EQ(resolution_request("1920x1080@1000", viewer)->refresh_mhz, 1'000'000u);
  // Refused are a capital X, a zero side, a side of 16385, an empty or zero rate, and a leading
  // plus, which "volume" does accept. 60.1234 has a fourth decimal that whole thousandths cannot
  // hold.
  for (const char* bad : {"1920X1080", "0x1080", "16385x10", "1920x1080@", "1920x1080@0",
                          "1920x1080@1000.5", "1920x1080@60.1234", "+1920x1080", "big"})
    EXPECT_FALSE(resolution_request(bad, viewer)) << bad;
  // A viewer without a size cannot ask for its own resolution.
  EXPECT_FALSE(resolution_request("client", {0, 0}));
}

}  // namespace
}  // namespace zv::standin
