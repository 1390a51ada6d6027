/*
 * Checks what the tray item shows and what its menu does: the tooltip's length limit, the badge
 * painted into the icon, the parsing of menu ids, and the work that follows a refresh or a click.
 * The first tests call plain functions. The later ones build an Application whose shell and tray
 * port record the calls they get, so the expectations compare lists of what was asked for. Those
 * lists keep growing through a test, which makes the order of its steps matter: an index such as
 * `lines[2]` depends on the refreshes before it.
 */
#include "corvane/tray/tray_menu.hpp"
#include "corvane/core/tray_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../core/recording_shell.hpp"
#include "corvane/settings/store.hpp"

namespace corvane::tray {
namespace {

using corvane::fakes::RecordingShell;
using i18n::Lang;

TEST(TrayStatusTest, TooltipKeeps128Utf16Units) {
  EXPECT_EQ(tray_tooltip("Host: unattended access"), "Corvane · Host: unattended access");
  // "Corvane · " is 10 units; 117 letters and an emoji (two units) leave the emoji out.
  const std::string line = std::string(117, 'x') + "😀" + "y";
  // 10 + 117 units leave one free, which half of the emoji's surrogate pair would fill, so the
  // text stops at 127 units. The `y` behind the emoji is not pulled forward into the gap.
  EXPECT_EQ(tray_tooltip(line), "Corvane · " + std::string(117, 'x'));
  // 10 + 118 is exactly 128, so nothing is cut; with 119 letters the last one goes.
  EXPECT_EQ(tray_tooltip(std::string(118, 'x')), "Corvane · " + std::string(118, 'x'));
  EXPECT_EQ(tray_tooltip(std::string(119, 'x')), "Corvane · " + std::string(118, 'x'));
}

// The bottom-right (2r+1)² corner of a badged, fully transparent picture: o dot, # ring,
// . untouched.
std::vector<std::string> corner(std::uint32_t n, std::uint8_t kind, std::uint8_t want_r,
                                std::uint8_t want_g) {
  std::vector<std::uint8_t> rgba(std::size_t{n} * n * 4, 0);
  badge_tray_icon(rgba, n, n, kind);
  // The badge's radius is a quarter of the side, so 16 pixels give radius 4 and a corner of 9, and
  // 32 pixels give radius 8 and a corner of 17.
  const std::uint32_t span = 2 * (n / 4) + 1;
  std::vector<std::string> rows;
  for (std::uint32_t y = n - span; y < n; ++y) {
    std::string row;
    for (std::uint32_t x = n - span; x < n; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t{y} * n + x) * 4];
      // The picture starts fully transparent, so an alpha of 0 means the badge did not paint this
      // pixel.
      if (p[3] == 0) {
        row += '.';
      } else if (p[0] == 20 && p[1] == 20 && p[2] == 20 && p[3] == 255) {
        row += '#';
      } else if (p[0] == want_r && p[1] == want_g && p[3] == 255) {
        row += 'o';
      } else {
        // A half-transparent or wrongly coloured pixel lands here, and since no expected drawing
        // has a `?`, the comparison fails and shows where.
        row += '?';
      }
    }
    rows.push_back(row);
  }
  // Nothing outside the corner is painted.
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      // Alpha alone is enough here: a painted pixel would have to raise it from 0 to be seen.
      if (y < n - span || x < n - span) {
        EXPECT_EQ(rgba[(std::size_t{y} * n + x) * 4 + 3], 0);
      }
    }
  }
  return rows;
}

// The dot with its ring is 8 pixels wide and ends at the picture's last row and column, so the
// first row and column of the 9 stay empty. Its widest rows are one ring pixel, six of the dot and
// one ring pixel.
TEST(TrayBadgeTest, SixteenPixelsRadiusFourRingOne) {
  const std::vector<std::string> want = {
      ".........", "...####..", "..#oooo#.", ".#oooooo#", ".#oooooo#",
      ".#oooooo#", ".#oooooo#", "..#oooo#.", "...####..",
  };
  EXPECT_EQ(corner(16, 1, 46, 194), want);   // green
  EXPECT_EQ(corner(16, 2, 255, 176), want);  // amber
}

