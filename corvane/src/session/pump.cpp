#include <unistd.h>

#include <chrono>

#include "corvane/session/launch.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "whole_ms.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/x11_foreground.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {

namespace {

namespace cs = zv::client_shell;
namespace log = zv::app::log;

constexpr std::string_view kTarget = "corvane_lib::session";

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

using zv::text::trimmed;

// The first WINDOW line of a launch: a window shown without the focus while this application
// holds the foreground is brought forward, once.
void first_window(SessionRecord& rec, const cs::WindowEvent& w, const ForegroundHooks& fg) {
  if (rec.stream_window_shown) return;
  rec.stream_window_shown = true;
  const bool shown = !w.state || *w.state == cs::ViewerWindowState::Shown;
  if (!shown || !w.focused || *w.focused) return;
  bool handed = false;
  if (w.hwnd && *w.hwnd != 0 && fg.ours && fg.ours() && fg.bring) handed = fg.bring(*w.hwnd);
  ZV_INFO(kTarget, "окно потока показано без фокуса", log::field("handed", handed));
}

// One line of the viewer's standard output.
void handle_stdout(SessionRecord& rec, const PumpSetup& p, const std::string& line, MonoTime now) {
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
  const SessionStatus status = publish_session_status(rec, p.sink, now);
  const auto emit = [&](const SessionSinkEvent& e) {
    if (p.sink) p.sink(e);
  };
  const bool tagged = status.contract && *status.contract >= 2;
  const auto phase = rec.model.phase;
  if (tagged && (phase == cs::SessionPhase::Connecting || phase == cs::SessionPhase::Connected)) {
    if (window) {
      first_window(rec, *window, p.foreground);
      emit(WindowFacts{window});
    } else if (std::holds_alternative<cs::PanelToggleEvent>(event)) {
      emit(UiWord{"panel_toggle"});
    } else if (std::holds_alternative<cs::ActivityEvent>(event)) {
      emit(UiWord{"activity"});
    } else if (std::holds_alternative<cs::EdgeEvent>(event)) {
      emit(UiWord{"edge"});
    } else if (const auto* panel = std::get_if<cs::PanelEvent>(&event)) {
      emit(PanelRequest{panel->id, panel->name, panel->payload});
    }
  }
  if (std::holds_alternative<cs::TelemetryEvent>(event) && status.telemetry)
    emit(TelemetryUpdate{&*status.telemetry});
  if (std::holds_alternative<cs::FilesEvent>(event) && tagged) emit(FilesUpdate{&status.files});
}

// The viewer has exited: its status, a trust question where one is due, or the replacement
// question again when the journal changed before the launch. Gives the taken viewer back, to
// be finished outside the lock.
std::unique_ptr<ViewerProcess> handle_exit(SessionRecord& rec, const SessionEventSink& sink,
                                           std::optional<std::int32_t> code, MonoTime now) {
  if (const auto quit_at = std::exchange(rec.quit_sent_at, std::nullopt)) {
    if (code) {
      ZV_INFO(kTarget, "сеанс: клиент вышел после «Отключиться»", log::field("code", *code),
              log::field("ms", whole_ms(now - *quit_at)));
    } else {
      ZV_INFO(kTarget, "сеанс: клиент вышел после «Отключиться»",
              log::field("ms", whole_ms(now - *quit_at)));
    }
  }
  const bool closing = rec.model.phase == cs::SessionPhase::Closing;
  std::unique_ptr<ViewerProcess> viewer = std::move(rec.viewer);
  std::optional<ConnectRequest> trust_target = std::exchange(rec.trust_target, std::nullopt);
  std::optional<ConnectRequest> replace_target = std::exchange(rec.replace_target, std::nullopt);
  const std::string launched_key = trust_target ? trimmed(trust_target->fingerprint) : "";
  if (auto fingerprint = cs::viewer_exit_message(rec.model, code); fingerprint && trust_target) {
    rec.pending_trust = PendingTrust{std::move(*trust_target), std::move(*fingerprint)};
  }
  const bool host_disconnected = rec.model.host_disconnected;
  const ExitKind kind = exit_kind_of(closing, host_disconnected, code);

  // The key the launch pinned is the one the host presented: the journal changed between the
  // question and the launch, so the question is asked again instead of an exit.
  if (!closing && !host_disconnected && code == 14 && replace_target &&
      rec.model.fingerprint_changed && !launched_key.empty() &&
      settings::same_fingerprint(launched_key, rec.model.fingerprint_changed->second)) {
    const auto [expected, observed] = *rec.model.fingerprint_changed;
    ZV_WARN(kTarget, "known_hosts изменился до запуска клиента — снова вопрос о замене",
            log::text("recorded", expected), log::text("given", observed));
    rec.model = cs::reset_idle();
    rec.exit.reset();
    const bool from_favorite = trimmed(replace_target->fingerprint).empty();
    rec.pending_replace =
        PendingReplace{std::move(*replace_target),
                       ReplaceQuestion{expected, observed, from_favorite, false, false}};
    publish_session_status_forced(rec, sink, now);
    return viewer;
  }
  rec.exit = ExitRecord{code, kind, closing};
  publish_session_status(rec, sink, now);
  return viewer;
}

}  // namespace

ForegroundHooks desktop_foreground() {
  return ForegroundHooks{[] {
                           const auto pid = zv::platform::x11::active_window_pid("");
                           return pid && *pid && **pid == static_cast<std::uint32_t>(::getpid());
                         },
                         [](std::uint64_t window) {
                           return zv::platform::x11::activate_window("", window).has_value();
                         }};
}

void pump_session(PumpSetup setup, std::stop_token stop) {
  while (true) {
    const auto woke = setup.wake->recv(std::chrono::steady_clock::now() + setup.tick, stop);
    if (woke.status == zv::runtime::RecvStatus::stopped) return;
    std::unique_ptr<ViewerProcess> ended;
    {
      auto rec = setup.session->lock();
      if (rec->generation != setup.generation || !rec->viewer) return;
      const MonoTime now = std::chrono::steady_clock::now();
      std::optional<std::optional<std::int32_t>> exit;
      for (auto& e : poll_viewer(*rec->viewer, now)) {
        switch (e.kind) {
          case PollEvent::Kind::Stderr:
            cs::push_recent_line(rec->model, e.text);
            break;
          case PollEvent::Kind::Stdout:
            handle_stdout(*rec, setup, e.text, now);
            break;
          case PollEvent::Kind::Exit:
            exit = e.exit_code;
            break;
        }
      }
      if (exit) ended = handle_exit(*rec, setup.sink, *exit, now);
    }
    if (ended) return;  // `ended` is finished and dropped here, outside the lock
  }
}

}  // namespace corvane::session
