// The service's forwarding of display switches and stream-resolution requests to the agent.
#include "service/display_switch/forward.hpp"

#include "display_fakes.hpp"
#include "service/resolution/forward.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {
namespace {

using display::testing::LogCapture;

// The viewer's side of the control stream: every answer decoded.
class RecordingFrames final : public ControlFrameSender {
 public:
  bool push_frame(proto::Bytes frame) override {
    if (closed) return false;
    auto view = proto::read_control_envelope(frame);
    EXPECT_TRUE(view);
    auto msg = proto::decode_control_envelope(view->msg_type, view->payload);
    EXPECT_TRUE(msg);
    messages.push_back(std::move(*msg));
    return true;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : messages)
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }
  std::vector<proto::ControlMessage> messages;
  bool closed = false;
};

std::vector<proto::AgentCommand> drain(AgentCommandChannel& ch) {
  std::vector<proto::AgentCommand> out;
  while (auto c = ch.try_recv()) out.push_back(std::move(*c));
  return out;
}

proto::AgentCommand switch_cmd(std::uint32_t id, std::uint32_t display) {
  return proto::agent_cmd::SwitchDisplay{{id, display}};
}
proto::AgentCommand resolution_cmd(std::uint32_t id, std::uint32_t mode, std::uint32_t w = 0,
                                   std::uint32_t h = 0, std::uint32_t mhz = 0) {
  return proto::agent_cmd::StreamResolution{{id, mode, w, h, mhz}};
}

TEST(AgentRequestIds, SkipZeroAndTheAgentsOwnIds) {
  AgentRequestIds ids;
  EXPECT_EQ(ids.next(), 1u);
  EXPECT_EQ(ids.next(), 2u);
  AgentRequestIds late(4294967293u);
  EXPECT_EQ(late.next(), 4294967293u);
  EXPECT_EQ(late.next(), 1u);  // 4294967294, 4294967295 and 0 are never handed out
  EXPECT_EQ(late.next(), 2u);
}

struct SwitchRig {
  std::shared_ptr<RecordingFrames> frames = std::make_shared<RecordingFrames>();
  AgentCommandChannel agent{8};
  display::ServiceDisplayTable table;
  DisplaySwitchForward st;
  std::uint32_t session_display = 0;
  std::uint32_t base = 0;

  SwitchRig() {
    st.outgoing = frames;
    st.features = kFeatMultiDisplay;
    table.with([](display::AgentDisplayTable& t) {
      proto::DisplayInfo a, b;
      a.display_id = 1;
      a.captured = true;
      b.display_id = 3;
      t.current = display::StoredDisplayTable{{a, b}, 1};
    });
    base = agent_request_ids().next();  // ids are process-wide: the next ones follow this one
  }
  void forward(std::uint32_t request_id, std::uint32_t display_id) {
    display_switch_forward_request(st, request_id, display_id, agent, table);
  }
  void result(std::uint32_t agent_id, std::uint32_t display_id, std::uint32_t result,
              std::string detail = "") {
    display_switch_on_agent_result(st, display::SwitchOutcome{detail, agent_id, display_id, result},
                                   agent, session_display, table);
  }
};

TEST(DisplaySwitchForward, OneRequestAtTheAgentAndTheQueuedOneAfterIt) {
  LogCapture logs;
  SwitchRig rig;
  rig.forward(70, 3);
  EXPECT_EQ(drain(rig.agent), std::vector<proto::AgentCommand>{switch_cmd(rig.base + 1, 3)});
  ASSERT_TRUE(rig.st.in_flight);
  EXPECT_TRUE(rig.st.restore_at_end);
  rig.st.queued = DisplaySwitchForward::Queued{71, 1};  // the gate queued one behind it

  // An answer to another request is ignored.
  rig.result(rig.base + 99, 3, 0);
  EXPECT_TRUE(rig.frames->messages.empty());
  // A successful answer: the viewer hears it, the session's display moves, the queued request
  // goes with a new agent id.
  rig.result(rig.base + 1, 3, 0);
  EXPECT_EQ(rig.frames->of<proto::DisplaySwitchState>(),
            (std::vector<proto::DisplaySwitchState>{{70, 3, 0, ""}}));
  EXPECT_EQ(rig.session_display, 3u);
  EXPECT_EQ(drain(rig.agent), std::vector<proto::AgentCommand>{switch_cmd(rig.base + 2, 1)});
  EXPECT_FALSE(rig.st.queued);
  // A failed one leaves the session's display.
  rig.result(rig.base + 2, 3, 2, "timeout");
  EXPECT_EQ(rig.session_display, 3u);
  EXPECT_EQ(rig.frames->of<proto::DisplaySwitchState>().back(),
            (proto::DisplaySwitchState{71, 3, 2, "timeout"}));
  EXPECT_EQ(logs.count("display: итог агента"), 3u);
}