// Twice the side doubles the shape: 2 + 12 + 2 pixels in the widest rows, again with one empty row
// and column at the top left of the 17.
TEST(TrayBadgeTest, ThirtyTwoPixelsRadiusEightRingTwo) {
  const std::vector<std::string> want = {
      ".................", "......######.....", "....##########...", "...####oooo####..",
      "..###oooooooo###.", "..##oooooooooo##.", ".###oooooooooo###", ".##oooooooooooo##",
      ".##oooooooooooo##", ".##oooooooooooo##", ".##oooooooooooo##", ".###oooooooooo###",
      "..##oooooooooo##.", "..###oooooooo###.", "...####oooo####..", "....##########...",
      "......######.....",
  };
  EXPECT_EQ(corner(32, 2, 255, 176), want);
}

TEST(TrayBadgeTest, KindZeroAndWrongLengthsStayUnchanged) {
  // Filled with 7 instead of 0, so that a write of either zeros or badge colours would show.
  std::vector<std::uint8_t> pic(16 * 16 * 4, 7);
  const auto before = pic;
  badge_tray_icon(pic, 16, 16, 0);
  EXPECT_EQ(pic, before);
  // One byte short of 16 × 16 × 4. The badge must leave such a buffer alone, as painting the
  // bottom-right pixel would write past its end.
  std::vector<std::uint8_t> short_one(16 * 16 * 4 - 1, 7);
  badge_tray_icon(short_one, 16, 16, 2);
  EXPECT_EQ(short_one, std::vector<std::uint8_t>(16 * 16 * 4 - 1, 7));
  // A wide picture: the dot's size from the shorter side, in the bottom-right corner.
  std::vector<std::uint8_t> wide(32 * 16 * 4, 0);
  badge_tray_icon(wide, 32, 16, 1);
  // The shorter side 16 gives radius 4 and a corner of 9, so the centre is at x = 32 - 9 + 4 = 27
  // and y = 16 - 9 + 4 = 11. Column 11, where a square picture of 16 would have it, stays
  // transparent.
  EXPECT_EQ(wide[(std::size_t{11} * 32 + 27) * 4 + 1], 194);  // the centre pixel, green
  EXPECT_EQ(wide[(std::size_t{11} * 32 + 11) * 4 + 3], 0);
  // Four bytes a pixel: 1024 is the 16 × 16 picture and 4096 the 32 × 32 one.
  EXPECT_EQ(tray_base_picture(false).rgba.size(), 1024u);
  EXPECT_EQ(tray_base_picture(true).rgba.size(), 4096u);
}

// `show` and `quit` must match in full and in lower case, while `theme-` and `access-` are
// prefixes. The parser hands on whatever follows a prefix, even nothing, so judging the word is
// left to the code that handles the click.
TEST(TrayMenuTest, IdsAndQuitCounts) {
  EXPECT_TRUE(std::holds_alternative<MenuShow>(parse_tray_menu_id("show")));
  EXPECT_TRUE(std::holds_alternative<MenuQuit>(parse_tray_menu_id("quit")));
  for (std::string_view ignored : {"showx", "quit2", "Show", "", "host-status", "them-a"})
    EXPECT_TRUE(std::holds_alternative<MenuIgnored>(parse_tray_menu_id(ignored))) << ignored;
  EXPECT_EQ(std::get<MenuTheme>(parse_tray_menu_id("theme-")).word, "");
  EXPECT_EQ(std::get<MenuTheme>(parse_tray_menu_id("theme-b")).word, "b");
  EXPECT_EQ(std::get<MenuAccess>(parse_tray_menu_id("access-")).word, "");
  EXPECT_EQ(std::get<MenuAccess>(parse_tray_menu_id("access-unattended")).word, "unattended");

  // The first argument is the app-mode host's own count, empty when no such host is active, and
  // the second is the tracked count. Without a host the tracked 3 are ignored; with one, a viewer
  // known to either side is enough to give a count above zero.
  EXPECT_EQ(quit_client_count(std::nullopt, 3), 0u);  // not starting, running or restarting
  EXPECT_EQ(quit_client_count(2, 0), 2u);
  EXPECT_EQ(quit_client_count(0, 1), 1u);
  EXPECT_EQ(quit_client_count(0, 0), 0u);

  const auto en = tray_menu_texts(Lang::en);
  EXPECT_EQ(en.show, "Show window");
  EXPECT_EQ(en.access_items,
            (std::array<std::string, 3>{"Off", "While the app is open", "Unattended"}));
  EXPECT_NE(tray_menu_texts(Lang::de).show, en.show);
}

