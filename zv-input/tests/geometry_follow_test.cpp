#include "injection_rig.hpp"

namespace zv::input {
namespace {

using namespace zv::platform;
using namespace testing;

InputRecord abs_move(std::uint32_t nx, std::uint32_t ny) {
  return InputRecord::mouse(static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), 0,
                            MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

// The record of one absolute move injected now.
InputRecord move_record(Rig& rig, InjectionWorker& w, MoveAbs m) {
  rig.rec->batches.clear();
  w.turn(rig.batch({m}));
  const auto all = rig.rec->all();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? InputRecord{} : all.back();
}

TEST(GeometryFollow, DisplayModeWord) {
  Rig rig;
  auto word = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto c = Rig::config();
  c.display_mode = word;
  auto w = rig.start(c);
  w->turn(std::nullopt);

  // Without bit 63 the word is only remembered.
  const std::uint64_t rotated = pack_display_mode({1080, 1920, 90});
  word->store(rotated & ~kDisplayModeValid);
  w->turn(std::nullopt);
  EXPECT_EQ(rig.stats->geometry_updates, 0u);
  EXPECT_EQ(w->injector().geometry(), (InjectionGeometry{0, 0, 1920, 1080, 0}));

  // Published valid: the display is now 1080 × 1920 turned by 90°, and the virtual screen
  // is read again from the system.
  rig.system_screen = {0, 0, 1920, 1080};
  word->store(rotated);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().geometry(), (InjectionGeometry{0, 0, 1080, 1920, 90}));
  EXPECT_EQ(rig.stats->geometry_updates, 1u);
  EXPECT_EQ(rig.stats->geometry_word, rotated);
  EXPECT_EQ(rig.log.count("геометрия инъекции ввода обновлена по смене режима дисплея"), 1u);
  EXPECT_EQ(rig.log.count("rotation=90"), 1u);
  // The 90° mapping: the top-left corner of the picture is the top-right of the desktop.
  EXPECT_EQ(move_record(rig, *w, MoveAbs{0, 0}), abs_move(65535, 0));

  // The same word again changes nothing.
  w->turn(std::nullopt);
  EXPECT_EQ(rig.stats->geometry_updates, 1u);
}

TEST(GeometryFollow, ModeChangeTakesTheOriginOfTheCapturedOutput) {
  for (const bool with_cell : {true, false}) {
    SCOPED_TRACE(with_cell);
    Rig rig;
    rig.system_screen = {0, 0, 3840, 1080};
    auto word = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto c = Rig::config();
    c.display_mode = word;
    c.host_display = 1;
    c.origin_x = 5;
    if (with_cell) c.origin_cell = cell;
    rig.outputs[1] = {"second", 0, 0};
    rig.outputs[2] = {"first", 1920, 0};
    rig.captured = 2;  // capture was switched to display 2 since the start
    auto w = rig.start(c);
    word->store(pack_display_mode({1920, 1080, 0}));
    w->turn(std::nullopt);
    EXPECT_EQ(w->injector().geometry().origin_x, with_cell ? 1920 : 5);
    EXPECT_EQ(cell->load(), with_cell ? pack_origin(1920, 0) : 0u);
  }
}

TEST(GeometryFollow, MonitorAddedOnTheLeft) {
  Rig rig;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto c = Rig::config();
  c.origin_cell = cell;
  c.host_display = 1;
  rig.outputs[1] = {"DP-1", 0, 0};
  auto w = rig.start(c);
  const MoveAbs middle{32768, 0};
  const InputRecord before = move_record(rig, *w, middle);
  EXPECT_EQ(before, abs_move(960u * 65535u / 1919u, 0));

  rig.advance(250ms);
  w->turn(std::nullopt);  // the first poll learns the layout
  const auto updates = rig.stats->geometry_updates.load();

  // A monitor appears left of the captured one; the display side does not know it yet.
  rig.system_screen = {-1920, 0, 3840, 1080};
  rig.outputs.clear();
  rig.advance(250ms);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().virtual_screen(), rig.system_screen);
  EXPECT_EQ(rig.stats->geometry_updates, updates + 1);
  EXPECT_EQ(rig.log.count("геометрия инъекции ввода обновлена по смене раскладки мониторов"), 2u);
  // The captured display is still at desktop 0: the same point is now further right.
  EXPECT_EQ(move_record(rig, *w, middle), abs_move((1920u + 960u) * 65535u / 3839u, 0));

  // The display side learns the new layout (the captured display moved right) a few polls
  // later: the origin follows without another layout change.
  for (int i = 0; i < 3; ++i) {
    rig.advance(250ms);
    w->turn(std::nullopt);
  }
  rig.outputs[1] = {"DP-1", 1920, 0};
  rig.advance(250ms);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().geometry().origin_x, 1920);
  EXPECT_EQ(cell->load(), pack_origin(1920, 0));
  EXPECT_EQ(rig.stats->geometry_updates, updates + 2);

  // Found twice: no more lookups, so a later answer of the display side is not taken.
  rig.advance(250ms);
  w->turn(std::nullopt);
  rig.outputs[1] = {"DP-1", 7, 7};
  for (int i = 0; i < 5; ++i) {
    rig.advance(250ms);
    w->turn(std::nullopt);
  }
  EXPECT_EQ(w->injector().geometry().origin_x, 1920);
}

