#include "service/session/idle_notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/frame.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service {
namespace {

namespace ev = ipc::agent_event;

// The records of the test thread, one line each.
struct Lines {
  std::vector<std::string> all;
  std::shared_ptr<app::log::Dispatcher> dispatcher = app::log::make_dispatcher(
      *app::log::Filter::parse("trace"), [this](std::string_view l) { all.emplace_back(l); });
  app::log::ScopedDispatch here{dispatcher};

  std::string take() {
    std::string s;
    for (auto& l : all) s += l;
    all.clear();
    return s;
  }
};

struct Rig {
  Lines log;
  IdleCounters counters;
  IdleNoticeContext ctx{std::make_shared<IdleSlots>(), std::make_shared<AgentRecords>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(false),
                        AgentLinkNotice{std::make_shared<std::atomic<bool>>(false),
                                        std::make_shared<ipc::FrameQueue>(4)}};
  void handle(ipc::AgentEvent e) { handle_idle_agent_notice(std::move(e), ctx, counters); }
};

TEST(IdleNotices, CaptureLossIsGradedByItsPrefix) {
  struct Row {
    std::string reason;
    std::string level, message, logged_reason;
  };
  const std::vector<Row> rows = {
      {"capture_loss_pending ", "DEBUG", "ожидается результат восстановления", "reason=\"\""},
      {"capture_loss_pending dxgi", "DEBUG", "ожидается результат", "reason=\"dxgi\""},
      {"capture_loss_expected desk", "INFO", "ожидаемо: смена рабочего стола", "reason=\"desk\""},
      // Without its trailing space the prefix is not the expected one.
      {"capture_loss_expected", "WARN", "захват потерян без клиента",
       "reason=\"capture_loss_expected\""},
      {"device removed", "WARN", "захват потерян без клиента", "reason=\"device removed\""},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.handle(ev::CaptureLost{row.reason});
    const auto line = rig.log.take();
    EXPECT_NE(line.find(row.level), std::string::npos) << row.reason << ": " << line;
    EXPECT_NE(line.find(row.message), std::string::npos) << row.reason << ": " << line;
    EXPECT_NE(line.find(row.logged_reason), std::string::npos) << row.reason << ": " << line;
    // Every capture loss asks the agent to look at the input desktop again.
    EXPECT_TRUE(rig.ctx.link->injector_pending->load());
    auto frame = rig.ctx.link->pipe->try_recv();
    ASSERT_TRUE(frame);
    auto cut = ipc::split_frame(*frame);
    ASSERT_TRUE(cut) << row.reason;
    const auto* view = std::get_if<ipc::FrameView>(&*cut);
    ASSERT_TRUE(view) << row.reason;
    EXPECT_EQ(view->code, 0xF085);
    EXPECT_TRUE(view->payload.empty());
  }
}

TEST(IdleNotices, ParameterSetsAreClassifiedByTheFirstStartCode) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    ParameterSets want;
  };
  const std::vector<Row> rows = {
      {{}, {0, 0}},
      {{0, 0}, {0, 0}},
      {{0, 0, 1}, {0, 0}},                 // nothing after the start code
      {{0, 0, 1, 0x80}, {0, 0}},           // forbidden bit set
      {{0, 0, 0, 1, 0x67, 0x42}, {1, 1}},  // H.264 SPS after a 4-byte start code
      {{9, 0, 0, 1, 0x27}, {1, 1}},        // H.264 SPS with nal_ref_idc 1
      {{0, 0, 1, 0x68}, {0, 2}},           // a PPS first is not what is looked for
      {{0, 0, 1, 0x40, 0x01}, {1, 2}},     // HEVC VPS
      {{0, 0, 1, 0x45}, {1, 2}},           // the last of the HEVC parameter-set bytes
      {{0, 0, 1, 0x46}, {0, 2}},           // above them
      {{0, 0, 1, 0x26, 0x01}, {0, 2}},     // an HEVC IDR slice
  };
  for (const auto& row : rows)
    EXPECT_EQ(classify_parameter_sets(row.bytes), row.want) << ::testing::PrintToString(row.bytes);
}

