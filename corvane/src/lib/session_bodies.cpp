#include "corvane/core/session_bodies.hpp"

#include "corvane/core/command_task.hpp"
#include "corvane/session/ending.hpp"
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
  auto plan = session::viewer_args(request, std::nullopt);
  if (!plan)
    return reject_message(
        i18n::UiMessage::key(std::string(session::viewer_arg_failure_key(plan.error()))));
  session::ConnectRequest copy = request;
  auto status = session::launch_viewer(s, *where, std::move(*plan), std::move(request),
                                       std::move(copy), sink);
  if (!status) return reject_message(status.error());
  return answer_json(session::serialize_session_status(*status));
}

}  // namespace

void track_fingerprint_change(settings::AppState& state, const session::SessionStatus& status) {
  if (status.key.empty()) return;
  if (status.state == session::ViewerSessionState::closed &&
      status.exit == session::ExitKind::fingerprint_changed) {
    settings::settings_record_fingerprint_change(
        state, status.key,
        status.fingerprint_changed ? std::string_view(status.fingerprint_changed->observed)
                                   : std::string_view("?"));
  } else if (status.state == session::ViewerSessionState::connected) {
    (void)settings::settings_remove_host_entry(state, status.key);
  }
}

session::SessionEventSink application_session_sink(Application& app) {
  Application* a = &app;
  return [a](const session::SessionSinkEvent& e) {
    if (const auto* s = std::get_if<session::StatusChanged>(&e)) {
      if (auto state = a->states.find<settings::AppState>())
        track_fingerprint_change(*state, *s->status);
      if (a->shell) a->shell->emit("session-status", session::serialize_session_status(*s->status));
    } else if (const auto* t = std::get_if<session::TelemetryUpdate>(&e)) {
      if (a->shell)
        a->shell->emit("session-telemetry", session::serialize_telemetry_view(*t->telemetry));
    } else if (const auto* f = std::get_if<session::FilesUpdate>(&e)) {
      if (a->shell) a->shell->emit("session-files", session::serialize_file_jobs(*f->files));
    }
    // Window facts, UI words and panel requests go to the session panel once it is there.
  };
}

void attach_session(Application& app, i18n::Lang lang) {
  auto s = session::new_session();
  session::set_viewer_ui_text(*s, session::viewer_ui_text_lines(lang));
  app.states.manage(s);
  app.close_probes.viewer_running = [s] { return s->lock()->viewer != nullptr; };
  // Before the app-mode host stops: a viewer that exits on "quit" ends within moments, one that
  // ignores it after the grace.
  app.exit_path.add("сеанс просмотра", [s] {
    session::end_viewer_at_exit(*s);
    session::stop_session_pumps();
  });
  // The sink of a session's end is made per call and let go when the call answers.
  app.dispatcher.set_body(
      CommandId::disconnect,
      sync_body([a = &app](Window, State<"session", Session> s) -> CommandResult {
        const session::SessionEventSink sink = application_session_sink(*a);
        return answer_bool(session::send_quit(*s, sink));
      }));
  app.dispatcher.set_body(
      CommandId::session_status, sync_body([](State<"session", Session> s) -> CommandResult {
        return answer_json(session::serialize_session_status(session::session_status_snapshot(*s)));
      }));
  // Until the host-key road lands, a connect launches at once.
  app.dispatcher.set_body(
      CommandId::connect, task_body([a = &app](State<"session", Session> s,
                                               Arg<"request", session::ConnectRequest> request)
                                        -> zv::runtime::Task<CommandResult> {
        const session::SessionEventSink sink = application_session_sink(*a);
        co_return co_await zv::runtime::run_blocking(
            [&] { return connect_now(s.state, std::move(request.value), sink); });
      }));
}

}  // namespace corvane
