#include "service/resolution/forward.hpp"

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {

namespace lg = app::log;
using display::resolution_mode_name;
using display::resolution_outcome_name;

namespace {

constexpr std::string_view kForwardLog = "zv_host::service::resolution";

proto::AgentCommand stream_resolution(std::uint32_t agent_id, const ForwardedResolution& r) {
  return proto::AgentCommand{proto::agent_cmd::StreamResolution{
      proto::ResolutionRequest{agent_id, r.mode, r.width, r.height, r.refresh_mhz}}};
}

}  // namespace

void send_stream_resolution_state(ControlFrameSender* outgoing,
                                  const proto::StreamResolutionState& state) {
  if (outgoing == nullptr) return;
  auto frame = proto::encode_control_envelope(proto::ControlMessage(state));
  if (!frame) return;
  if (!outgoing->push_frame(std::move(*frame)))
    ZV_WARN(kForwardLog, "resolution: StreamResolutionState не отправлен — канал закрыт");
}

void resolution_reply_without_agent(ResolutionForward& st, std::uint32_t request_id,
                                    std::uint32_t result, std::string_view detail) {
  ZV_INFO(kForwardLog, "resolution: ответ клиенту без агента", lg::field("request_id", request_id),
          lg::display("result", resolution_outcome_name(result)), lg::text("detail", detail));
  send_stream_resolution_state(
      st.outgoing.get(),
      proto::StreamResolutionState{request_id, 0, 0, 0, 0, result, std::string(detail)});
}

void resolution_forward_request(ResolutionForward& st, const ForwardedResolution& request,
                                AgentCommandChannel& agent) {
  const std::uint32_t agent_id = next_agent_request_id();
  ZV_INFO(kForwardLog, "resolution: запрос клиента — передаю агенту",
          lg::field("request_id", request.request_id), lg::field("agent_id", agent_id),
          lg::display("mode", resolution_mode_name(request.mode)),
          lg::field("width", request.width), lg::field("height", request.height),
          lg::field("refresh_mhz", request.refresh_mhz));
  if (agent.try_send(stream_resolution(agent_id, request)).status != runtime::SendStatus::sent) {
    resolution_reply_without_agent(st, request.request_id,
                                   static_cast<std::uint32_t>(display::ResolutionOutcome::Failed),
                                   "agent busy");
    return;
  }
  st.in_flight = ResolutionForward::InFlight{agent_id, request};
}

void resolution_on_agent_result(ResolutionForward& st, const display::ResolutionResult& result,
                                AgentCommandChannel& agent) {
  const bool answers = st.in_flight && st.in_flight->agent_request_id == result.request_id;
  const auto fields = [&](auto&&... viewer) {
    ZV_INFO(kForwardLog, "resolution: итог агента", lg::field("agent_id", result.request_id),
            viewer..., lg::display("mode", resolution_mode_name(result.mode)),
            lg::field("width", result.width), lg::field("height", result.height),
            lg::field("refresh_mhz", result.refresh_mhz),
            lg::display("result", resolution_outcome_name(result.result)),
            lg::text("detail", result.detail));
  };
  if (answers)
    fields(lg::field("request_id", st.in_flight->request.request_id));
  else
    fields();

  if (result.request_id == kAgentOwnId) {
    // The agent put the original back on its own: the session's request is no longer in force.
    ZV_WARN(kForwardLog, "resolution: агент сам вернул исходный режим — после смены не было кадров",
            lg::text("detail", result.detail));
    st.override_->set(std::nullopt);
    if (st.wants_state) {
      send_stream_resolution_state(
          st.outgoing.get(),
          proto::StreamResolutionState{0, result.mode, result.width, result.height,
                                       result.refresh_mhz, result.result, result.detail});
    }
    return;
  }
  if (!answers) return;
  const ResolutionForward::InFlight done = *st.in_flight;
  st.in_flight.reset();
  send_stream_resolution_state(
      st.outgoing.get(), proto::StreamResolutionState{
                             done.request.request_id, result.mode, result.width, result.height,
                             result.refresh_mhz, result.result, result.detail});
  if (result.result <= static_cast<std::uint32_t>(display::ResolutionOutcome::Nearest)) {
    // The override is the request as forwarded, not the mode the agent found.
    if (done.request.mode == static_cast<std::uint32_t>(display::ResolutionMode::Host))
      st.override_->set(std::nullopt);
    else
      st.override_->set(done.request);
  }
  if (st.queued) {
    const ForwardedResolution next = *st.queued;
    st.queued.reset();
    resolution_forward_request(st, next, agent);
  }
}

bool resolution_on_session_end(ResolutionForward& st, AgentCommandChannel& agent) {
  st.outgoing.reset();
  st.in_flight.reset();
  st.queued.reset();
  st.override_->set(std::nullopt);
  if (!st.wants_state) return false;
  st.wants_state = false;
  ZV_INFO(kForwardLog, "resolution: сессия закончилась — возвращаю исходный режим вывода");
  return agent.try_send(stream_resolution(next_agent_request_id(), ForwardedResolution{})).status ==
         runtime::SendStatus::sent;
}

}  // namespace zv::host::service
