#include "corvane/bodies/host/host_status.hpp"

#include <utility>

#include "corvane/control/mac_host.hpp"
#include "corvane/core/blocking_answer.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/core/page_events.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane {
namespace {

using control::ControlClient;
using i18n::UiMessage;
using zv::runtime::Task;

// A platform action of the macOS host agent: none exists in this build, so it fails at once;
// the work itself failing is `failure`.
Task<std::expected<void, UiMessage>> mac_only_action(const char* failure) {
  return blocking_or_key(failure, []() -> std::expected<void, UiMessage> {
    return std::unexpected(UiMessage::key("err.only_macos"));
  });
}

}  // namespace

HostStatusSinks tray_host_status_sinks(Application& app) {
  return HostStatusSinks{
      [&app](control::View v) { emit_host_status(app, std::move(v)); },
      [&app](const zv::control::Reply& event) { service_event_sink(app, event); }};
}

std::shared_ptr<ControlClient> start_control_client(Application& app,
                                                    const zv::runtime::Executor& executor,
                                                    HostStatusSinks sinks) {
  control::ControlClientOptions options;
  // A machine without the service has no pipe to miss: its absence is no warning. A manager
  // that cannot answer counts as one with the service, whose failures are warned of.
  options.service_installed = [] {
    auto manager = zv::platform::system_service_manager();
    auto state = host_admin::query_service_state(*manager);
    return !state || state->has_value();
  };
  auto client = control::spawn_control_client(
      executor, control::control_pipe_opener(),
      control::ControlCallbacks{std::move(sinks.status), std::move(sinks.event)},
      std::move(options));
  app.states.manage(client);
  ZV_INFO("corvane_lib", "клиент службы запущен");
  return client;
}

void attach_host_status_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<control::ControlOpener> opener) {
  if (!opener) opener = control::control_pipe_opener();
  attach_row<CommandId::host_status>(
      dispatcher, [](ControlClient& client) { return control::snapshot_host_view(client.view()); });
  // A fresh status: the reply itself is already in the cached view when the answer comes. A
  // refusal by the service is no failure of the command: the view answers all the same.
  dispatcher.attach<CommandId::status>(
      task_body([](State<"client", ControlClient> client) -> Task<CommandResult> {
        control::JobAnswer answer =
            co_await control::request_service(*client, control::ServiceJob::get_status());
        if (!answer) co_return reject_message(answer.error());
        co_return answer_result(control::snapshot_host_view(client->view()));
      }));
  attach_row<CommandId::disconnect_client>(
      dispatcher,
      [](std::shared_ptr<ControlClient> client,
         std::uint64_t session) -> Task<std::expected<control::View, UiMessage>> {
        control::JobAnswer answer = co_await control::request_service(
            *client, control::ServiceJob::disconnect_client(session));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        co_return control::snapshot_host_view(client->view());
      });
  attach_row<CommandId::mac_host_set_pin>(
      dispatcher,
      [opener](zv::control::WipedString pin) -> Task<std::expected<UiMessage, UiMessage>> {
        auto clock = zv::runtime::steady_task_clock();
        auto set = co_await control::set_host_pin(*opener, std::move(pin), *clock);
        zv::control::wipe_string(pin);
        co_return set;
      });
  // The pane decides nothing here: every pane's action exists on macOS only.
  dispatcher.attach<CommandId::mac_host_permissions>(
      task_body([](OptArg<"pane", std::string>) -> Task<CommandResult> {
        co_return answer_result(co_await mac_only_action("err.mac_permissions_window"));
      }));
  attach_row<CommandId::mac_host_agent>(dispatcher,
                                        [](bool) { return mac_only_action("err.launchctl"); });
}

}  // namespace corvane
