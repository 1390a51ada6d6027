#include "agent_proc/supervisor_core.hpp"

#include <algorithm>

namespace zv::host::agent_proc {
namespace {

// Whether a notice names the session that is (or by it becomes) the console's. A log-on in
// another session must not take the agent, and with it a viewer's screen and input, away
// from the console's user.
bool names_console(const SessionNotice& n, std::uint32_t console) {
  if (n.kind == SessionNoticeKind::ConsoleConnect) return true;
  return n.kind == SessionNoticeKind::Logon && n.session_id == console;
}

}  // namespace

std::optional<std::uint32_t> usable_console(std::uint32_t console) noexcept {
  if (console == 0 || console == platform::kNoConsoleSession) return std::nullopt;
  return console;
}

SupervisorCore::Step SupervisorCore::launch(std::uint32_t session) {
  last_session_ = session;
  return Launch{session};
}

SupervisorCore::Step SupervisorCore::start(std::uint32_t console) {
  pause_ = kFirstRestartPause;
  initial_target_ = usable_console(console);
  if (initial_target_) return launch(*initial_target_);
  return WaitForSession{};
}

SupervisorCore::AfterRun SupervisorCore::run_ended(const AgentRunOutcome& outcome,
                                                   std::chrono::nanoseconds lasted) {
  if (std::chrono::duration_cast<std::chrono::seconds>(lasted) >= kLongLifetime)
    pause_ = kFirstRestartPause;
  AfterRun r;
  r.session_id = last_session_;
  switch (outcome.kind) {
    case AgentRunOutcome::Kind::Move:
      r.next = launch(outcome.value);
      return r;
    case AgentRunOutcome::Kind::Stop:
      r.next = End{};
      return r;
    case AgentRunOutcome::Kind::Detached:
      r.detached = true;
      r.detached_reason = outcome.text;
      r.next = WaitForSession{};
      return r;
    case AgentRunOutcome::Kind::Restart: {
      const auto this_pause = pause_;
      pause_ = std::min<std::chrono::nanoseconds>(pause_ * 2, kLongestRestartPause);
      r.restarting = true;
      r.detached_reason = outcome.text;
      r.pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(this_pause).count();
      r.next = Pause{this_pause};
      return r;
    }
  }
  r.next = End{};
  return r;
}

SupervisorCore::Step SupervisorCore::notice_while_waiting(const SessionNotice& n,
                                                          std::uint32_t console) {
  if (names_console(n, console)) return launch(n.session_id);
  return WaitForSession{};
}

std::optional<SupervisorCore::Step> SupervisorCore::notice_while_pausing(const SessionNotice& n,
                                                                         std::uint32_t console) {
  switch (n.kind) {
    case SessionNoticeKind::Logon:
    case SessionNoticeKind::ConsoleConnect:
      if (names_console(n, console)) return launch(n.session_id);
      return std::nullopt;
    case SessionNoticeKind::Logoff:
    case SessionNoticeKind::ConsoleDisconnect:
      // Only the end of the session the agent is to restart in gives the restart up; a lock
      // screen or another session's change must not leave the host without video.
      if (n.session_id == last_session_) return Step{WaitForSession{}};
      return std::nullopt;
    case SessionNoticeKind::Lock:
    case SessionNoticeKind::Unlock:
    case SessionNoticeKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

SupervisorCore::Step SupervisorCore::pause_elapsed(std::uint32_t console) {
  return launch(usable_console(console).value_or(last_session_));
}

}  // namespace zv::host::agent_proc