TEST(DisplaySwitchForward, TheAgentsOwnReports) {
  SwitchRig rig;
  rig.forward(5, 3);
  drain(rig.agent);
  rig.session_display = 3;
  // The encoder was rebuilt: only the flag, nothing for the viewer.
  rig.result(kEncoderRebuiltId, 0, 0);
  EXPECT_TRUE(rig.st.display_switched);
  EXPECT_TRUE(rig.frames->messages.empty());
  // A move of its own: request id 0 for the viewer, the session's display 0, the request in
  // flight stays.
  rig.result(kAgentOwnId, 1, 0, "display gone");
  EXPECT_EQ(rig.frames->of<proto::DisplaySwitchState>(),
            (std::vector<proto::DisplaySwitchState>{{0, 1, 0, "display gone"}}));
  EXPECT_EQ(rig.session_display, 0u);
  EXPECT_TRUE(rig.st.in_flight);
}

TEST(DisplaySwitchForward, AnswersNeedTheFeatureAndASender) {
  SwitchRig rig;
  rig.st.features = 0;  // the viewer never sent SwitchDisplay in this session
  rig.result(kAgentOwnId, 1, 0, "display gone");
  EXPECT_TRUE(rig.frames->messages.empty());

  // The agent's channel is full: "agent busy" at once, naming the captured display.
  rig.st.features = kFeatMultiDisplay;
  AgentCommandChannel full{1};
  ASSERT_TRUE(full.try_send(proto::AgentCommand{proto::agent_cmd::RequestIdr{}}));
  display_switch_forward_request(rig.st, 9, 3, full, rig.table);
  EXPECT_EQ(rig.frames->of<proto::DisplaySwitchState>(),
            (std::vector<proto::DisplaySwitchState>{{9, 1, 2, "agent busy"}}));
  EXPECT_FALSE(rig.st.in_flight);
  EXPECT_FALSE(rig.st.restore_at_end);

  LogCapture logs;
  rig.frames->closed = true;
  display_switch_reply_without_agent(rig.st, 10, 4, "invalid", rig.table);
  EXPECT_EQ(logs.count("display: DisplaySwitchState не отправлен — канал закрыт"), 1u);
}

TEST(DisplaySwitchForward, SessionEnd) {
  SwitchRig rig;
  // Nothing forwarded: no command.
  EXPECT_FALSE(display_switch_on_session_end(rig.st, rig.agent, rig.session_display));
  EXPECT_TRUE(drain(rig.agent).empty());
  EXPECT_FALSE(rig.st.outgoing);

  SwitchRig moved;
  moved.forward(1, 3);
  drain(moved.agent);
  moved.session_display = 3;
  EXPECT_TRUE(display_switch_on_session_end(moved.st, moved.agent, moved.session_display));
  EXPECT_EQ(drain(moved.agent), std::vector<proto::AgentCommand>{switch_cmd(moved.base + 2, 0)});
  EXPECT_EQ(moved.session_display, 0u);
  EXPECT_FALSE(moved.st.in_flight);
  EXPECT_EQ(moved.st.features, 0u);
}

struct ResolutionRig {
  std::shared_ptr<RecordingFrames> frames = std::make_shared<RecordingFrames>();
  AgentCommandChannel agent{8};
  ResolutionForward st;
  std::uint32_t base = 0;
  ResolutionRig() {
    st.outgoing = frames;
    st.wants_state = true;
    base = agent_request_ids().next();
  }
  void result(std::uint32_t agent_id, std::uint32_t mode, std::uint32_t w, std::uint32_t h,
              std::uint32_t result, std::string detail = "") {
    resolution_on_agent_result(
        st, display::ResolutionResult{agent_id, mode, w, h, 60000, result, detail}, agent);
  }
};

