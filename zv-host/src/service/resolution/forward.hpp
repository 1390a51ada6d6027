#pragma once
// The service's end of a viewer's stream-resolution requests, one per viewer session, built
// like the display-switch forwarding: one request at a time goes to the agent as the command
// StreamResolution, the newest waiting one stays behind it, the agent's results are matched
// and answered with StreamResolutionState, the session's stream-resolution override follows
// the agent's confirmations, restores the agent made on its own are passed on, and at the
// session's end the display is given its own mode back when the viewer had asked for another.
//
// Every operation runs with the caller holding the state's lock; the override has its own,
// taken briefly inside.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "display_mode/mode_types.hpp"
#include "service/display_switch/forward.hpp"

namespace zv::host::service {

struct ForwardedResolution {
  std::uint32_t request_id = 0;
  std::uint32_t mode = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t refresh_mhz = 0;
  bool operator==(const ForwardedResolution&) const = default;
};

// The stream-resolution request in force for the session (present only for modes client and
// custom), shared with the rest of the session.
class StreamResolutionOverride {
 public:
  std::optional<ForwardedResolution> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<ForwardedResolution> v) {
    std::lock_guard lock(mu_);
    value_ = v;
  }

 private:
  mutable std::mutex mu_;
  std::optional<ForwardedResolution> value_;
};

struct ResolutionForward {
  struct InFlight {
    std::uint32_t agent_request_id = 0;
    ForwardedResolution request;
  };
  std::optional<ForwardedResolution> queued;
  std::shared_ptr<StreamResolutionOverride> override_ =
      std::make_shared<StreamResolutionOverride>();
  std::shared_ptr<ControlFrameSender> outgoing;
  std::optional<InFlight> in_flight;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size;  // kept by the codec switch
  bool wants_state = false;  // the viewer sent a request in this session (set by the gate)
  bool detached = false;     // no agent is attached
};

// Forwards the request, or answers "failed", "agent busy" when the agent's channel does not
// take it.
void resolution_forward_request(ResolutionForward& st, const ForwardedResolution& request,
                                AgentCommandChannel& agent);
void resolution_reply_without_agent(ResolutionForward& st, std::uint32_t request_id,
                                    std::uint32_t result, std::string_view detail);
// Sends one StreamResolutionState when a sender is installed.
void send_stream_resolution_state(ControlFrameSender* outgoing,
                                  const proto::StreamResolutionState& state);
void resolution_on_agent_result(ResolutionForward& st, const display::ResolutionResult& result,
                                AgentCommandChannel& agent);
// The session ended; whether the agent's channel took the command to restore the display's
// own mode (sent only when the viewer used stream resolution in this session).
bool resolution_on_session_end(ResolutionForward& st, AgentCommandChannel& agent);

}  // namespace zv::host::service
