#include "corvane/core/host_status.hpp"

#include <utility>

#include "corvane/control/mac_host.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/host_admin/service_query.hpp"
#include "corvane/i18n/json_writer.hpp"
#include "corvane/tray/host_sinks.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane {
namespace {

using control::ControlClient;
using i18n::UiMessage;
using zv::runtime::Task;

CommandResult view_answer(const ControlClient& client) {
  return answer_json(control::view_json(control::snapshot_host_view(client.view())));
}

// A platform action of the macOS host agent on the blocking pool: none exists in this build, so
// it fails at once; the task itself failing (an exception out of it) is `failure`.
Task<CommandResult> mac_only_action(const char* failure) {
  try {
    auto result = co_await zv::runtime::run_blocking([]() -> std::expected<void, UiMessage> {
      return std::unexpected(UiMessage::key("err.only_macos"));
    });
    if (!result) co_return reject_message(result.error());
    co_return answer_null();
  } catch (...) {
  }
  co_return reject_message(UiMessage::key(failure));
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
  dispatcher.set_body(CommandId::host_status,
                      sync_body([](State<"client", ControlClient> client) -> CommandResult {
                        return view_answer(*client);
                      }));
  // A fresh status: the reply itself is already in the cached view when the answer comes. A
  // refusal by the service is no failure of the command: the view answers all the same.
  dispatcher.set_body(CommandId::status,
                      task_body([](State<"client", ControlClient> client) -> Task<CommandResult> {
                        control::JobAnswer answer = co_await control::request_service(
                            *client, control::ServiceJob::get_status());
                        if (!answer) co_return reject_message(answer.error());
                        co_return view_answer(*client);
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
  dispatcher.set_body(
      CommandId::mac_host_set_pin,
      task_body([opener](Arg<"pin", zv::control::WipedString> pin) -> Task<CommandResult> {
        auto clock = zv::runtime::steady_task_clock();
        auto set = co_await control::set_host_pin(*opener, std::move(pin.value), *clock);
        zv::control::wipe_string(pin.value);
        if (!set) co_return reject_message(set.error());
        JsonWriter w;
        w.message(*set);
        auto text = std::move(w).finish();
        if (!text) co_return reject_text(text.error().text());
        co_return answer_json(std::move(*text));
      }));
  // The pane decides nothing here: every pane's action exists on macOS only.
  dispatcher.set_body(CommandId::mac_host_permissions,
                      task_body([](OptArg<"pane", std::string>) -> Task<CommandResult> {
                        co_return co_await mac_only_action("err.mac_permissions_window");
                      }));
  dispatcher.set_body(CommandId::mac_host_agent,
                      task_body([](Arg<"on", bool>) -> Task<CommandResult> {
                        co_return co_await mac_only_action("err.launchctl");
                      }));
}

}  // namespace corvane
