#include "service/sender_control.hpp"

#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {
constexpr std::string_view kSenderControlTarget = "zv_host::service::video";
}

void send_set_streaming(AgentCommandChannel& commands, bool on) {
  const auto sent = commands.try_send(proto::agent_cmd::SetStreaming{on});
  if (!sent)
    ZV_WARN(kSenderControlTarget, "SetStreaming не ушёл агенту: канал команд недоступен",
            app::log::field("streaming", on),
            app::log::text("error", runtime::describe(sent.status)));
}

std::uint64_t SenderControl::stop() {
  if (stopped_) return 0;
  stopped_ = true;
  if (p_.wake_signal && p_.wake_signal->armed.exchange(false)) p_.wake_signal->fire();
  if (p_.stop) p_.stop->store(true);
  if (p_.pacing.joinable()) {
    p_.pacing.request_stop();
    p_.pacing.join();
  }
  if (p_.active) p_.active->store(false);
  if (p_.agent_streaming) p_.agent_streaming->store(false);
  if (p_.streaming_per_session && p_.agent_commands) send_set_streaming(*p_.agent_commands, false);
  if (p_.status) p_.status->clear();
  std::uint64_t slices_left = 0;
  if (p_.slices)
    while (p_.slices->try_recv()) ++slices_left;
  const std::uint64_t refused = p_.counters ? p_.counters->frames_refused.get() : 0;
  if (refused != 0)
    ZV_WARN(kSenderControlTarget,
            "закодированные кадры выбрасывались: оценка CC ниже размера кадра",
            app::log::field("frames_refused", refused));
  ZV_INFO(kSenderControlTarget, "агент погашен: сессия закрыта, очередь слайсов вычерпана",
          app::log::field("slices_left", slices_left));
  return slices_left;
}

}  // namespace zv::host::service
