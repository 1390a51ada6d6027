#include <chrono>

#include "corvane/session/launch.hpp"
#include "zv/app/log.hpp"

namespace corvane::session {

namespace {

namespace cs = zv::client_shell;
namespace log = zv::app::log;

// Whole milliseconds of a duration.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

ExitKind exit_kind_of(bool closing, bool host_disconnected, std::optional<std::int32_t> code) {
  if (closing) return ExitKind::clean;
  if (host_disconnected) return ExitKind::host_disconnected;
  if (!code) return ExitKind::other;
  switch (*code) {
    case 0:
      return ExitKind::clean;
    case 10:
      return ExitKind::fingerprint;
    case 11:
      return ExitKind::bad_pin;
    case 12:
      return ExitKind::host_offline;
    case 13:
      return ExitKind::network;
    case 14:
      return ExitKind::fingerprint_changed;
    case 15:
      return ExitKind::server_unreachable;
    case 16:
      return ExitKind::rate_limited;
    default:
      return ExitKind::other;
  }
}

// One line of the viewer's standard output.
void handle_stdout(SessionRecord& rec, const SessionEventSink& sink, const std::string& line,
                   MonoTime now) {
  const cs::ViewerEvent event = cs::decode_viewer_line(line);
  cs::apply(rec.model, event, now);
  const auto* window = std::get_if<cs::WindowEvent>(&event);
  if (window && window->monitor) {
    const auto& m = *window->monitor;
    if (m.width > 0 && m.height > 0) {
      rec.client_monitor =
          MonitorSize{static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
    } else {
      rec.client_monitor.reset();
    }
  }
  const SessionStatus status = publish_session_status(rec, sink, now);
  if (!sink) return;
  const bool tagged = status.contract && *status.contract >= 2;
  const auto phase = rec.model.phase;
  if (tagged && (phase == cs::SessionPhase::Connecting || phase == cs::SessionPhase::Connected)) {
    if (window) {
      sink(SessionSinkEvent{WindowFacts{window}});
    } else if (std::holds_alternative<cs::PanelToggleEvent>(event)) {
      sink(SessionSinkEvent{UiWord{"panel_toggle"}});
    } else if (std::holds_alternative<cs::ActivityEvent>(event)) {
      sink(SessionSinkEvent{UiWord{"activity"}});
    } else if (std::holds_alternative<cs::EdgeEvent>(event)) {
      sink(SessionSinkEvent{UiWord{"edge"}});
    } else if (const auto* panel = std::get_if<cs::PanelEvent>(&event)) {
      sink(SessionSinkEvent{PanelRequest{panel->id, panel->name, panel->payload}});
    }
  }
  if (std::holds_alternative<cs::TelemetryEvent>(event) && status.telemetry)
    sink(SessionSinkEvent{TelemetryUpdate{&*status.telemetry}});
  if (std::holds_alternative<cs::FilesEvent>(event) && tagged)
    sink(SessionSinkEvent{FilesUpdate{&status.files}});
}

// The viewer has exited: its status, a trust question where one is due. Gives the taken viewer
// back, to be finished outside the lock.
std::unique_ptr<ViewerProcess> handle_exit(SessionRecord& rec, const SessionEventSink& sink,
                                           std::optional<std::int32_t> code, MonoTime now) {
  if (const auto quit_at = std::exchange(rec.quit_sent_at, std::nullopt)) {
    if (code) {
      ZV_INFO("corvane_lib::session", "сеанс: клиент вышел после «Отключиться»",
              log::field("code", *code), log::field("ms", whole_ms(now - *quit_at)));
    } else {
      ZV_INFO("corvane_lib::session", "сеанс: клиент вышел после «Отключиться»",
              log::field("ms", whole_ms(now - *quit_at)));
    }
  }
  const bool closing = rec.model.phase == cs::SessionPhase::Closing;
  std::unique_ptr<ViewerProcess> viewer = std::move(rec.viewer);
  std::optional<ConnectRequest> trust_target = std::exchange(rec.trust_target, std::nullopt);
  std::optional<ConnectRequest> replace_target = std::exchange(rec.replace_target, std::nullopt);
  if (auto fingerprint = cs::viewer_exit_message(rec.model, code); fingerprint && trust_target) {
    rec.pending_trust = PendingTrust{std::move(*trust_target), std::move(*fingerprint)};
  }
  const ExitKind kind = exit_kind_of(closing, rec.model.host_disconnected, code);
  rec.exit = ExitRecord{code, kind, closing};
  publish_session_status(rec, sink, now);
  return viewer;
}

}  // namespace

void pump_session(std::shared_ptr<WakeChannel> wake, std::shared_ptr<Session> session,
                  SessionEventSink sink, std::uint64_t generation, std::chrono::milliseconds tick,
                  std::stop_token stop) {
  while (true) {
    const auto woke = wake->recv(std::chrono::steady_clock::now() + tick, stop);
    if (woke.status == zv::runtime::RecvStatus::stopped) return;
    std::unique_ptr<ViewerProcess> ended;
    {
      auto rec = session->lock();
      if (rec->generation != generation || !rec->viewer) return;
      const MonoTime now = std::chrono::steady_clock::now();
      std::optional<std::optional<std::int32_t>> exit;
      for (auto& e : poll_viewer(*rec->viewer, now)) {
        switch (e.kind) {
          case PollEvent::Kind::Stderr:
            cs::push_recent_line(rec->model, e.text);
            break;
          case PollEvent::Kind::Stdout:
            handle_stdout(*rec, sink, e.text, now);
            break;
          case PollEvent::Kind::Exit:
            exit = e.exit_code;
            break;
        }
      }
      if (exit) ended = handle_exit(*rec, sink, *exit, now);
    }
    if (ended) return;  // `ended` is finished and dropped here, outside the lock
  }
}

}  // namespace corvane::session
