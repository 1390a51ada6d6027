#include "corvane/core/session_bodies.hpp"

#include "corvane/core/command_task.hpp"
#include "corvane/session/launch.hpp"
#include "corvane/session/viewer_args.hpp"
#include "corvane/session/viewer_commands.hpp"
#include "corvane/session/viewer_process.hpp"

namespace corvane {

namespace {

using session::Session;

// Locates the viewer, builds its command line and launches it with the form as sent.
CommandResult connect_now(const std::shared_ptr<Session>& s, session::ConnectRequest request,
                          const session::SessionEventSink& sink) {
  auto where = session::locate_viewer();
  if (!where) return reject_message(where.error());
  auto spec = session::viewer_args(request, std::nullopt);
  if (!spec)
    return reject_message(
        i18n::UiMessage::key(std::string(session::viewer_arg_failure_key(spec.error()))));
  session::ConnectRequest copy = request;
  auto status = session::launch_viewer(s, *where, std::move(*spec), std::move(request),
                                       std::move(copy), sink);
  if (!status) return reject_message(status.error());
  return answer_json(session::serialize_session_status(*status));
}

}  // namespace

session::SessionEventSink application_session_sink(Application& app) {
  Application* a = &app;
  return [a](const session::SessionSinkEvent& e) {
    if (a->shell == nullptr) return;
    if (const auto* s = std::get_if<session::StatusChanged>(&e)) {
      a->shell->emit("session-status", session::serialize_session_status(*s->status));
    }
  };
}

void attach_session(Application& app, i18n::Lang lang) {
  auto s = session::new_session();
  session::set_viewer_ui_text(*s, session::viewer_ui_text_lines(lang));
  app.states.manage(s);
  app.dispatcher.set_body(
      CommandId::session_status, sync_body([](State<"session", Session> s) -> CommandResult {
        return answer_json(session::serialize_session_status(session::session_status_snapshot(*s)));
      }));
  // Until the host-key road lands, a connect launches at once.
  app.dispatcher.set_body(
      CommandId::connect,
      task_body([sink = application_session_sink(app)](
                    State<"session", Session> s, Arg<"request", session::ConnectRequest> request)
                    -> zv::runtime::Task<CommandResult> {
        co_return co_await zv::runtime::run_blocking(
            [&] { return connect_now(s.state, std::move(request.value), sink); });
      }));
}

}  // namespace corvane
