// The numbered display table of the capturing process and the service's copy of it.
#include "display_table/table.hpp"

#include <cmath>

#include "display_fakes.hpp"
#include "display_table/agent_table.hpp"

namespace zv::host::display {
namespace {

using testing::lm;
using testing::LogCapture;

HostDisplay display(std::string key, std::int32_t x, std::int32_t y, std::uint8_t dxgi,
                    std::uint32_t w = 1920, std::uint32_t h = 1080) {
  HostDisplay d;
  d.key = key;
  d.gdi = std::move(key);
  d.origin_x = x;
  d.origin_y = y;
  d.width = w;
  d.height = h;
  d.refresh_mhz = 60000;
  d.dxgi = dxgi;
  d.modes = {lm(w, h, 60)};
  return d;
}

std::vector<std::pair<std::string, int>> numbered(const std::vector<DisplayEntry>& entries) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& e : entries) out.emplace_back(e.display.key, e.number);
  return out;
}

using Numbers = std::vector<std::pair<std::string, int>>;

TEST(DisplayNumbers, OriginFirstThenTopToBottomLeftToRight) {
  DisplayNumbers numbers;
  const auto first = assign_display_numbers(
      {display("C", 1920, 0, 0), display("B", -1920, 0, 1), display("A", 0, 0, 2),
       display("D", 0, -1080, 3), display("E", 0, 1080, 4)},
      numbers);
  EXPECT_EQ(numbered(first), (Numbers{{"A", 1}, {"D", 2}, {"B", 3}, {"C", 4}, {"E", 5}}));

  // Unplugged and plugged again: the old number; a new display: the next one, whatever its
  // position and however many numbers are unused now.
  const auto later = assign_display_numbers(
      {display("F", -3840, -2000, 0), display("C", 1920, 0, 1), display("A", 0, 0, 2)}, numbers);
  EXPECT_EQ(numbered(later), (Numbers{{"A", 1}, {"C", 4}, {"F", 6}}));
}

TEST(DisplayNumbers, DuplicateKeysTheFirstOnly) {
  DisplayNumbers numbers;
  auto second = display("K", 0, 0, 1);
  second.gdi = "other";
  const auto entries = assign_display_numbers({display("K", 1920, 0, 0), second}, numbers);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].display.dxgi, std::optional<std::uint8_t>(0));
}

TEST(DisplayNumbers, ExhaustedAfter255KeysAndAtMost16Displays) {
  LogCapture logs;
  DisplayNumbers numbers;
  for (int i = 0; i < 255; ++i)
    ASSERT_TRUE(display_number_for_key(numbers, "k" + std::to_string(i)));
  EXPECT_EQ(display_number_for_key(numbers, "k254"), std::optional<std::uint8_t>(255));
  EXPECT_EQ(display_number_for_key(numbers, "new"), std::nullopt);
  const auto entries =
      assign_display_numbers({display("k3", 0, 0, 0), display("new", 1920, 0, 1)}, numbers);
  EXPECT_EQ(numbered(entries), (Numbers{{"k3", 4}}));
  const auto warn = logs.with("дисплей без номера: номера 1…255 исчерпаны");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"new\""), std::string::npos);

  DisplayNumbers fresh;
  std::vector<HostDisplay> many;
  for (int i = 0; i < 17; ++i)
    many.push_back(
        display("d" + std::to_string(100 + i), 1920 * i, 0, static_cast<std::uint8_t>(i)));
  const auto kept = assign_display_numbers(std::move(many), fresh);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().number, 1);
  EXPECT_EQ(kept.back().number, 16);
  const auto over = logs.with("дисплеев больше предела DisplayList");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_NE(over[0].find("displays=17"), std::string::npos);
  EXPECT_NE(over[0].find("kept=16"), std::string::npos);
}

TEST(OfferedModes, FilteredGroupedAndOrdered) {
  std::vector<ListedMode> modes = {
      lm(1024, 768, 60, 32, true), lm(800, 600, 60, 16), lm(600, 400, 60), lm(5120, 2880, 60),
      lm(1920, 1080, 60),          lm(2160, 960, 60),    lm(640, 480, 60), lm(4096, 2025, 30)};
  for (std::uint32_t hz : {24, 25, 30, 48, 50, 60, 75, 100, 120, 60})
    modes.push_back(lm(2560, 1440, hz));
  const auto offered = offered_display_modes(modes);
  ASSERT_EQ(offered.size(), 5u);
  EXPECT_EQ(offered[0], (OfferedSize{4096, 2025, {30}}));
  EXPECT_EQ(offered[1], (OfferedSize{2560, 1440, {25, 30, 48, 50, 60, 75, 100, 120}}));
  // Equal pixel counts: the wider first.
  EXPECT_EQ(offered[2], (OfferedSize{2160, 960, {60}}));
  EXPECT_EQ(offered[3], (OfferedSize{1920, 1080, {60}}));
  EXPECT_EQ(offered[4], (OfferedSize{640, 480, {60}}));

  // The 8 highest of nine rates, and at most 64 sizes.
  std::vector<ListedMode> nine;
  for (std::uint32_t hz = 50; hz < 59; ++hz) nine.push_back(lm(1920, 1080, hz));
  EXPECT_EQ(offered_display_modes(nine)[0].refresh_hz,
            (std::vector<std::uint32_t>{51, 52, 53, 54, 55, 56, 57, 58}));
  std::vector<ListedMode> sizes;
  for (std::uint32_t w = 640; w < 640 + 70; ++w) sizes.push_back(lm(w, 480, 60));
  EXPECT_EQ(offered_display_modes(sizes).size(), 64u);
}

