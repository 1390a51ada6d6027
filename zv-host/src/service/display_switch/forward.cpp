#include "service/display_switch/forward.hpp"

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {

namespace lg = app::log;

namespace {

constexpr std::string_view kLog = "zv_host::service::display_switch";

}  // namespace

std::uint32_t AgentRequestIds::next() {
  for (;;) {
    const std::uint32_t id = counter_.fetch_add(1, std::memory_order_relaxed);
    if (id != 0 && id != kEncoderRebuiltId && id != kAgentOwnId) return id;
  }
}

AgentRequestIds& agent_request_ids() {
  static AgentRequestIds ids;
  return ids;
}

std::uint32_t captured_display_id(display::ServiceDisplayTable& table) {
  return table.with([](const display::AgentDisplayTable& t) -> std::uint32_t {
    if (!t.current) return 0;
    for (const auto& d : t.current->displays)
      if (d.captured) return d.display_id;
    return 0;
  });
}

void send_display_switch_state(ControlFrameSender* outgoing, std::uint64_t features,
                               const proto::DisplaySwitchState& state) {
  if (outgoing == nullptr || (features & kFeatMultiDisplay) == 0) return;
  auto frame = proto::encode_control_envelope(proto::ControlMessage(state));
  if (!frame) return;
  if (!outgoing->push_frame(std::move(*frame)))
    ZV_WARN(kLog, "display: DisplaySwitchState не отправлен — канал закрыт");
}

void display_switch_reply_without_agent(DisplaySwitchForward& st, std::uint32_t request_id,
                                        std::uint32_t result, std::string_view detail,
                                        display::ServiceDisplayTable& table) {
  ZV_INFO(kLog, "display: ответ клиенту без агента", lg::field("request_id", request_id),
          lg::display("result", display::switch_result_name(result)), lg::text("detail", detail));
  send_display_switch_state(st.outgoing.get(), st.features,
                            proto::DisplaySwitchState{request_id, captured_display_id(table),
                                                      result, std::string(detail)});
}

void display_switch_forward_request(DisplaySwitchForward& st, std::uint32_t request_id,
                                    std::uint32_t display_id, AgentCommandChannel& agent,
                                    display::ServiceDisplayTable& table) {
  const std::uint32_t agent_id = next_agent_request_id();
  ZV_INFO(kLog, "display: запрос клиента — передаю агенту", lg::field("request_id", request_id),
          lg::field("agent_id", agent_id), lg::field("display_id", display_id));
  const proto::AgentCommand cmd{proto::agent_cmd::SwitchDisplay{{agent_id, display_id}}};
  if (agent.try_send(cmd).status != runtime::SendStatus::sent) {
    display_switch_reply_without_agent(
        st, request_id, static_cast<std::uint32_t>(display::SwitchResultCode::Failed), "agent busy",
        table);
    return;
  }
  st.in_flight = DisplaySwitchForward::InFlight{agent_id, request_id};
  st.restore_at_end = true;
}

void display_switch_on_agent_result(DisplaySwitchForward& st, const display::SwitchOutcome& outcome,
                                    AgentCommandChannel& agent, std::uint32_t& session_display,
                                    display::ServiceDisplayTable& table) {
  if (outcome.request_id == kEncoderRebuiltId) {
    st.display_switched = true;
    return;
  }
  const bool answers = st.in_flight && st.in_flight->agent_request_id == outcome.request_id;
  if (answers) {
    ZV_INFO(kLog, "display: итог агента", lg::field("agent_id", outcome.request_id),
            lg::field("request_id", st.in_flight->request_id),
            lg::field("display_id", outcome.display_id),
            lg::display("result", display::switch_result_name(outcome.result)),
            lg::text("detail", outcome.detail));
  } else {
    ZV_INFO(kLog, "display: итог агента", lg::field("agent_id", outcome.request_id),
            lg::field("display_id", outcome.display_id),
            lg::display("result", display::switch_result_name(outcome.result)),
            lg::text("detail", outcome.detail));
  }
  if (outcome.request_id == kAgentOwnId) {
    // A move the agent made on its own (display gone, display back).
    session_display = 0;
    send_display_switch_state(
        st.outgoing.get(), st.features,
        proto::DisplaySwitchState{0, outcome.display_id, outcome.result, outcome.detail});
    return;
  }
  if (!answers) return;  // an answer to a request the service no longer waits for
  const std::uint32_t viewer_id = st.in_flight->request_id;
  st.in_flight.reset();
  if (outcome.result == 0) session_display = outcome.display_id;
  send_display_switch_state(
      st.outgoing.get(), st.features,
      proto::DisplaySwitchState{viewer_id, outcome.display_id, outcome.result, outcome.detail});
  if (st.queued) {
    const auto next = *st.queued;
    st.queued.reset();
    display_switch_forward_request(st, next.request_id, next.display_id, agent, table);
  }
}

bool display_switch_on_session_end(DisplaySwitchForward& st, AgentCommandChannel& agent,
                                   std::uint32_t& session_display) {
  const bool restore = std::exchange(st.restore_at_end, false);
  st.outgoing.reset();
  st.features = 0;
  st.in_flight.reset();
  st.queued.reset();
  st.detached = false;
  st.display_switched = false;
  session_display = 0;
  if (!restore) return false;
  ZV_INFO(kLog, "display: сессия закончилась — захват возвращается на стартовый дисплей");
  const proto::AgentCommand cmd{proto::agent_cmd::SwitchDisplay{{next_agent_request_id(), 0}}};
  return agent.try_send(cmd).status == runtime::SendStatus::sent;
}

}  // namespace zv::host::service
