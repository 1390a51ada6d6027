#pragma once
// The agent supervisor's decisions, without I/O or clock: which session the next agent
// starts in, how long a restart waits (5, 10, 20, then 30 s; back to 5 s after a lifetime of
// a minute or more), and what a session notice changes while the supervisor waits for a
// session or pauses before a restart. The supervisor task (supervisor.hpp) feeds it the
// lifetimes' outcomes, the notices and the console session it reads, and does what it says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_proc/launch.hpp"

namespace zv::host::agent_proc {

inline constexpr std::chrono::seconds kFirstRestartPause{5};
inline constexpr std::chrono::seconds kLongestRestartPause{30};
inline constexpr std::chrono::seconds kLongLifetime{60};

// A console query's answer that names a session an agent can run in (not the services'
// session 0, not "no console").
std::optional<std::uint32_t> usable_console(std::uint32_t console) noexcept;

// The steps the supervisor takes.
struct SupervisorLaunch {
  std::uint32_t session_id = 0;
  bool operator==(const SupervisorLaunch&) const = default;
};
struct SupervisorWait {
  bool operator==(const SupervisorWait&) const = default;
};
struct SupervisorPause {
  std::chrono::nanoseconds pause{0};
  bool operator==(const SupervisorPause&) const = default;
};
struct SupervisorEnd {
  bool operator==(const SupervisorEnd&) const = default;
};

class SupervisorCore {
 public:
  using Launch = SupervisorLaunch;
  using WaitForSession = SupervisorWait;
  using Pause = SupervisorPause;
  using End = SupervisorEnd;
  using Step = std::variant<Launch, WaitForSession, Pause, End>;

  // What ending a lifetime asks for besides the next step.
  struct AfterRun {
    Step next;
    std::optional<std::string> detached_reason;  // post AgentDetached with it
    bool restarting = false;                     // log "агент перезапускается"
    bool detached = false;  // log "агент отсоединён — сессия в Detached"
    std::uint32_t session_id = 0;  // the session of the lifetime
    std::int64_t pause_ms = 0;
    bool operator==(const AfterRun&) const = default;
  };

  // The first step, from the console session at start.
  Step start(std::uint32_t console);
  std::optional<std::uint32_t> initial_target() const noexcept { return initial_target_; }

  // A lifetime in `launched` ended with `outcome` after `lasted`.
  AfterRun run_ended(const AgentRunOutcome& outcome, std::chrono::nanoseconds lasted);

  // A notice while waiting for a session: Launch, or keep waiting.
  Step notice_while_waiting(const SessionNotice& n, std::uint32_t console);
  // A notice during a restart pause: Launch at once, WaitForSession (the pending restart is
  // given up), or nothing (the pause goes on).
  std::optional<Step> notice_while_pausing(const SessionNotice& n, std::uint32_t console);
  // The pause ended: the console session, or the last one when there is none.
  Step pause_elapsed(std::uint32_t console);

  std::chrono::nanoseconds next_pause() const noexcept { return pause_; }
  std::uint32_t last_session() const noexcept { return last_session_; }

 private:
  Step launch(std::uint32_t session);
  std::chrono::nanoseconds pause_ = kFirstRestartPause;
  std::uint32_t last_session_ = 0;
  std::optional<std::uint32_t> initial_target_;
};

}  // namespace zv::host::agent_proc