TEST(DisplayListBuild, FieldsAsTheViewerSeesThem) {
  DisplayNumbers numbers;
  HostDisplay a = display("A", 0, 0, 0);
  a.registry_mode = ModeSpec{2560, 1440, 144, 32};
  a.modes = {lm(1920, 1080, 60), lm(1920, 1080, 4294968)};
  a.rotation = 90;
  a.scale = 1.5f;
  // 70 bytes with a two-byte character in bytes 64 and 65: cut to 63.
  a.name = std::string(63, 'n') + "\xC3\xA9" + std::string(5, 'x');
  HostDisplay b = display("B", 1920, 0, 1);
  b.name = "";
  auto entries = assign_display_numbers({a, b}, numbers);
  const proto::DisplayList list = build_display_list(entries, 7, CaptureMark{true, 1});
  EXPECT_EQ(list.generation, 7u);
  ASSERT_EQ(list.displays.size(), 2u);
  const auto& da = list.displays[0];
  EXPECT_EQ(da.display_id, 1u);
  EXPECT_TRUE(da.primary);
  EXPECT_FALSE(da.captured);
  EXPECT_EQ(da.name, std::string(63, 'n'));
  EXPECT_EQ(da.rotation, 90u);
  EXPECT_EQ(da.scale, 1.5f);
  ASSERT_EQ(da.modes.size(), 1u);
  EXPECT_EQ(da.modes[0].refresh_mhz, (std::vector<std::uint32_t>{60000, 4294967295u}));
  ASSERT_TRUE(da.native);
  EXPECT_EQ(*da.native, (proto::DisplayMode{2560, 1440, {144000}}));
  const auto& db = list.displays[1];
  EXPECT_EQ(db.name, "B");  // no monitor name: the output's
  EXPECT_TRUE(db.captured);
  EXPECT_FALSE(db.primary);
  EXPECT_FALSE(db.native);
}

struct Enumeration {
  std::vector<HostDisplay> displays;
  std::optional<std::string> fail;
  int light = 0, full = 0;
};

DisplayTable table_over(std::shared_ptr<Enumeration> e, std::uint32_t generation = 0) {
  return DisplayTable(
      [e](bool full) -> std::expected<std::vector<HostDisplay>, std::string> {
        ++(full ? e->full : e->light);
        if (e->fail) return std::unexpected(*e->fail);
        auto out = e->displays;
        if (!full)
          for (auto& d : out) d.modes.clear();
        return out;
      },
      generation);
}

TEST(DisplayTablePoll, PublishesOnlyWhatChanged) {
  LogCapture logs;
  auto e = std::make_shared<Enumeration>();
  e->displays = {display("A", 0, 0, 0), display("B", 1920, 0, 1)};
  DisplayTable table = table_over(e);
  EXPECT_TRUE(table.snapshot().empty());

  const CaptureMark on_a{true, 0};
  auto first = table.poll(true, on_a);
  ASSERT_TRUE(first);  // nothing published yet: the light poll goes on to a full one
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(e->full, 1);
  EXPECT_EQ(logs.with("INFO zv_host::display_table: таблица дисплеев ").size(), 2u);

  // Nothing changed: the light poll stops there.
  EXPECT_FALSE(table.poll(true, on_a));
  EXPECT_EQ(e->full, 1);
  // Only the capture mark changed: a new generation.
  const auto moved = table.poll(true, CaptureMark{true, 1});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->generation, 2u);
  EXPECT_TRUE(moved->displays[1].captured);
  // A change of the modes alone is found by a full poll only.
  e->displays[0].modes.push_back(lm(1280, 720, 60));
  EXPECT_FALSE(table.poll(true, CaptureMark{true, 1}));
  const auto modes = table.poll(false, CaptureMark{true, 1});
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->generation, 3u);
  // A full poll that finds nothing new publishes nothing.
  EXPECT_FALSE(table.poll(false, CaptureMark{true, 1}));
  EXPECT_EQ(table.generation(), 3u);

  // A moved display changes the cheap fields.
  e->displays[1].origin_y = 200;
  ASSERT_TRUE(table.poll(true, CaptureMark{true, 1}));
  const auto snap = table.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1], (DisplaySnapshotEntry{"B", 1920, 200, 1920, 1080, 60000, 1, 2}));

  // Failed enumerations leave the table as it was.
  e->fail = "нет X-сервера";
  e->displays.pop_back();
  EXPECT_FALSE(table.poll(true, CaptureMark{true, 1}));
  EXPECT_FALSE(table.poll(false, CaptureMark{true, 1}));
  EXPECT_EQ(table.snapshot().size(), 2u);
  EXPECT_EQ(logs.count("таблица дисплеев: лёгкий опрос не прошёл"), 1u);
  EXPECT_EQ(logs.count("таблица дисплеев не снята"), 1u);
}