TEST(IdleNotices, SlotsKeepWhatTheNextSessionNeeds) {
  Rig rig;
  ev::SequenceHeader header;
  header.width = 1920;
  header.height = 1080;
  header.avc444_pair = true;
  header.parameter_sets = {0, 0, 0, 1, 0x67, 0x42};
  rig.handle(header);
  rig.handle(ev::CapturedCursorShape{.width = 32, .height = 32});
  rig.handle(ev::CapturedCursorShape{.width = 48, .height = 48});
  rig.handle(ev::EncoderStatus{"nvenc", "GPU 0", "ok"});
  {
    std::lock_guard lock(rig.ctx.slots->mutex);
    ASSERT_TRUE(rig.ctx.slots->header);
    EXPECT_EQ(rig.ctx.slots->header->width, 1920u);
    ASSERT_TRUE(rig.ctx.slots->cursor);
    EXPECT_EQ(rig.ctx.slots->cursor->width, 48u);
  }
  {
    std::lock_guard lock(rig.ctx.records->mutex);
    // The status texts came after the header: its parameter-set values are kept.
    EXPECT_EQ(rig.ctx.records->encoder,
              (AgentEncoderStatus{"nvenc", "GPU 0", "ok", ParameterSets{1, 1}}));
    EXPECT_TRUE(rig.ctx.records->header_avc444);
  }
  EXPECT_EQ(rig.counters.notices.load(), 4u);
  EXPECT_EQ(rig.counters.cursor_shapes.load(), 2u);

  // A header without parameter sets still replaces the slot, and stores "none".
  header.width = 1280;
  header.parameter_sets = {1, 2, 3};
  rig.handle(header);
  {
    std::lock_guard lock(rig.ctx.records->mutex);
    EXPECT_EQ(rig.ctx.records->encoder->parameter_sets, (ParameterSets{0, 0}));
  }

  // A new agent: the old agent's pointer shape and encoder report are forgotten, the
  // header is kept.
  rig.handle(ev::EncoderUnavailable{.permanent = true, .detail = "no encoder"});
  ASSERT_TRUE(encoder_report(rig.ctx.records->encoder_unavailable));
  rig.ctx.agent_absent->store(true);
  rig.handle(ev::AgentConnected{.session_id = 3, .width = 1280, .height = 720});
  {
    std::lock_guard lock(rig.ctx.slots->mutex);
    EXPECT_FALSE(rig.ctx.slots->cursor);
    ASSERT_TRUE(rig.ctx.slots->header);
    EXPECT_EQ(rig.ctx.slots->header->width, 1280u);
  }
  EXPECT_FALSE(encoder_report(rig.ctx.records->encoder_unavailable));
  EXPECT_FALSE(rig.ctx.agent_absent->load());
  EXPECT_TRUE(rig.ctx.link->injector_pending->load());
  EXPECT_NE(rig.log.take().find("агент подключён без клиента"), std::string::npos);

  rig.handle(ev::AgentStopped{});
  EXPECT_TRUE(rig.ctx.agent_stopped->load());
  rig.handle(ev::AgentStopped{"crash"});
  const auto stopped = rig.log.take();
  EXPECT_NE(stopped.find("INFO"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("ERROR"), std::string::npos) << stopped;
}

// The agent restarted over and over by an encoder that cannot start: one warning for the
// failure, debug lines for its repetitions, whether they come between sessions or in one
// (both handlers share the records' memo), and the report stays for the next session.
TEST(IdleNotices, EncoderFailuresWarnOnceAcrossSessionsAndAreKept) {
  Rig rig;
  for (int i = 0; i < 3; ++i)
    rig.handle(ev::EncoderUnavailable{.permanent = true, .detail = "nvenc: no runtime"});
  std::string lines = rig.log.take();
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ни один бэкенд энкодера не поднялся"), 1u) << lines;
  EXPECT_EQ(count("энкодер снова не поднялся"), 2u) << lines;
  EXPECT_EQ(count("вне сессии"), 0u) << "the idle path no longer warns on its own: " << lines;

  // A session's handler holding the same memo sees a repetition, not a new failure.
  EXPECT_FALSE(
      handle_encoder_unavailable(rig.ctx.records->encoder_unavailable, true, "nvenc: no runtime"));
  const auto report = encoder_report(rig.ctx.records->encoder_unavailable);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->permanent);
  EXPECT_EQ(report->detail, "nvenc: no runtime");
}

// The agent's tables between sessions go to the one table of the process: a table the same as
// the current one changes nothing; a restarted agent reporting its predecessor's table gets
// that generation back; another table counts up.
TEST(IdleNotices, AReturningAgentGetsItsDisplayTableGenerationBack) {
  Rig rig;
  proto::DisplayList one{{proto::DisplayInfo{.display_id = 1}}, 0};
  proto::DisplayList two{{proto::DisplayInfo{.display_id = 1}, proto::DisplayInfo{.display_id = 2}},
                         0};
  const auto table = [&] { return rig.ctx.records->announcements->display_table.get(); };
  rig.handle(ev::DisplayTable{one});
  rig.handle(ev::DisplayTable{one});  // the same table: same generation, no second line
  EXPECT_EQ(table().current->generation, 1u);
  rig.handle(ev::AgentDetached{"pipe closed"});
  EXPECT_TRUE(rig.ctx.agent_absent->load());
  EXPECT_FALSE(table().current);
  rig.handle(ev::DisplayTable{one});
  EXPECT_EQ(table().current->generation, 1u);
  rig.handle(ev::DisplayTable{two});
  EXPECT_EQ(table().current->generation, 2u);
  const std::string lines = rig.log.take();
  std::size_t accepted = 0;
  for (auto at = lines.find("таблица дисплеев агента принята"); at != std::string::npos;
       at = lines.find("таблица дисплеев агента принята", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, 3u) << lines;
}

TEST(IdleNotices, ResultsAreLoggedByNameAndTheNoResultMarkerNotAtAll) {
  Rig rig;
  rig.handle(ev::ResolutionResult{.request_id = 4, .result = 1});
  rig.handle(ev::ResolutionResult{.request_id = 5, .result = 9});
  rig.handle(ev::DisplaySwitchResult{.request_id = 6, .display_id = 2, .result = 5});
  rig.handle(ev::DisplaySwitchResult{.request_id = 7, .result = kNoSwitchResult});
  const auto lines = rig.log.all;
  ASSERT_EQ(lines.size(), 3u) << rig.log.take();
  EXPECT_NE(lines[0].find("result=\"nearest\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("result=\"?\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("display: итог агента вне сессии"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("result=\"not_found\""), std::string::npos) << lines[2];
  EXPECT_EQ(rig.counters.notices.load(), 4u);
}

}  // namespace
}  // namespace zv::host::service
