#pragma once
// Lines the application writes to the running viewer's standard input, each under the session
// lock (so lines of different threads never interleave). The commands pass the common guard
// (a contract of 2 or later, the phase Connected, a viewer) and their own condition on the
// session's status; a refusal writes nothing and logs nothing.
//
//   if (auto mode = send_scale(session)) store_scale(*mode);   // the mode written
//   send_volume(session, 50);                                   // "volume 50"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/session/session.hpp"

namespace corvane::session {

// Keeps the "ui_text" lines for every viewer started later (they are its first lines) and
// writes them to the running one, if any, whatever its contract or phase; failures are ignored.
void set_viewer_ui_text(Session& session, std::vector<std::string> lines);

// A "panel reply" or "panel emit" line for a viewer that shows the panel page itself: written
// when the viewer announced a contract of 2 or later and its standard input is open, in any
// phase.
bool write_panel_reply(Session& session, std::string_view line);

// The common guard in front of the write.
bool send_viewer_command(Session& session, std::string_view text);
// "volume N" with min(level, 100), when the status knows a volume.
bool send_volume(Session& session, std::uint32_t level);
// The next scale mode (fit → one_to_one → stretch → fit, anything else → one_to_one), when the
// status knows one; the mode written.
std::optional<std::string> send_scale(Session& session);
// The scale mode after `current`.
std::string_view next_scale(std::string_view current) noexcept;
// "window ARG".
bool send_window_command(Session& session, std::string_view argument);
// "display N" when the session can switch displays.
bool send_display(Session& session, std::uint32_t display);
// "resolution TEXT" when the session can switch resolutions.
bool send_resolution(Session& session, std::string_view text);
// The state switched to (on: true), when the session reports "on" or "off".
std::optional<bool> send_ctrl_as_cmd(Session& session);
std::optional<bool> send_clipboard_sync(Session& session);
// A built "send_files" line, when files may go to the host ("both" or "to_host").
bool send_files_checked(Session& session, std::string_view line);
// "send_files" with 1 to 1000 paths as a compact JSON array, the line below 65536 bytes.
bool send_files_command(Session& session, std::span<const std::string> paths);
// The "send_files" line of `paths`, none beyond the limits.
std::optional<std::string> send_files_line(std::span<const std::string> paths);
enum class FileJobOp : std::uint8_t { pause, resume, cancel };
// "files OP JOB" for a job the session lists.
bool send_file_job_command(Session& session, FileJobOp op, std::uint32_t job);

}  // namespace corvane::session