// The shell's tray item, recording what it was given.
class RecordingPort : public TrayPort {
 public:
  void set_status_text(const std::string& line) override { lines.push_back(line); }
  void set_tooltip(const std::string& tooltip) override { tooltips.push_back(tooltip); }
  void set_picture(const TrayPicture& picture) override { pictures.push_back(picture); }
  void set_texts(const TrayMenuTexts& t) override { texts.push_back(t); }
  void set_theme_marks(Theme theme) override { theme_marks.push_back(theme); }
  void set_access_marks(std::optional<HostRole> role) override { access_marks.push_back(role); }
  bool large_picture() const override { return large; }
  // The answer comes from `answer_yes`, which starts as No, so a test has to opt in before a
  // question can lead to an exit.
  bool confirm_quit(const std::string& text) override {
    questions.push_back(text);
    return answer_yes;
  }

  std::vector<std::string> lines, tooltips, questions;
  std::vector<TrayPicture> pictures;
  std::vector<TrayMenuTexts> texts;
  std::vector<Theme> theme_marks;
  std::vector<std::optional<HostRole>> access_marks;
  bool large = false;
  bool answer_yes = false;
};

class TrayAppTest : public ::testing::Test {
 protected:
  // The port reaches the code under test only through the managed TrayMenu, and `ui_state` reads
  // the live `state` on each call, so a setting changed by a click is seen by the next one.
  void SetUp() override {
    app.shell = &shell;
    app.language_in_force = [] { return Lang::en; };
    state = std::make_shared<settings::AppState>(std::nullopt, settings::Settings{}, Lang::en);
    app.states.manage(state);
    app.states.manage(hub);
    app.states.manage(std::make_shared<TrayMenu>(TrayMenu{port}));
    app.ui_state = [this] { return settings::ui_state(*state, "00000000"); };
  }
  // `shell` is declared after `app` and so destroyed before it; clearing the pointer keeps `app`
  // from holding a dangling one meanwhile.
  void TearDown() override { app.shell = nullptr; }

  Application app;
  RecordingShell shell;
  std::shared_ptr<settings::AppState> state;
  std::shared_ptr<TrayHub> hub = std::make_shared<TrayHub>();
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
};

TEST_F(TrayAppTest, RefreshAppliesOnlyAChangedStatusButAlwaysShowsNotices) {
  // The first refresh has nothing applied before it, so even the idle status sets line, tooltip
  // and picture.
  refresh_tray(app);
  ASSERT_EQ(port->lines, std::vector<std::string>{"This computer does not accept connections"});
  EXPECT_EQ(port->tooltips[0], "Corvane · This computer does not accept connections");
  EXPECT_EQ(port->pictures[0].width, 16u);
  EXPECT_EQ(port->pictures[0].rgba, tray_base_picture(false).rgba);  // kind 0: no badge

  // The status is the same as before, so the three lists must stay at one entry while the notice
  // still leaves the queue.
  hub->queue_notice({"t", "b"});
  refresh_tray(app);
  EXPECT_EQ(port->lines.size(), 1u);
  EXPECT_EQ(port->tooltips.size(), 1u);
  EXPECT_EQ(port->pictures.size(), 1u);
  EXPECT_TRUE(hub->take_notices().empty());  // shown (dropped without a target)

  port->large = true;
  // One app-mode viewer, given as its session, the count and the up flag. It makes the status kind
  // 2, which is the amber badge expected below on the 32-pixel picture.
  hub->with_trackers([](TrayTrackers& t) { t.of(HostSource::app) = {{4}, 1, true}; });
  refresh_tray(app);
  ASSERT_EQ(port->lines.size(), 2u);
  EXPECT_EQ(port->lines[1], "Connected clients: 1");
  EXPECT_EQ(port->pictures[1].width, 32u);
  auto want = tray_base_picture(true);
  badge_tray_icon(want.rgba, 32, 32, 2);
  EXPECT_EQ(port->pictures[1].rgba, want.rgba);

  // A language change applies the same status again in the new words.
  app.language_in_force = [] { return Lang::de; };
  // The status has not changed since the last refresh, so the third line can only come from the
  // relabelling itself.
  relabel_tray_menu(app);
  ASSERT_EQ(port->texts.size(), 1u);
  EXPECT_EQ(port->texts[0], tray_menu_texts(Lang::de));
  ASSERT_EQ(port->lines.size(), 3u);
  EXPECT_EQ(port->lines[2], tray_status_line(Lang::de, TrayStatus{1, 2, false, true}));
}

