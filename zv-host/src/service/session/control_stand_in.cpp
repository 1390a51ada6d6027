#include "service/session/control_stand_in.hpp"

#include "service/control/session_start.hpp"
#include "service/session/session_files.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {
constexpr const char* kControlStandInLog = "zv_host::service";
}

void VideoSenderControlStandIn::stand_in(const char* call) {
  {
    std::lock_guard lock(mutex_);
    if (!said_.insert(call).second) return;
  }
  ZV_DEBUG(kControlStandInLog, "видеоотправитель в этой сборке не подключён — вызов пропущен",
           app::log::text("call", call));
}

void VideoSenderControlStandIn::send_agent_command(const proto::AgentCommand& command) {
  if (!hooks_.agent_commands) return;
  (void)hooks_.agent_commands->try_send(command);
}

std::optional<control::ControlOutcome> VideoSenderControlStandIn::activate(
    control::ActivationContext& context) {
  if (hooks_.files) {
    const auto facts = control::SessionStartFacts::from(context.fsm, std::nullopt);
    const auto setup =
        control::setup_session_files(facts, static_cast<std::uint32_t>(hooks_.files_direction));
    hooks_.files->publish_params(context.features, setup.direction);
  }
  if (hooks_.session) hooks_.session->session_active.store(true, std::memory_order_release);
  if (hooks_.activated) hooks_.activated();
  stand_in("activate");
  return std::nullopt;
}

bool VideoSenderControlStandIn::start_file_job(bool host_active,
                                               const proto::ControlMessage& message) {
  return hooks_.files && hooks_.files->control_message(host_active, message);
}

namespace {
class StandInMediaRun final : public SessionMediaRun {
 public:
  explicit StandInMediaRun(SessionMediaContext& context)
      : services_({&context.control, context.activated, context.agent_commands,
                   context.pin_failures, context.files, context.settings.files.direction}) {}
  control::ControlServices& services() override { return services_; }
  runtime::Task<void> stop() override { co_return; }

 private:
  VideoSenderControlStandIn services_;
};
}  // namespace

std::unique_ptr<SessionMediaRun> stand_in_media_run(SessionMediaContext& context) {
  return std::make_unique<StandInMediaRun>(context);
}

}  // namespace zv::host::service
