// The reports of standard output built from what the host and the window say: what a line
// cannot carry is left out so that the rest still arrives, and the window's and the pointer's
// lines come only when something changed.
#include <gtest/gtest.h>

#include "zv/standin/lines.hpp"
#include "zv/standin/window_core.hpp"

namespace zv::standin {
namespace {

proto::DisplayInfo display(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::string name) {
  proto::DisplayInfo d;
  d.display_id = id;
  d.width = w;
  d.height = h;
  d.name = std::move(name);
  return d;
}

TEST(StandinReports, DisplaysCarryTheCapturedModesAndOnlyMonitorsTheLineCanHold) {
  proto::DisplayList list;
  list.generation = 5;
  auto a = display(1, 2560, 1440, "Dell U2419H");
  a.primary = true;
  a.captured = true;
  a.native = proto::DisplayMode{2560, 1440, {143912, 120000, 0}};
  a.modes = {{2560, 1440, {59951}}, {20000, 10, {60000}}, {1280, 720, {}}};
  auto b = display(2, 1920, 1080, "a\x01:b\u202E,c");
  b.virtual_display = true;
  list.displays = {a,
                   b,
                   display(0, 800, 600, "zero"),
                   display(256, 800, 600, "big"),
                   display(2, 640, 480, "twice"),
                   display(3, 0, 480, "no size")};
  EXPECT_EQ(displays_line(list),
            "DISPLAYS generation=5 count=6 captured=1 native=2560x1440@143.912/120 "
            "modes=2560x1440@59.951,1280x720 "
            "monitors=1:2560x1440:p:Dell%20U2419H,2:1920x1080:v:a%3Ab%2Cc");
  // A name longer than 32 characters is cut; an empty one is "-".
  proto::DisplayList names;
  names.displays = {display(1, 800, 600, std::string(40, 'n')), display(2, 800, 600, "")};
  const std::string line = displays_line(names);
  EXPECT_NE(line.find("1:800x600:-:" + std::string(32, 'n') + ","), std::string::npos) << line;
  EXPECT_NE(line.find("2:800x600:-:-"), std::string::npos) << line;
}

TEST(StandinReports, RatesAndNamesAsTheLinesWriteThem) {
  EXPECT_EQ(rate_text(60000), "60");
  EXPECT_EQ(rate_text(59940), "59.94");
  EXPECT_EQ(rate_text(1'000'000), "1000");
  EXPECT_EQ(rate_text(1'000'001), "");
  EXPECT_EQ(rate_text(0), "");
  EXPECT_EQ(percent_encode("Q3 report.pdf"), "Q3%20report.pdf");
  EXPECT_EQ(percent_encode("caf\xc3\xa9=%"), "caf%C3%A9%3D%25");
  probe::SendJobUpdate u;
  u.job = 4;
  u.state = probe::SendJobUpdate::State::Failed;
  u.code = 0x010b;
  proto::ClipboardFormatList offer;
  offer.transaction_id = 9;
  offer.files_too_large = 2;
  EXPECT_EQ(clipfiles_line(offer), "CLIPFILES seq=9 dir=from_host reason=bytes");
  offer.files_too_large = 7;
  EXPECT_EQ(clipfiles_line(offer), "CLIPFILES seq=9 dir=from_host reason=other");
  EXPECT_EQ(files_line(u, "drop", ""),
            "FILES job=4 state=failed source=drop name= items=0 files_done=0 files_total=0 sent=0 "
            "acked=0 total=0 code=0x010b");
}

TEST(StandinReports, WindowLinesOnlyOnChange) {
  WindowReport report;
  WindowFacts f;
  f.handle = 0x1A2B;
  f.rect = {10, 20, 1280, 720};
  f.monitor = WindowRect{0, 0, 1920, 1080};
  f.focused = true;
  EXPECT_EQ(report.update(f),
            "WINDOW hwnd=0x1a2b rect=10,20,1280,720 monitor=0,0,1920,1080 mode=windowed "
            "state=shown focused=1");
  EXPECT_EQ(report.update(f), std::nullopt);
  f.minimized = true;
  EXPECT_NE(report.update(f), std::nullopt);
  // The monitor holding the middle of the window, else one it overlaps.
  const std::vector<WindowRect> mons{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(monitor_of({1800, 100, 400, 300}, mons), (WindowRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(monitor_of({-100, -100, 150, 150}, mons), (WindowRect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitor_of({5000, 0, 10, 10}, mons), std::nullopt);
}

TEST(StandinReports, PointerWordsAtTheEdgeAndForActivity) {
  UiWatch ui("F1");
  struct Step {
    std::int32_t y;
    std::uint64_t at_ms;
    std::vector<std::string_view> words;
  };
  const Step steps[] = {
      {100, 0, {"activity"}},
      {1, 100, {"edge"}},       // reaches the top rows; activity not yet due
      {0, 200, {}},             // still at the edge
      {50, 600, {"activity"}},  // left it: re-armed
      {1, 700, {"edge"}},
      {1, 1100, {"activity"}},
  };
  for (const auto& s : steps) EXPECT_EQ(ui.pointer(10, s.y, s.at_ms), s.words) << s.at_ms;
  EXPECT_EQ(ui.key("F1"), "panel_toggle");
  EXPECT_EQ(ui.key("F2"), std::nullopt);
  ui.set_overlay_key("F12");
  EXPECT_EQ(ui.key("F12"), "panel_toggle");
}

}  // namespace
}  // namespace zv::standin
