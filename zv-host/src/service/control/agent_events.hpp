#pragma once
// The agent's events during a session, one at a time in their order: each keeps the
// session's view of the agent current (the stored sequence header and whether it fits the
// session's mode, pointer shapes, full-frame requests after a capture loss or an agent
// restart, the answers to pending display and resolution requests when the agent goes or
// comes back, the clipboard session, the encoder's failure reports). The handler never ends
// the session itself: the agent-stopped flag and the encoder reports leave that to the
// control-stream task.

#include "service/control/session_media.hpp"
#include "service/control/stream_core.hpp"

namespace zv::host::service::control {

// What the handler hands on to the session's other services.
class AgentEventPorts {
 public:
  virtual ~AgentEventPorts() = default;
  // The pointer-shape sender: hands a captured shape on, or forgets everything it sent.
  virtual void send_cursor_shape(const ipc::agent_event::CapturedCursorShape& shape) = 0;
  virtual void reset_cursor_sender() = 0;
  // Asks the agent link for a full frame (nothing without a link).
  virtual void request_full_frame() = 0;
  // The agent's answers to the forwarded requests.
  virtual void resolution_on_agent_result(const ipc::agent_event::ResolutionResult& result) = 0;
  virtual void display_switch_on_agent_result(
      const ipc::agent_event::DisplaySwitchResult& result) = 0;
  // The clipboard session: a new agent (restart it when the old one was lost), the agent gone
  // (a pending request of the viewer is answered "agent_detached").
  virtual void clipboard_agent_connected() = 0;
  virtual void clipboard_agent_detached() = 0;
  // The process's record of the agent's encoder, which the control hub reports: what its
  // EncoderStatus and its sequence headers say, in session as between sessions (nothing
  // without such a record).
  virtual void record_encoder_status(const ipc::agent_event::EncoderStatus&) {}
  virtual void record_sequence_header(const ipc::agent_event::SequenceHeader&) {}
};

// Result codes of the answers given without the agent.
inline constexpr std::uint32_t kResolutionFailed = 3;
inline constexpr std::uint32_t kDisplaySwitchFailed = 2;

// True when a CodecSwitch went to the viewer.
bool handle_agent_event(const AgentNotice& notice, SessionMedia& media, AgentEventPorts& ports,
                        MonoNs now_ns);

// The answers the service gives itself when the agent cannot: a StreamResolutionState or a
// DisplaySwitchState for the request with this result and detail.
void resolution_reply_without_agent(ControlOutput& output, const proto::ResolutionRequest& request,
                                    std::uint32_t result, std::string_view detail);
// The DisplaySwitchState names the display captured now (0 when none is known).
void display_switch_reply_without_agent(SessionMedia& media, const SwitchRequestIds& request,
                                        std::uint32_t result, std::string_view detail);

}  // namespace zv::host::service::control
