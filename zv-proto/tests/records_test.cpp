// Agent commands, service records and the pointer trigger of the GPU clock floor.

#include <gtest/gtest.h>

#include <thread>

#include "zv/proto/records/agent.hpp"
#include "zv/proto/records/display_table.hpp"
#include "zv/proto/records/floor.hpp"

using namespace zv::proto;

TEST(AgentCommand, VariantOrderAndTexts) {
  using namespace agent_cmd;
  struct Case {
    AgentCommand cmd;
    std::size_t index;
    const char* text;
  };
  const Case cases[] = {
      {SetBitrate{5000000}, 0, "SetBitrate(5000000)"},
      {SetFps{60}, 1, "SetFps(60)"},
      {RequestIdr{}, 2, "RequestIdr"},
      {Wake{}, 3, "Wake"},
      {Gate{true, MonoNs{18446744073709551615u}}, 5,
       "Gate { closed: true, at: MonoNs(18446744073709551615) }"},
      {Stop{}, 6, "Stop"},
      {agent_cmd::LtrAck{LtrSlot{255}, FrameId{0}}, 9,
       "LtrAck { slot: LtrSlot(255), frame_id: FrameId(0) }"},
      {Recover{FrameId{90}, FrameId{88}, 1}, 11,
       "Recover { lost_frame_id: FrameId(90), last_good_frame_id: FrameId(88), attempt: 1 }"},
      {FrameRefused{FrameId{4711}}, 14, "FrameRefused { frame_id: FrameId(4711) }"},
      {StreamResolution{{3, 0, 1920, 1080, 60000}}, 16,
       "StreamResolution(ResolutionRequest { id: 3, mode: 0, width: 1920, height: 1080, "
       "refresh_mhz: 60000 })"},
      {SetSessionCodec{VideoCodec::Hevc}, 21, "SetSessionCodec(Hevc)"},
      {SetAudio{{true, false, 10, 96, false}}, 24,
       "SetAudio(AudioMode { on: true, keepalive: false, frame_ms: 10, bitrate_kbps: 96, "
       "mute_host: false })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.index(), c.index) << c.text;
    EXPECT_EQ(to_string(c.cmd), c.text);
  }
  EXPECT_EQ(std::variant_size_v<AgentCommand>, 25u);
}

TEST(SessionChange, WindowsReasons) {
  using K = SessionChange::Kind;
  const std::pair<std::uint32_t, K> cases[] = {{1, K::ConsoleConnect}, {2, K::ConsoleDisconnect},
                                               {3, K::Other},          {4, K::Other},
                                               {5, K::Logon},          {6, K::Logoff},
                                               {7, K::Lock},           {8, K::Unlock},
                                               {9, K::Other},          {14, K::Other},
                                               {0, K::Other}};
  for (auto [reason, kind] : cases) {
    const auto s = SessionChange::from_windows_reason(reason, 42);
    EXPECT_EQ(s.kind, kind) << reason;
    EXPECT_EQ(s.session_id, 42u);
  }
  EXPECT_EQ(to_string(SessionChange::from_windows_reason(1, 1)), "ConsoleConnect(1)");
  EXPECT_EQ(to_string(SessionChange::from_windows_reason(3, 7)), "Other(7)");
}

namespace {

std::uint64_t g_now = 0;
std::uint64_t test_clock() noexcept {
  return g_now;
}

struct FloorFixture : ::testing::Test {
  void SetUp() override {
    g_now = 10'000'000'000;  // 10 s
    shared->session = true;
  }
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  FloorCursor cursor{FloorHandle{shared}, &test_clock};
};

}  // namespace

TEST_F(FloorFixture, SameStateTwiceTriggersOnce) {
  cursor.on_cursor_change({0, 10, 20, 1});
  cursor.on_cursor_change({0, 10, 20, 1});
  EXPECT_EQ(shared->trig_cursor.load(), 1u);
  EXPECT_EQ(shared->pokes.load(), 1u);
  EXPECT_EQ(shared->first_unread.load(), g_now * 4 + 2);
  EXPECT_EQ(cursor.change().last.load(), pack_pointer_state({0, 10, 20, 1}));
  EXPECT_EQ(pack_pointer_state({0, 0xABCD, 0x1234, 0x56}), 0x1'56'ABCD'1234u);
  EXPECT_NE(pack_pointer_state({}), 0u);
}

TEST_F(FloorFixture, EventTimesAreClampedToHalfASecondBack) {
  struct Case {
    std::int64_t offset_ns;  // event time relative to now; 0 = no time
    std::uint64_t want_offset_back;
  };
  const Case cases[] = {{-2'000'000'000, 500'000'000}, {1'000'000'000, 0}, {-100, 100}};
  std::uint16_t a = 1;
  for (const auto& c : cases) {
    shared->last_ns = 0;
    const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(g_now) + c.offset_ns);
    cursor.on_cursor_change({t, a++, 0, 0});
    EXPECT_EQ(shared->last_ns.load(), g_now - c.want_offset_back) << c.offset_ns;
  }
  // The first unread trigger stays the earliest one (the first call above).
  EXPECT_EQ(shared->first_unread.load(), (g_now - 500'000'000) * 4 + 2);
  EXPECT_EQ(shared->trig_cursor.load(), 3u);

  // A clock reading 0 still packs a non-zero trigger.
  shared->first_unread = 0;
  g_now = 0;
  cursor.on_cursor_change({0, 99, 0, 0});
  EXPECT_EQ(shared->first_unread.load(), 1u * 4 + 2);
}

TEST_F(FloorFixture, NoSessionStoresStateButCountsNothing) {
  shared->session = false;
  shared->armed = true;
  cursor.on_cursor_change({0, 5, 5, 5});
  EXPECT_EQ(cursor.change().last.load(), pack_pointer_state({0, 5, 5, 5}));
  EXPECT_EQ(shared->pokes.load(), 0u);
  EXPECT_EQ(shared->first_unread.load(), 0u);
  EXPECT_TRUE(shared->armed.load());
  // After the session starts the same state is no change.
  shared->session = true;
  cursor.on_cursor_change({0, 5, 5, 5});
  EXPECT_EQ(shared->pokes.load(), 0u);
}

TEST_F(FloorFixture, OnlyTheArmedTransitionWakesTheThread) {
  Parker parker;
  shared->thread = &parker;
  std::atomic<int> woken{0};
  shared->armed = true;
  std::thread floor([&] {
    parker.park();
    woken.fetch_add(1);
  });
  cursor.on_cursor_change({0, 1, 0, 0});
  floor.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(shared->armed.load());
  cursor.on_cursor_change({0, 2, 0, 0});  // not armed: counted, but nobody is woken
  EXPECT_EQ(shared->trig_cursor.load(), 2u);
  shared->thread = nullptr;
}

TEST_F(FloorFixture, DiagnosticText) {
  const std::string s = to_string(cursor);
  EXPECT_TRUE(s.starts_with("FloorCursor { handle: FloorHandle { shared: Shared { session: true, "))
      << s;
  EXPECT_TRUE(s.ends_with("thread: None, done: false } }, change: CursorChange { last: 0 } }"))
      << s;
}

TEST(DisplayTableSource, HandsOutOnlyChangedTables) {
  DisplayTableSource src(0);
  // The first query always yields a table, even with no outputs.
  auto first = src.table_if_changed(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_TRUE(first->displays.empty());
  EXPECT_FALSE(src.table_if_changed(std::nullopt));

  src.set_outputs({{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 0, 1},
                   {"\\\\.\\DISPLAY2", -1920, 0, 1920, 1200, true, 1, 2},
                   {"detached", 0, 0, 800, 600, false, 2, 3}});
  auto t = src.table_if_changed(std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->generation, 2u);
  ASSERT_EQ(t->displays.size(), 2u);
  EXPECT_TRUE(t->displays[0].primary);
  EXPECT_TRUE(t->displays[0].captured);
  EXPECT_EQ(t->displays[0].display_id, 1u);
  EXPECT_FALSE(t->displays[1].primary);
  EXPECT_FALSE(t->displays[1].captured);
  EXPECT_EQ(t->displays[1].origin_x, -1920);
  EXPECT_EQ(t->displays[1].height, 1200u);
  EXPECT_FALSE(src.table_if_changed(std::nullopt));
  EXPECT_EQ(src.current_entries().size(), 2u);

  // Selecting another output alone gives a new table.
  auto sel = src.table_if_changed(std::uint8_t{1});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->generation, 3u);
  EXPECT_TRUE(sel->displays[1].captured);

  // A rename or a move with the same number of outputs is a change.
  src.set_outputs({{"renamed", 0, 0, 1920, 1080, true, 0, 1},
                   {"\\\\.\\DISPLAY2", -1920, 0, 1920, 1200, true, 1, 2}});
  EXPECT_TRUE(src.table_if_changed(std::uint8_t{1}));
  src.set_outputs({{"renamed", 0, 0, 1920, 1080, true, 0, 1},
                   {"\\\\.\\DISPLAY2", -1280, 0, 1920, 1200, true, 1, 2}});
  auto moved = src.table_if_changed(std::uint8_t{1});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->generation, 5u);
  EXPECT_EQ(src.default_selected(), 0u);
}
