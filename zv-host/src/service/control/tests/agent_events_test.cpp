// The agent's events during a session: what each kind changes, the stored header and the
// CodecSwitch it may send, and the answers to pending requests when the agent goes or comes.

#include <gtest/gtest.h>

#include "media_fakes.hpp"
#include "service/control/agent_events.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
namespace ev = ipc::agent_event;

// Feeds single agent notices to handle_agent_event and checks the state they leave in the rig, the
// calls on the ports and the messages to the viewer. The result of on() is true when the notice
// led to a CodecSwitch and false otherwise. The cases cover headers before and during a session,
// an agent that connects or goes away with requests pending, and the remaining kinds one after
// another on the same rig. Every notice is handled at kAgentEventsNow, which is how a stamped IDR
// time is recognised.
constexpr MonoNs kAgentEventsNow = 50 * kSec;

// Keeps only the names of the calls, in order. Tests compare the whole vector, so an unexpected
// port call fails them just as a missing one does.
class RecordingPorts final : public AgentEventPorts {
 public:
  void send_cursor_shape(const ev::CapturedCursorShape&) override { calls.push_back("cursor"); }
  void reset_cursor_sender() override { calls.push_back("cursor_reset"); }
  void request_full_frame() override { calls.push_back("full_frame"); }
  void resolution_on_agent_result(const ev::ResolutionResult&) override {
    calls.push_back("resolution_result");
  }
  void display_switch_on_agent_result(const ev::DisplaySwitchResult&) override {
    calls.push_back("display_result");
  }
  void clipboard_agent_connected() override { calls.push_back("clip_connected"); }
  void clipboard_agent_detached() override { calls.push_back("clip_detached"); }
  std::vector<std::string> calls;
};

// A 1280x720 header with frame id 5. The two flags say whether the stream is an AVC444 pair and
// whether the agent was held at 4:2:0.
ev::SequenceHeader header_event(Bytes sets, bool pair = false, bool forced = false) {
  ev::SequenceHeader h;
  h.width = 1280;
  h.height = 720;
  h.frame_id = 5;
  h.avc444_pair = pair;
  h.yuv420_forced = forced;
  h.parameter_sets = std::move(sets);
  return h;
}

struct Events {
  bool on(const AgentNotice& n) {
    auto media = rig.media();
    return handle_agent_event(n, media, ports, kAgentEventsNow);
  }
  MediaRig rig;
  RecordingPorts ports;
};

// No session is active yet, so the header is stored and classified but the viewer is told nothing;
// the stored copy is there for activation to use.
TEST(AgentEvents, HeaderBeforeActivationIsOnlyStored) {
  Events e;
  LogCapture logs;
  EXPECT_FALSE(e.on(header_event(kH264Sps)));
  EXPECT_TRUE(e.rig.video.header.get().has_value());
  EXPECT_TRUE(e.rig.output.sent.empty());
  EXPECT_EQ(logs.matching({"DEBUG", "сохранены до активации"}).size(), 1u);
  EXPECT_EQ(e.rig.cache.header_class.get(), (ParameterSetClass{true, true, kCodecH264}));
}