TEST_F(TrayAppTest, ThemeItems) {
  // A valid word goes to five places: the saved settings, the shell, the menu's marks, and an
  // event whose payload is the word as a JSON string, sent without a window label.
  on_tray_menu_event(app, "theme-b");
  EXPECT_EQ(settings::settings_snapshot(*state).app.theme, Theme::b);
  EXPECT_EQ(shell.themes, std::vector<Theme>{Theme::b});
  EXPECT_EQ(port->theme_marks, std::vector<Theme>{Theme::b});
  ASSERT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.emitted[0].event, "theme-changed");
  EXPECT_EQ(shell.emitted[0].json, "\"b\"");
  EXPECT_FALSE(shell.emitted[0].label);

  // A theme that is none, and the bare prefix: the marks put back, nothing else.
  for (std::string_view id : {"theme-x", "theme-", "theme-d"}) {
    on_tray_menu_event(app, id);
    EXPECT_EQ(port->theme_marks.back(), Theme::b) << id;
  }
  // One call for the accepted theme and one for each of the three rejected ids.
  EXPECT_EQ(port->theme_marks.size(), 4u);
  EXPECT_EQ(shell.themes.size(), 1u);
  EXPECT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(settings::settings_snapshot(*state).app.theme, Theme::b);
}

TEST_F(TrayAppTest, AccessItemsAskTheMainPage) {
  std::optional<HostRole> role;
  app.close_probes.host_role = [&] { return role; };
  // A click does not change the role. The marks are set back to the role in force, here none, and
  // the main window is shown and sent the word to act on.
  on_tray_menu_event(app, "access-app");
  EXPECT_EQ(port->access_marks, std::vector<std::optional<HostRole>>{std::nullopt});
  EXPECT_EQ(shell.shown, 1);
  ASSERT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.emitted[0].event, "host-access-request");
  EXPECT_EQ(shell.emitted[0].json, "\"app\"");
  // The probe holds `role` by reference, so the next click already sees the new value.
  role = HostRole::unattended;
  // Unlike a theme, an empty access word is passed on to the page as an empty string.
  on_tray_menu_event(app, "access-");
  EXPECT_EQ(port->access_marks.back(), HostRole::unattended);
  EXPECT_EQ(shell.shown, 2);
  EXPECT_EQ(shell.emitted[1].json, "\"\"");
  // Show, and ids that only look like menu ids.
  on_tray_menu_event(app, "show");
  EXPECT_EQ(shell.shown, 3);
  for (std::string_view id : {"showx", "quit2", "host-status"}) on_tray_menu_event(app, id);
  EXPECT_EQ(shell.shown, 3);
  EXPECT_EQ(shell.emitted.size(), 2u);
  EXPECT_TRUE(shell.exits.empty());
}

TEST_F(TrayAppTest, QuitAsksOnlyWhileAppModeViewersAreConnected) {
  // No app-mode host running: three service viewers do not count.
  hub->with_trackers([](TrayTrackers& t) { t.of(HostSource::service) = {{1, 2, 3}, 3, true}; });
  // No `app_host_clients` probe is set yet, which counts as no app-mode host, so the program exits
  // at once with code 0.
  on_tray_menu_event(app, "quit");
  EXPECT_TRUE(port->questions.empty());
  EXPECT_EQ(shell.exits, std::vector<int>{0});

  // Running with 2 clients in its view, none tracked: asked with 2; No keeps running.
  std::optional<std::uint64_t> view_clients = 2;
  app.close_probes.app_host_clients = [&] { return view_clients; };
  on_tray_menu_event(app, "quit");
  ASSERT_EQ(port->questions.size(), 1u);
  EXPECT_NE(port->questions[0].find('2'), std::string::npos) << port->questions[0];
  EXPECT_EQ(shell.exits.size(), 1u);
  // The same click now asks a second time and exits, which brings both lists to two entries.
  port->answer_yes = true;
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(shell.exits, (std::vector<int>{0, 0}));
  // Running with none connected: at once.
  view_clients = 0;
  // With a count of 0 the question list stays at two while the exits go up to three.
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(port->questions.size(), 2u);
  EXPECT_EQ(shell.exits.size(), 3u);
}

}  // namespace
}  // namespace corvane::tray