TEST(ResolutionForward, OverrideFollowsTheForwardedRequest) {
  ResolutionRig rig;
  resolution_forward_request(rig.st, {40, 2, 2560, 1440, 0}, rig.agent);
  EXPECT_EQ(drain(rig.agent),
            std::vector<proto::AgentCommand>{resolution_cmd(rig.base + 1, 2, 2560, 1440)});
  rig.st.queued = ForwardedResolution{41, 1, 1280, 720, 0};
  // Answered "nearest" at 2560x1600: the viewer hears the agent's size, the override keeps
  // the size asked for; the queued request follows.
  rig.result(rig.base + 1, 2, 2560, 1600, 1);
  EXPECT_EQ(rig.frames->of<proto::StreamResolutionState>(),
            (std::vector<proto::StreamResolutionState>{{40, 2, 2560, 1600, 60000, 1, ""}}));
  EXPECT_EQ(rig.st.override_->get(), std::optional<ForwardedResolution>({40, 2, 2560, 1440, 0}));
  EXPECT_EQ(drain(rig.agent),
            std::vector<proto::AgentCommand>{resolution_cmd(rig.base + 2, 1, 1280, 720)});

  // A failure leaves the override; a queued request is forwarded all the same.
  rig.st.queued = ForwardedResolution{42, 0, 0, 0, 0};
  rig.result(rig.base + 2, 2, 2560, 1600, 3, "ОС отказала");
  EXPECT_EQ(rig.st.override_->get(), std::optional<ForwardedResolution>({40, 2, 2560, 1440, 0}));
  EXPECT_EQ(drain(rig.agent), std::vector<proto::AgentCommand>{resolution_cmd(rig.base + 3, 0)});
  // Host mode answered "ok" clears it.
  rig.result(rig.base + 3, 0, 3840, 2160, 0);
  EXPECT_FALSE(rig.st.override_->get());
  EXPECT_FALSE(rig.st.in_flight);
}

TEST(ResolutionForward, AgentSideRestoreGoesToViewersThatAsked) {
  LogCapture logs;
  ResolutionRig rig;
  resolution_forward_request(rig.st, {1, 1, 1280, 720, 0}, rig.agent);
  rig.result(rig.base + 1, 1, 1280, 720, 0);
  ASSERT_TRUE(rig.st.override_->get());
  resolution_forward_request(rig.st, {2, 1, 1024, 768, 0}, rig.agent);
  rig.result(kAgentOwnId, 0, 3840, 2160, 3, "no frames");
  EXPECT_EQ(rig.frames->of<proto::StreamResolutionState>().back(),
            (proto::StreamResolutionState{0, 0, 3840, 2160, 60000, 3, "no frames"}));
  EXPECT_FALSE(rig.st.override_->get());
  EXPECT_TRUE(rig.st.in_flight);  // still waiting for its own answer
  EXPECT_EQ(logs.count("resolution: агент сам вернул исходный режим — после смены не было кадров"),
            1u);

  // A viewer that never asked hears nothing of it, and its session end sends no restore.
  ResolutionRig quiet;
  quiet.st.wants_state = false;
  quiet.result(kAgentOwnId, 0, 3840, 2160, 3, "no frames");
  EXPECT_TRUE(quiet.frames->messages.empty());
  EXPECT_FALSE(resolution_on_session_end(quiet.st, quiet.agent));
  EXPECT_TRUE(drain(quiet.agent).empty());
}

TEST(ResolutionForward, BusyAgentAndSessionEnd) {
  ResolutionRig rig;
  AgentCommandChannel full{1};
  ASSERT_TRUE(full.try_send(proto::AgentCommand{proto::agent_cmd::RequestIdr{}}));
  resolution_forward_request(rig.st, {5, 1, 1280, 720, 0}, full);
  EXPECT_EQ(rig.frames->of<proto::StreamResolutionState>(),
            (std::vector<proto::StreamResolutionState>{{5, 0, 0, 0, 0, 3, "agent busy"}}));
  EXPECT_FALSE(rig.st.in_flight);

  resolution_forward_request(rig.st, {6, 1, 1280, 720, 0}, rig.agent);
  drain(rig.agent);
  rig.result(rig.base + 2, 1, 1280, 720, 0);
  EXPECT_TRUE(resolution_on_session_end(rig.st, rig.agent));
  EXPECT_EQ(drain(rig.agent), std::vector<proto::AgentCommand>{resolution_cmd(rig.base + 3, 0)});
  EXPECT_FALSE(rig.st.override_->get());
  EXPECT_FALSE(rig.st.outgoing);
  EXPECT_FALSE(rig.st.wants_state);
  // Once only.
  EXPECT_FALSE(resolution_on_session_end(rig.st, rig.agent));
}

}  // namespace
}  // namespace zv::host::service