// A header leads to a CodecSwitch only if its chroma arrangement and its codec both fit the
// session. An arrangement that differs, or a codec other than the session's, blocks it.
TEST(AgentEvents, HeaderOfTheSessionModeSendsCodecSwitch) {
  struct Row {
    const char* name;
    ev::SequenceHeader header;
    bool avc444;
    bool yuv420;
    // Zero means that no session codec is recorded, and the codec is then no obstacle; 1 is H.264
    // and 2 is HEVC.
    std::uint8_t session_codec;
    bool sent;
  };
  const Row rows[] = {
      {"4:2:0 header, 4:2:0 session", header_event(kH264Sps), false, false, 0, true},
      {"pair header, AVC444 session", header_event(kH264Sps, true), true, false, 0, true},
      {"4:2:0 header, AVC444 session", header_event(kH264Sps), true, false, 0, false},
      {"held at 4:2:0 in a plain session", header_event(kH264Sps, false, true), false, false, 0,
       false},
      {"HEVC header, H.264 session", header_event(kHevcVps), false, false, 1, false},
      {"HEVC header, HEVC session", header_event(kHevcVps), false, false, 2, true},
      // Short or unrecognised bytes count as the configured codec (H.264).
      {"two bytes, H.264 session", header_event({0, 0}), false, false, 1, true},
      {"an HEVC slice, H.264 session", header_event(kHevcSlice), false, false, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Events e;
    e.rig.session.session_active = true;
    e.rig.video.avc444 = r.avc444;
    e.rig.video.yuv420 = r.yuv420;
    e.rig.video.session_codec = r.session_codec;
    LogCapture logs;
    // The return value and the number of switches sent must agree.
    EXPECT_EQ(e.on(r.header), r.sent);
    EXPECT_EQ(e.rig.output.of<proto::CodecSwitch>().size(), r.sent ? 1u : 0u);
    if (!r.sent) {
      // A header that does not fit is reported in the log, so a missing switch can be explained.
      EXPECT_EQ(logs.matching({"заголовок другого режима энкодера"}).size(), 1u);
    }
  }
}

// The first forced header turns the AVC444 session into a 4:2:0 one. The second finds the session
// already changed, so it sends its own switch but logs nothing about the fallback.
TEST(AgentEvents, FallbackTo420IsLatchedAndLoggedOnce) {
  Events e;
  e.rig.session.session_active = true;
  e.rig.video.avc444 = true;
  LogCapture logs;
  EXPECT_TRUE(e.on(header_event(kH264Sps, false, true)));
  EXPECT_TRUE(e.on(header_event(kH264Sps, false, true)));
  // Both flags have to change together, because the following headers are compared with the pair
  // of them.
  EXPECT_FALSE(e.rig.video.avc444.load());
  EXPECT_TRUE(e.rig.video.yuv420.load());
  EXPECT_EQ(logs.matching({"AVC444 не поднят агентом"}).size(), 1u);
  const auto sw = e.rig.output.of<proto::CodecSwitch>();
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0].to->chroma, proto::ChromaFormat::Yuv420);
}

// A new agent knows nothing of what its predecessor was asked. Leftover requests are therefore
// answered to the viewer here, and state that described the old agent is dropped.
TEST(AgentEvents, AgentConnectedResetsAndAnswersPendingRequests) {
  Events e;
  e.rig.video.agent_absent = true;
  (void)handle_encoder_unavailable(*e.rig.video.encoder_unavailable, false, "x");
  e.rig.video.captured_shape.with([](auto& s) { s = ev::CapturedCursorShape{}; });
  // One request is in flight and another is queued, and each must get its own answer.
  e.rig.resolution.with([](ResolutionForward& r) {
    r.detached = true;
    r.in_flight = proto::ResolutionRequest{.id = 1, .mode = 1, .width = 800, .height = 600};
    r.queued = proto::ResolutionRequest{.id = 2};
  });
  e.rig.display_switch.with([](DisplaySwitchForward& d) {
    d.detached = true;
    d.queued = SwitchRequestIds{3, 2};
  });
  LogCapture logs;
  EXPECT_FALSE(e.on(ev::AgentConnected{7, 1920, 1080, 60}));

  // The cursor sender is reset before the full frame is requested.
  EXPECT_EQ(e.ports.calls,
            (std::vector<std::string>{"cursor_reset", "clip_connected", "full_frame"}));
  EXPECT_FALSE(e.rig.video.agent_absent.load());
  EXPECT_FALSE(encoder_report(*e.rig.video.encoder_unavailable).has_value());
  EXPECT_FALSE(e.rig.video.captured_shape.get().has_value());
  // The request for a full frame is stamped as the last IDR as well.
  EXPECT_EQ(e.rig.session.idr_main.get().last_idr_ns, kAgentEventsNow);
  const auto res = e.rig.output.of<proto::StreamResolutionState>();
  // The request in flight (id 1) is answered first and the queued one (id 2) after it.
  ASSERT_EQ(res.size(), 2u);
  // Nothing changed, so the answer names no mode.
  EXPECT_EQ(res[0], (proto::StreamResolutionState{1, 0, 0, 0, 0, 3, "agent restarted"}));
  EXPECT_EQ(res[1].request_id, 2u);
  const auto sw = e.rig.output.of<proto::DisplaySwitchState>();
  ASSERT_EQ(sw.size(), 1u);
  // No display is known as captured here.
  EXPECT_EQ(sw[0], (proto::DisplaySwitchState{3, 0, 2, "agent restarted"}));
  // Nothing may stay pending, or the same request could be answered again later.
  EXPECT_FALSE(e.rig.resolution.get().detached || e.rig.resolution.get().in_flight ||
               e.rig.resolution.get().queued);
  EXPECT_FALSE(e.rig.display_switch.get().detached || e.rig.display_switch.get().queued);
  EXPECT_EQ(logs.matching({"агент подключён", "session_id=7"}).size(), 1u);
}