TEST(GeometryFollow, OriginLookupGivesUpAfterTwentyPolls) {
  Rig rig;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto c = Rig::config();
  c.origin_cell = cell;
  auto w = rig.start(c);
  rig.system_screen = {-1920, 0, 3840, 1080};
  for (int i = 0; i < 20; ++i) {
    rig.advance(250ms);
    w->turn(std::nullopt);
  }
  rig.outputs[0] = {"DP-1", 1920, 0};
  rig.advance(250ms);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().geometry().origin_x, 0);
}

TEST(GeometryFollow, LayoutChangeWithoutOriginCell) {
  Rig rig;
  rig.outputs[0] = {"DP-1", 1920, 0};
  auto w = rig.start();
  rig.system_screen = {-1920, 0, 3840, 1080};
  rig.advance(250ms);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().virtual_screen(), rig.system_screen);
  EXPECT_EQ(w->injector().geometry().origin_x, 0);
  EXPECT_EQ(rig.log.count("по смене раскладки мониторов"), 1u);
}

TEST(GeometryFollow, ConfiguredScreenProviderIsPolled) {
  Rig rig;
  auto c = Rig::config();
  c.virtual_screen_source = [] { return VirtualScreen{0, 0, 5120, 1440}; };
  auto w = rig.start(c);
  rig.advance(250ms);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().virtual_screen(), (VirtualScreen{0, 0, 5120, 1440}));
}

TEST(GeometryFollow, DisplayTable) {
  Rig rig;
  rig.system_screen = {0, 0, 4480, 1440};
  auto table = std::make_shared<AgentDisplayTable>();
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto c = Rig::config();
  c.display_table = table;
  c.origin_cell = cell;
  auto w = rig.start(c);

  table->publish({{0, 0, 1920, 1080, 0, 1}, {1920, 0, 2560, 1440, 0, 3}, {100, 0, 0, 0, 0, 4}},
                 true, 1);
  // A move addressed to display 3 lands there; the next one on the captured display again.
  EXPECT_EQ(move_record(rig, *w, MoveAbs{0, 0, 3}), abs_move(1920u * 65535u / 4479u, 0));
  EXPECT_EQ(move_record(rig, *w, MoveAbs{0, 0, 0}), abs_move(0, 0));
  EXPECT_EQ(move_record(rig, *w, MoveAbs{0, 0, 1}), abs_move(0, 0));
  // Width 0 counts as 1: the far edge of that display is its only column.
  EXPECT_EQ(move_record(rig, *w, MoveAbs{65536, 0, 4}), abs_move(100u * 65535u / 4479u, 0));
  // A display the table does not list: the captured display.
  EXPECT_EQ(move_record(rig, *w, MoveAbs{0, 0, 9}), abs_move(0, 0));
  EXPECT_EQ(rig.stats->geometry_updates, 0u);

  // The captured display moves in the table: the injector's origin follows.
  table->publish({{2560, 0, 1920, 1080, 0, 1}, {0, 0, 2560, 1440, 0, 3}}, true, 1);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().geometry().origin_x, 2560);
  EXPECT_EQ(cell->load(), pack_origin(2560, 0));
  EXPECT_EQ(rig.stats->geometry_updates, 1u);
  EXPECT_EQ(rig.log.count("геометрия инъекции ввода обновлена по таблице дисплеев агента"), 1u);

  // An invalid table, or one without the current display, changes nothing.
  table->publish({{0, 0, 1920, 1080, 0, 1}}, false, 1);
  w->turn(std::nullopt);
  table->publish({{0, 0, 1920, 1080, 0, 3}}, true, 1);
  w->turn(std::nullopt);
  EXPECT_EQ(w->injector().geometry().origin_x, 2560);
  EXPECT_EQ(rig.stats->geometry_updates, 1u);
}

TEST(GeometryFollow, OriginForCapture) {
  Rig rig;
  auto locate = rig.platform().locate_output;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  rig.outputs[2] = {"HDMI-1", -1280, 200};
  auto found = input_origin_for_capture(Rig::config(), 2, cell, locate);
  EXPECT_EQ(found.origin_x, -1280);
  EXPECT_EQ(found.origin_y, 200);
  EXPECT_EQ(found.host_display, 2);
  EXPECT_EQ(found.origin_cell, cell);
  EXPECT_EQ(cell->load(), pack_origin(-1280, 200));
  EXPECT_EQ(rig.log.count("инъекция: начало координат — вывод захвата"), 1u);

  auto missing = input_origin_for_capture(Rig::config(), 5, cell, locate);
  EXPECT_EQ(missing.origin_x, 0);
  EXPECT_EQ(missing.origin_cell, nullptr);
  EXPECT_EQ(rig.log.count("инъекция: вывод захвата не найден, начало координат (0, 0)"), 1u);
}

TEST(GeometryFollow, PackedWords) {
  EXPECT_EQ(pack_display_mode({0, 0, 45}), kDisplayModeValid | (1ull << 32) | (1ull << 2));
  EXPECT_EQ(unpack_display_mode(pack_display_mode({3840, 2160, 270})),
            (DisplayMode{3840, 2160, 270}));
  EXPECT_EQ(origin_x_of(pack_origin(-1920, -5)), -1920);
  EXPECT_EQ(origin_y_of(pack_origin(-1920, -5)), -5);
}

}  // namespace
}  // namespace zv::input
