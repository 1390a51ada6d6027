#pragma once
// The clipboard helper supervisor's decisions, without I/O or clock: which session the next
// helper runs in, how long a restart waits (5, 10, 20, then 30 s for a failed helper, back to
// 5 s after a run of a minute or more; a fixed 30 s while the session has no user; none when
// the session ended or the console moved), what a session event changes during a pause, how a
// running helper's loop answers an event, and which reasons are warned (each new reason once,
// until a helper connects). The supervisor task feeds it the runs' exits, the events and the
// console session it reads, and does what it says.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zv::host::service::clip {

inline constexpr std::chrono::seconds kHelperFirstPause{5};
inline constexpr std::chrono::seconds kHelperLongestPause{30};
inline constexpr std::chrono::seconds kHelperNoUserPause{30};
inline constexpr std::chrono::seconds kHelperLongRun{60};

// The session events the service relays, by kind.
enum class HelperEventKind : std::uint8_t {
  Logon,
  Logoff,
  Lock,
  Unlock,
  ConsoleConnect,
  ConsoleDisconnect,
  Other
};
struct HelperSessionEvent {
  HelperEventKind kind = HelperEventKind::Other;
  std::uint32_t session_id = 0;
  bool operator==(const HelperSessionEvent&) const = default;
};
// "Logon", "Logoff", …
std::string_view helper_event_name(HelperEventKind kind) noexcept;

// How one helper run ended.
struct HelperNoUser {
  std::string text;
};
struct HelperFailed {
  std::string text;
};
struct HelperSessionEnded {
  std::string text;  // the event's name
};
struct HelperConsoleMoved {
  std::uint32_t session_id = 0;
};
struct HelperStopped {};
using HelperExit =
    std::variant<HelperNoUser, HelperFailed, HelperSessionEnded, HelperConsoleMoved, HelperStopped>;
// The status text a run leaves behind ("помощник перезапускается: …", …).
std::string helper_exit_status(const HelperExit& exit);

// A console query's answer that names a session a helper can run in (not 0, not "none").
std::optional<std::uint32_t> helper_console(std::uint32_t console) noexcept;

class HelperSupervisorCore {
 public:
  // What the supervisor does after a run.
  struct AfterRun {
    std::optional<std::string> reason;  // report the helper down with this text
    std::optional<std::chrono::nanoseconds> pause;
    std::optional<std::uint32_t> target;  // the session the next run is for (none: wait)
    bool restarting = false;  // warn "помощник буфера перезапускается"
    bool end = false;
    bool operator==(const AfterRun&) const = default;
  };
  // What a running helper's loop does with an event.
  enum class LoopStep : std::uint8_t { Ignore, LockChanged, ConsoleMoved, SessionEnded, Stopped };

  // The first target, from the console session at start.
  std::optional<std::uint32_t> start(std::uint32_t console);
  // The run for `session` ended with `exit` after `lasted`.
  AfterRun run_ended(std::uint32_t session, const HelperExit& exit,
                     std::chrono::nanoseconds lasted);
  // An event while no session is targeted: the new target, if any.
  static std::optional<std::uint32_t> event_while_waiting(const HelperSessionEvent& e);
  // A pause ended by `event` (none: its time passed, or the event source closed when
  // `closed`): the target for the next run.
  static std::optional<std::uint32_t> pause_ended(std::uint32_t previous,
                                                  std::optional<HelperSessionEvent> event,
                                                  std::uint32_t console, bool closed = false);
  // An event while the helper of `session` runs.
  static LoopStep event_while_running(std::uint32_t session, const HelperSessionEvent& e);

  // Whether `reason` is to be warned now (a new reason); a connection forgets the last one.
  bool warn_reason(const std::string& reason);
  void helper_connected() { last_reason_.clear(); }

  std::chrono::nanoseconds restart_delay() const noexcept { return restart_delay_; }

 private:
  std::chrono::nanoseconds restart_delay_ = kHelperFirstPause;
  std::string last_reason_;
};

}  // namespace zv::host::service::clip
