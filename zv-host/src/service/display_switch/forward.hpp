#pragma once
// The service's end of a viewer's display switch, one per viewer session: one request at a
// time goes to the agent as the command SwitchDisplay, the newest waiting one stays behind
// it, the agent's outcomes are matched to the viewer's requests and answered with
// DisplaySwitchState, moves the agent made on its own are passed on, and at the session's end
// capture goes back to the start display when the viewer had moved it.
//
// Every operation runs with the caller holding the state's lock; nothing waits: the agent's
// command channel and the control-frame queue are offered without blocking.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "display_mode/display_events.hpp"
#include "display_table/agent_table.hpp"
#include "zv/proto/messages.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// The ids of the service's requests to the agent: one counter for the process, shared by
// the display-switch and the resolution forwarding, so no two requests carry the same id.
// 0 and the two ids the agent uses for its own reports (4294967294, 4294967295) are never
// handed out; the first id is 1.
class AgentRequestIds {
 public:
  explicit AgentRequestIds(std::uint32_t next = 0) : counter_(next) {}
  std::uint32_t next();

 private:
  std::atomic<std::uint32_t> counter_;
};
AgentRequestIds& agent_request_ids();
inline std::uint32_t next_agent_request_id() {
  return agent_request_ids().next();
}

// The agent's report that its encoder was rebuilt for a changed capture output.
inline constexpr std::uint32_t kEncoderRebuiltId = 4294967294u;
inline constexpr std::uint32_t kAgentOwnId = 4294967295u;

// The session's control-frame queue as these answers use it.
class ControlFrameSender {
 public:
  virtual ~ControlFrameSender() = default;
  // Queues one encoded control envelope without waiting; false when the queue is closed.
  virtual bool push_frame(proto::Bytes frame) = 0;
};

using AgentCommandChannel = zv::Channel<proto::AgentCommand>;

// The viewer may switch displays (feature bit 23).
inline constexpr std::uint64_t kFeatMultiDisplay = std::uint64_t{1} << 23;

struct DisplaySwitchForward {
  struct InFlight {
    std::uint32_t agent_request_id = 0;
    std::uint32_t request_id = 0;  // the viewer's
  };
  struct Queued {
    std::uint32_t request_id = 0;
    std::uint32_t display_id = 0;
  };
  std::shared_ptr<ControlFrameSender> outgoing;
  std::uint64_t features = 0;  // stored by the request gate
  std::optional<InFlight> in_flight;
  std::optional<Queued> queued;
  bool detached = false;          // no agent is attached
  bool restore_at_end = false;    // the agent took a request of this session
  bool display_switched = false;  // the agent's encoder follows a changed capture output
};

// Forwards the request, or answers "failed", "agent busy" when the agent's channel does not
// take it.
void display_switch_forward_request(DisplaySwitchForward& st, std::uint32_t request_id,
                                    std::uint32_t display_id, AgentCommandChannel& agent,
                                    display::ServiceDisplayTable& table);
// Answers the viewer at once, naming the captured display of the service's table.
void display_switch_reply_without_agent(DisplaySwitchForward& st, std::uint32_t request_id,
                                        std::uint32_t result, std::string_view detail,
                                        display::ServiceDisplayTable& table);
// Sends one DisplaySwitchState when a sender is installed and the viewer has the feature.
void send_display_switch_state(ControlFrameSender* outgoing, std::uint64_t features,
                               const proto::DisplaySwitchState& state);
// The agent's outcome; `session_display` is the session's display number.
void display_switch_on_agent_result(DisplaySwitchForward& st, const display::SwitchOutcome& outcome,
                                    AgentCommandChannel& agent, std::uint32_t& session_display,
                                    display::ServiceDisplayTable& table);
// The session ended: the state is reset and, when the viewer had moved capture, the agent is
// asked to go back to the start display. Whether the agent's channel took that command.
bool display_switch_on_session_end(DisplaySwitchForward& st, AgentCommandChannel& agent,
                                   std::uint32_t& session_display);

// The captured display of the service's table (its first entry marked captured), or 0.
std::uint32_t captured_display_id(display::ServiceDisplayTable& table);

}  // namespace zv::host::service
