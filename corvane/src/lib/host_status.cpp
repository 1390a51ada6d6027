#include "corvane/core/host_status.hpp"

#include <utility>

#include "corvane/core/command_body.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/tray/host_sinks.hpp"
#include "zv/app/log.hpp"

namespace corvane {
namespace {

using control::ControlClient;

CommandResult view_answer(const ControlClient& client) {
  return answer_json(control::view_json(control::snapshot_host_view(client.view())));
}

}  // namespace

HostStatusSinks tray_host_status_sinks(Application& app) {
  return HostStatusSinks{
      [&app](control::View v) { tray::emit_host_status(app, std::move(v)); },
      [&app](const zv::control::Reply& event) { tray::service_event_sink(app, event); }};
}

std::shared_ptr<ControlClient> start_control_client(Application& app,
                                                    const zv::runtime::Executor& executor,
                                                    HostStatusSinks sinks) {
  auto client = control::spawn_control_client(
      executor, control::control_pipe_opener(),
      control::ControlCallbacks{std::move(sinks.status), std::move(sinks.event)},
      control::ControlClientOptions{});
  app.states.manage(client);
  ZV_INFO("corvane_lib", "клиент службы запущен");
  return client;
}

void attach_host_status_commands(Dispatcher& dispatcher) {
  dispatcher.set_body(CommandId::host_status,
                      sync_body([](State<"client", ControlClient> client) -> CommandResult {
                        return view_answer(*client);
                      }));
  dispatcher.set_body(
      CommandId::disconnect_client,
      task_body([](State<"client", ControlClient> client,
                   Arg<"session", std::uint64_t> session) -> zv::runtime::Task<CommandResult> {
        control::ServiceJob job = control::ServiceJob::disconnect_client(session.value);
        control::JobAnswer answer = co_await control::request_service(*client, std::move(job));
        if (!answer) co_return reject_message(answer.error());
        co_return view_answer(*client);
      }));
}

}  // namespace corvane
