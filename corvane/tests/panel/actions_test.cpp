/*
 * Fixes the command lines the panel accepts. parse_panel_action turns a line into a typed action
 * or nothing, and logs_panel_action decides from the line whether it is logged. Matching is exact
 * in case and spacing, so "quit" passes while "Quit" and "quit " do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/panel/actions.hpp"

namespace corvane::panel {
namespace {

using namespace action;

// Number rules differ by command: file jobs and volume take a leading plus, display does not. Job
// numbers reach 4294967295, the largest 32-bit value.
TEST(PanelActions, TheVocabulary) {
  const struct {
    const char* line;
    PanelAction parsed;
  } accepted[] = {
      {"autohide on", Autohide{true}},
      {"autohide off", Autohide{false}},
      {"files pick", FilesPick{}},
      {"files pick_files", FilesDialog{false}},
      {"files pick_folder", FilesDialog{true}},
      {"files pause 7", FileJob{FileJob::Op::pause, 7}},
      {"files resume +7", FileJob{FileJob::Op::resume, 7}},
      {"files cancel 4294967295", FileJob{FileJob::Op::cancel, 4294967295u}},
      {"volume 50", Volume{50, false}},
      {"volume 100 save", Volume{100, true}},
      {"volume +0", Volume{0, false}},
      {"resolution host", Resolution{"host"}},
      {"resolution client", Resolution{"client"}},
      {"resolution 1920x1080@59.94", Resolution{"1920x1080@59.94"}},
      {"resolution 3840x2160@1000", Resolution{"3840x2160@1000"}},
      {"resolution 640x480", Resolution{"640x480"}},
      {"display 1", Display{1}},
      {"display 255", Display{255}},
      {"quit", Word::quit},
      {"move", Word::move},
      {"fullscreen", Word::fullscreen},
      {"ctrl_cmd", Word::ctrl_cmd},
  };
  for (const auto& c : accepted) {
    const auto got = parse_panel_action(c.line);
    // Stops the test on a refused line, since the next check dereferences the result.
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.parsed) << c.line;
  }
}

// Many rows sit just past an accepted limit: volume 101 after 100, display 0 and 256 around 1 to
// 255, width 639 below 640, rate 1000.5 above 1000. A rate may have decimals, as 59.94 does, but
// not four of them, nor a bare trailing point.
TEST(PanelActions, LinesThatFitNoRow) {
  const char* refused[] = {
      "volume 101",
      "volume -1",
      "volume 50 ",
      "volume 50 keep",
      "volume 4294967296",
      "display 0",
      "display 07",
      "display 256",
      "display 1000",
      "display +1",
      "resolution 1920x1080@1000.5",
      "resolution 1920x1080@60.",
      "resolution 1920X1080",
      "resolution 639x480",
      "resolution 4096x4096",
      "resolution 1920x1080@0",
      "resolution 01920x1080",
      "resolution 1920x1080@60.1234",
      "resolution ",
      "files pause",
      "files pause 1 2",
      "files pick ",
      "files  pick",
      "files open",
      "files pause x",
      "autohide",
      "autohide on off",
      "",
      " quit",
      "quit ",
      "Quit",
      "unknown",
  };
  for (const char* line : refused) EXPECT_FALSE(parse_panel_action(line)) << "'" << line << "'";
}

// Only a volume line that saves is logged; other commands such as "audio" are logged as they are.
TEST(PanelActions, VolumeLinesWithoutSaveAreNotLogged) {
  EXPECT_FALSE(logs_panel_action("volume 50"));
  EXPECT_TRUE(logs_panel_action("volume 50 save"));
  EXPECT_TRUE(logs_panel_action("audio"));
}

}  // namespace
}  // namespace corvane::panel
