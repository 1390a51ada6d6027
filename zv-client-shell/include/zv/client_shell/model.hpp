#pragma once
// The desktop application's picture of the one viewer session that may be running, kept from
// the viewer's decoded output lines and standard-error lines, and every text a session shows:
// a message key with its arguments and the program's own Russian fallback text. Plain values:
// the caller holds the session's lock and passes the monotonic time in.
//
//   SessionModel m = start_connecting(reset_idle(), /*by_id=*/false);
//   apply(m, decode_viewer_line("CONTRACT=2"), now);
//   apply(m, decode_viewer_line("STATUS=connected"), now);
//   status_message(m, now + 65s).text == "Подключено 01:05"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/client_shell/protocol.hpp"

namespace zv::client_shell {

using MonoTime = std::chrono::steady_clock::time_point;

enum class SessionPhase : std::uint8_t { Idle, Connecting, Connected, Closing };
enum class NetworkPath : std::uint8_t { Relay, Direct };
enum class PointerMode : std::uint8_t { Absolute, Relative };

// One text a session shows: the fallback text, the translation key (a literal of this
// program; none: the pages show the text) and the key's arguments in order.
struct SessionMessage {
  std::string text;
  std::optional<std::string_view> message_key;
  std::vector<std::pair<std::string_view, std::string>> message_args;
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

// The last display-switch answer.
struct DisplayAnswer {
  std::optional<std::string> result;
  std::optional<std::uint32_t> request_id, display_id;
  friend bool operator==(const DisplayAnswer&, const DisplayAnswer&) = default;
};

struct SessionModel {
  SessionPhase phase = SessionPhase::Idle;
  std::optional<NetworkPath> path;
  std::optional<std::uint32_t> contract;
  bool line_seen = false;
  bool by_id = false;
  std::optional<MonoTime> connected_at;
  std::optional<MonoTime> stalled_since;
  SessionMessage message;
  std::vector<std::string> recent_lines;  // at most kRecentLines
  std::optional<std::string> fingerprint;
  std::optional<std::pair<std::string, std::string>> fingerprint_changed;  // expected, observed
  std::optional<SessionInfoEvent> session_info;
  std::optional<std::string> scale;
  std::optional<std::uint8_t> volume;
  std::optional<bool> audio;    // on or off
  std::optional<bool> overlay;  // on or off
  std::optional<PointerMode> pointer;
  std::optional<TelemetryEvent> telemetry;
  std::optional<ResolutionEvent> resolution_answer;
  std::uint64_t resolution_seq = 0;
  std::optional<DisplaysEvent> displays;
  std::optional<DisplayAnswer> display_answer;
  std::uint64_t display_seq = 0;
  std::optional<std::uint32_t> current_display;
  std::vector<FilesEvent> file_jobs;
  std::optional<ClipFilesEvent> clip_files;
  bool quit_requested = false;
  bool quit_while_connecting = false;
  bool host_disconnected = false;
};

inline constexpr std::size_t kRecentLines = 40;
inline constexpr std::size_t kFileJobsKept = 64;

// A fresh model in phase Idle with the idle message.
SessionModel reset_idle();
// The model of a viewer just started: phase Connecting, the connecting message.
SessionModel start_connecting(SessionModel model, bool by_id);
// The model of a viewer that could not be started: Idle with the start failure's message.
SessionModel spawn_failed(SessionModel model, std::string_view error);

// One decoded output line, at `now` (the time taken once for the lines applied together).
void apply(SessionModel& model, const ViewerEvent& event, MonoTime now);
// One standard-error line (or a note handled like one).
void push_recent_line(SessionModel& model, std::string_view line);
// The user asked to end the session.
void begin_closing(SessionModel& model);
// A pending trust question ended without the host being trusted.
void mark_host_not_trusted(SessionModel& model);

// The viewer process ended with `exit_code` (none: it ended without one): the model is reset
// for the ended session and gets the exit's message. The host's fingerprint the viewer
// reported when it ended asking for it to be confirmed (exit code 10), else none.
std::optional<std::string> viewer_exit_message(SessionModel& model,
                                               std::optional<std::int32_t> exit_code);

// The text shown for the session at `now`.
SessionMessage status_message(const SessionModel& model, MonoTime now);
// Whole seconds from `start` to `now` (0 without a start or with one later than `now`):
// "05:07" below an hour, "1:02:03" from it.
std::string format_elapsed(std::optional<MonoTime> start, MonoTime now);
// Whether the viewer's lines say that it did not understand its command line.
bool looks_like_argument_error(const std::vector<std::string>& recent_lines);

}  // namespace zv::client_shell