TEST(AgentEvents, AgentDetachedAnswersWithoutTheAgentAndAsksForNoFrame) {
  Events e;
  // Stores a table first, so that there is something to set aside when the agent goes.
  e.on(ev::DisplayTable{proto::DisplayList{{proto::DisplayInfo{.display_id = 1}}, 1}});
  e.rig.display_switch.with([](DisplaySwitchForward& d) { d.in_flight = SwitchRequestIds{4, 1}; });
  EXPECT_FALSE(e.on(ev::AgentDetached{"pipe closed"}));
  // There is no agent left to produce a frame, so full_frame must not appear among the calls.
  EXPECT_EQ(e.ports.calls, std::vector<std::string>{"clip_detached"});
  EXPECT_TRUE(e.rig.video.agent_absent.load());
  EXPECT_TRUE(e.rig.display_switch.get().detached && e.rig.resolution.get().detached);
  // The table is no longer current while no agent is connected.
  EXPECT_FALSE(e.rig.cache.display_table.get().current.has_value());
  EXPECT_EQ(e.rig.cache.display_table.get().stashed->generation, 1u) << "kept for the next agent";
  EXPECT_EQ(e.rig.output.of<proto::DisplaySwitchState>().at(0).detail, "agent detached");
}

// All notices go to one rig, so state and calls add up, and the final list of port calls shows
// which kinds reached a port.
TEST(AgentEvents, EachOtherKindChangesOnlyItsOwnState) {
  Events e;
  LogCapture logs;
  EXPECT_FALSE(e.on(ev::CaptureLost{"ACCESS_LOST"}));
  // A lost capture needs a new full frame, which is stamped here and appears as the first port
  // call at the end.
  EXPECT_EQ(e.rig.session.idr_main.get().last_idr_ns, kAgentEventsNow);
  EXPECT_EQ(logs.matching({"WARN", "захват потерян", "ACCESS_LOST"}).size(), 1u);

  // An empty reason is an ordinary stop, logged as INFO, while a stated one is logged as ERROR.
  EXPECT_FALSE(e.on(ev::AgentStopped{""}));
  EXPECT_FALSE(e.on(ev::AgentStopped{"crash"}));
  EXPECT_TRUE(e.rig.session.agent_stopped.load());
  EXPECT_EQ(logs.matching({"INFO", "агент остановлен"}).size(), 1u);
  EXPECT_EQ(logs.matching({"ERROR", "агент остановлен", "crash"}).size(), 1u);

  e.on(ev::CapturedCursorShape{.width = 32, .height = 32});
  EXPECT_EQ(e.rig.video.captured_shape.get()->width, 32u);

  // Only the first report is a warning. The repeat goes to DEBUG, so an encoder that keeps failing
  // does not fill the log.
  e.on(ev::EncoderUnavailable{true, "нет NVENC"});
  e.on(ev::EncoderUnavailable{true, "нет NVENC"});
  EXPECT_TRUE(encoder_report(*e.rig.video.encoder_unavailable)->permanent);
  EXPECT_EQ(logs.matching({"WARN", "ни один бэкенд энкодера не поднялся"}).size(), 1u);
  EXPECT_EQ(logs.matching({"DEBUG", "энкодер снова не поднялся"}).size(), 1u);
  e.on(ev::EncoderStatus{"openh264", "", ""});
  EXPECT_EQ(e.rig.cache.encoder_status.get()->backend, "openh264");
  // The service's generation: one more for a different table, none for the same one.
  e.on(ev::DisplayTable{});
  e.on(ev::DisplayTable{});
  e.on(ev::DisplayTable{proto::DisplayList{{proto::DisplayInfo{.display_id = 1}}, 7}});
  // The first table gives 1, the identical one leaves it at 1 and the different one makes it 2.
  // The 7 that the agent put in its table is not used.
  EXPECT_EQ(e.rig.cache.display_table.get().current->generation, 2u);
  EXPECT_EQ(logs.matching({"таблица дисплеев агента принята"}).size(), 2u);
  e.on(ev::ResolutionResult{});
  e.on(ev::DisplaySwitchResult{});
  e.on(ev::DisplayModeChanged{2560, 1440, 144});
  EXPECT_EQ(logs.matching({"режим дисплея изменился", "in_session=true"}).size(), 1u);
  // Stops, encoder reports, display tables and mode changes call no port.
  EXPECT_EQ(e.ports.calls, (std::vector<std::string>{"full_frame", "cursor", "resolution_result",
                                                     "display_result"}));
  EXPECT_TRUE(e.rig.output.sent.empty());
}

}  // namespace
}  // namespace zv::host::service::control
