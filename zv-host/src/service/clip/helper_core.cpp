#include "service/clip/helper_core.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zv::host::service::clip {

namespace {

constexpr std::uint32_t kNoConsole = 0xFFFFFFFF;

bool starts_a_session(HelperEventKind k) {
  return k == HelperEventKind::Logon || k == HelperEventKind::ConsoleConnect;
}
bool ends_a_session(HelperEventKind k) {
  return k == HelperEventKind::Logoff || k == HelperEventKind::ConsoleDisconnect;
}

}  // namespace

std::string_view helper_event_name(HelperEventKind kind) noexcept {
  switch (kind) {
    case HelperEventKind::Logon:
      return "Logon";
    case HelperEventKind::Logoff:
      return "Logoff";
    case HelperEventKind::Lock:
      return "Lock";
    case HelperEventKind::Unlock:
      return "Unlock";
    case HelperEventKind::ConsoleConnect:
      return "ConsoleConnect";
    case HelperEventKind::ConsoleDisconnect:
      return "ConsoleDisconnect";
    case HelperEventKind::Other:
      break;
  }
  return "Other";
}

std::string helper_exit_status(const HelperExit& exit) {
  struct Text {
    std::string operator()(const HelperNoUser& e) const { return e.text; }
    std::string operator()(const HelperFailed& e) const {
      return fmt::format("помощник перезапускается: {}", e.text);
    }
    std::string operator()(const HelperSessionEnded& e) const {
      return fmt::format("сеанс пользователя отключён: {}", e.text);
    }
    std::string operator()(const HelperConsoleMoved& e) const {
      return fmt::format("консоль перешла в сеанс {}", e.session_id);
    }
    std::string operator()(const HelperStopped&) const { return "служба останавливается"; }
  };
  return std::visit(Text{}, exit);
}

std::optional<std::uint32_t> helper_console(std::uint32_t console) noexcept {
  if (console == 0 || console == kNoConsole) return std::nullopt;
  return console;
}

std::optional<std::uint32_t> HelperSupervisorCore::start(std::uint32_t console) {
  restart_delay_ = kHelperFirstPause;
  return helper_console(console);
}

HelperSupervisorCore::AfterRun HelperSupervisorCore::run_ended(std::uint32_t session,
                                                               const HelperExit& exit,
                                                               std::chrono::nanoseconds lasted) {
  if (lasted >= kHelperLongRun) restart_delay_ = kHelperFirstPause;
  AfterRun a;
  if (const auto* e = std::get_if<HelperNoUser>(&exit)) {
    a.reason = e->text;
    a.pause = kHelperNoUserPause;
    a.target = session;
  } else if (const auto* f = std::get_if<HelperFailed>(&exit)) {
    a.reason = f->text;
    a.pause = restart_delay_;
    restart_delay_ = std::min<std::chrono::nanoseconds>(2 * restart_delay_, kHelperLongestPause);
    a.restarting = true;
    a.target = session;
  } else if (const auto* s = std::get_if<HelperSessionEnded>(&exit)) {
    a.reason = fmt::format("сеанс {} отключён: {}", session, s->text);
  } else if (const auto* m = std::get_if<HelperConsoleMoved>(&exit)) {
    a.reason = fmt::format("консоль перешла в сеанс {}", m->session_id);
    a.target = m->session_id;
  } else {
    a.end = true;
  }
  return a;
}

std::optional<std::uint32_t> HelperSupervisorCore::event_while_waiting(
    const HelperSessionEvent& e) {
  if (starts_a_session(e.kind)) return e.session_id;
  return std::nullopt;
}

std::optional<std::uint32_t> HelperSupervisorCore::pause_ended(
    std::uint32_t previous, std::optional<HelperSessionEvent> event, std::uint32_t console,
    bool closed) {
  if (closed) return std::nullopt;
  if (!event) return helper_console(console).value_or(previous);
  if (starts_a_session(event->kind)) return event->session_id;
  if (ends_a_session(event->kind) && event->session_id == previous) return std::nullopt;
  return previous;
}

HelperSupervisorCore::LoopStep HelperSupervisorCore::event_while_running(
    std::uint32_t session, const HelperSessionEvent& e) {
  if (starts_a_session(e.kind) && e.session_id != session) return LoopStep::ConsoleMoved;
  if (ends_a_session(e.kind) && e.session_id == session) return LoopStep::SessionEnded;
  if ((e.kind == HelperEventKind::Lock || e.kind == HelperEventKind::Unlock) &&
      e.session_id == session)
    return LoopStep::LockChanged;
  return LoopStep::Ignore;
}

bool HelperSupervisorCore::warn_reason(const std::string& reason) {
  if (reason == last_reason_) return false;
  last_reason_ = reason;
  return true;
}

}  // namespace zv::host::service::clip
