#include "corvane/bodies/session/session_bodies.hpp"

#include "corvane/bodies/panel/panel_bodies.hpp"
#include "corvane/bodies/session/connect_road.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/core/wrapper_rows.hpp"
#include "corvane/session/ending.hpp"
#include "corvane/session/launch.hpp"
#include "corvane/session/viewer_args.hpp"
#include "corvane/session/viewer_commands.hpp"
#include "corvane/session/viewer_process.hpp"
#include "corvane/settings/favorites.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

namespace {

using session::Session;

CommandResult answer_status(std::expected<SessionStatus, i18n::UiMessage> status) {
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

void remember_connected_host(settings::AppState& state, const session::ConnectRequest& launched) {
  const session::ConnectTarget target = session::new_connect_target(launched);
  settings::settings_push_recent(state, target);
  // The journal is read only for a favourite whose saved PIN waits for a key.
  const std::string key = session::host_key(target);
  const auto favorite = settings::find_favorite(state, key);
  if (!favorite || !settings::pin_waits_for_key(*favorite)) return;
  if (const auto path = settings::known_hosts_path(state))
    settings::bind_waiting_pin(state, settings::parse_known_hosts(*path), key);
}

session::SessionEventSink application_session_sink(Application& app) {
  Application* a = &app;
  return [a](const session::SessionSinkEvent& e) {
    if (const auto* s = std::get_if<session::StatusChanged>(&e)) {
      if (auto state = a->states.find<settings::AppState>()) {
        track_fingerprint_change(*state, *s->status);
        if (s->connected_with) remember_connected_host(*state, *s->connected_with);
      }
      if (a->shell) a->shell->emit("session-status", session::serialize_session_status(*s->status));
    } else if (const auto* t = std::get_if<session::TelemetryUpdate>(&e)) {
      if (a->shell)
        a->shell->emit("session-telemetry", session::serialize_telemetry_view(*t->telemetry));
    } else if (const auto* f = std::get_if<session::FilesUpdate>(&e)) {
      if (a->shell) a->shell->emit("session-files", session::serialize_file_jobs(*f->files));
    }
    // Window reports, UI kinds and the statuses that end the session go to the panel.
    if (auto panel = a->states.find<panel::Runtime>()) forward_to_panel(*panel, e);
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
  // The end of the user's session: after the app-mode host (whose hook goes first), the viewer
  // gets its "quit" and a short grace, within what a session manager waits.
  app.session_end.push_back([s] { session::end_viewer_at_exit(*s, kSessionEndViewerGrace); });
  // The sink of a session's end is made per call and let go when the call answers.
  app.dispatcher.attach<CommandId::disconnect>(
      sync_body([a = &app](Window, State<"session", Session> s) -> CommandResult {
        const session::SessionEventSink sink = application_session_sink(*a);
        return answer_bool(session::send_quit(*s, sink));
      }));
  app.dispatcher.attach<CommandId::session_status>(
      sync_body([](State<"session", Session> s) -> CommandResult {
        return answer_json(session::serialize_session_status(session::session_status_snapshot(*s)));
      }));
  // The connect road: the host key checked against the journal and a saved PIN read before the
  // viewer starts, or the question held until the user answers.
  auto road = std::make_shared<ConnectRoad>();
  road->state = app.states.find<settings::AppState>();
  road->sink = application_session_sink(app);
  if (!road->state) return;  // no settings: the connect commands stay without bodies
  app.dispatcher.attach<CommandId::connect>(task_body(
      [road](State<"session", Session> s,
             Arg<"request", session::ConnectRequest> request) -> zv::runtime::Task<CommandResult> {
        co_return answer_status(
            co_await connect_task(s.state, *road, std::move(request.value), std::nullopt));
      }));
  app.dispatcher.attach<CommandId::replace_fingerprint>(
      task_body([road](State<"session", Session> s, Arg<"fingerprint", std::string> fingerprint,
                       Arg<"accept", bool> accept) -> zv::runtime::Task<CommandResult> {
        auto answered = answer_replace(*s, fingerprint.value, accept.value, road->sink);
        if (!answered) co_return reject_message(answered.error());
        if (!answered->accepted) co_return answer_status(std::move(answered->status));
        session::PendingReplace held = std::move(*answered->accepted);
        co_return answer_status(co_await connect_task(s.state, *road, std::move(held.target),
                                                      std::move(held.question)));
      }));
  // The answer to the host-key question; an accepted key starts the viewer, on the blocking
  // pool as the connect road does.
  attach_row<CommandId::trust_fingerprint>(
      app.dispatcher,
      [road](Window, std::shared_ptr<settings::AppState> state, std::shared_ptr<Session> s,
             std::string fingerprint,
             bool accept) -> zv::runtime::Task<std::expected<SessionStatus, i18n::UiMessage>> {
        co_return co_await zv::runtime::run_blocking(
            [&]() -> std::expected<SessionStatus, i18n::UiMessage> {
              std::optional<session::ViewerLocation> where;
              if (accept) {
                auto found = road->locate ? road->locate() : session::locate_viewer();
                if (!found) return std::unexpected(std::move(found.error()));
                where = std::move(*found);
              }
              // A saved PIN that waited for the host's key goes with the key the user trusted.
              const TrustedPin pin = [&state, road](ConnectRequest& request) {
                return settings::fill_waiting_pin(*state, request, road->hooks);
              };
              auto answered =
                  answer_trust(s, where, fingerprint, accept, road->sink, road->launch, pin);
              if (!answered) return std::unexpected(std::move(answered.error()));
              return std::move(answered->status);
            });
      });
}

}  // namespace corvane