TEST(DisplayTablePoll, LightComparisonIgnoresOrderAndDuplicates) {
  auto e = std::make_shared<Enumeration>();
  e->displays = {display("A", 0, 0, 0), display("B", 1920, 0, 1)};
  DisplayTable table = table_over(e);
  ASSERT_TRUE(table.poll(false, {}));
  std::vector<HostDisplay> light = {display("B", 1920, 0, 1), display("A", 0, 0, 0),
                                    display("A", 0, 0, 0)};
  for (auto& d : light) d.modes.clear();
  EXPECT_FALSE(table.light_poll_changed(light, {}));
  light[0].scale = NAN;  // never equal
  EXPECT_TRUE(table.light_poll_changed(light, {}));
}

TEST(DisplayTablePoll, GenerationAfterTheLastIsOne) {
  auto e = std::make_shared<Enumeration>();
  e->displays = {display("A", 0, 0, 0)};
  DisplayTable table = table_over(e, 0xFFFFFFFFu);
  const auto list = table.poll(false, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generation, 1u);
}

// --- The service's copy -------------------------------------------------------------------

proto::DisplayInfo info(std::uint32_t id, std::string name = "DP-1") {
  proto::DisplayInfo d;
  d.display_id = id;
  d.width = 1920;
  d.height = 1080;
  d.name = std::move(name);
  d.scale = 1.0f;
  return d;
}

TEST(AgentDisplayTable, SanitisedAndKeptAcrossAgentRestarts) {
  LogCapture logs;
  AgentDisplayTable t;
  proto::DisplayList list{{}, 40};
  for (std::uint32_t i = 1; i <= 17; ++i) list.displays.push_back(info(i));
  list.displays[0].name = std::string(70, 'x');
  proto::DisplayMode mode{1920, 1080, {60000, 30000, 60000, 1, 2, 3, 4, 5, 6, 7, 8}};
  list.displays[0].modes.assign(65, mode);
  list.displays[0].native = proto::DisplayMode{2560, 1440, {60000, 144000}};
  apply_agent_display_table(t, list);
  ASSERT_TRUE(t.current);
  EXPECT_EQ(t.current->generation, 1u);
  const auto& d = t.current->displays;
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(d[0].name.size(), 64u);
  ASSERT_EQ(d[0].modes.size(), 64u);
  EXPECT_EQ(d[0].modes[0].refresh_mhz,
            (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 30000, 60000}));
  EXPECT_EQ(d[0].native->refresh_mhz, (std::vector<std::uint32_t>{144000}));
  EXPECT_EQ(logs.count("таблица агента обрезана до 16 дисплеев"), 1u);
  EXPECT_EQ(logs.count("таблица дисплеев агента принята"), 1u);

  // The same table again (the agent's generation moved on): nothing changes, nothing logged.
  list.generation = 41;
  apply_agent_display_table(t, list);
  EXPECT_EQ(t.current->generation, 1u);
  EXPECT_EQ(logs.count("таблица дисплеев агента принята"), 1u);

  // A new table counts up.
  proto::DisplayList other{{info(1, "HDMI-1")}, 1};
  apply_agent_display_table(t, other);
  EXPECT_EQ(t.current->generation, 2u);

  // The agent stops and a new one reports the same table: the stashed generation stays.
  stash_agent_display_table(t);
  EXPECT_FALSE(t.current);
  apply_agent_display_table(t, proto::DisplayList{{info(1, "HDMI-1")}, 1});
  EXPECT_EQ(t.current->generation, 2u);
  EXPECT_FALSE(t.stashed);
  // Another restart with a different table: counted up, the stash gone.
  stash_agent_display_table(t);
  apply_agent_display_table(t, proto::DisplayList{{info(2, "HDMI-1")}, 1});
  EXPECT_EQ(t.current->generation, 3u);
  EXPECT_FALSE(t.stashed);
}

TEST(AgentDisplayTable, NanScaleIsNeverEqualAndCounterWrapsToOne) {
  AgentDisplayTable t;
  t.counter = 0xFFFFFFFFu;
  proto::DisplayList list{{info(1)}, 1};
  list.displays[0].scale = NAN;
  apply_agent_display_table(t, list);
  EXPECT_EQ(t.current->generation, 1u);
  apply_agent_display_table(t, list);
  EXPECT_EQ(t.current->generation, 2u);
}

}  // namespace
}  // namespace zv::host::display
