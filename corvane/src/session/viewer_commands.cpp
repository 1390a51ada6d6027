#include "corvane/session/viewer_commands.hpp"

#include <algorithm>

#include "corvane/session/viewer_process.hpp"
#include "zv/text/json.hpp"

namespace corvane::session {

namespace {

namespace cs = zv::client_shell;

constexpr std::size_t kMaxPaths = 1000;
constexpr std::size_t kMaxSendFilesBytes = 65535;

// "on" → false written "off"; "off" → true written "on"; else nothing.
std::optional<bool> toggle(Session& session, const std::optional<std::string>& state,
                           std::string_view word) {
  if (!state || (*state != "on" && *state != "off")) return std::nullopt;
  const bool next = *state == "off";
  if (!send_viewer_command(session, std::string(word) + (next ? " on" : " off")))
    return std::nullopt;
  return next;
}

}  // namespace

void set_viewer_ui_text(Session& session, std::vector<std::string> lines) {
  auto rec = session.lock();
  if (rec->viewer) {
    for (const auto& line : lines) (void)write_viewer_line(*rec->viewer, line);
  }
  rec->ui_text_lines = std::move(lines);
}

bool write_panel_reply(Session& session, std::string_view line) {
  auto rec = session.lock();
  if (!rec->model.contract || *rec->model.contract < 2) return false;
  if (!rec->viewer) return false;
  return write_viewer_line(*rec->viewer, line);
}

bool send_viewer_command(Session& session, std::string_view text) {
  auto rec = session.lock();
  if (!rec->model.contract || *rec->model.contract < 2) return false;
  if (rec->model.phase != cs::SessionPhase::Connected) return false;
  if (!rec->viewer) return false;
  return write_viewer_line(*rec->viewer, text);
}

bool send_volume(Session& session, std::uint32_t level) {
  if (!session_status_snapshot(session).volume) return false;
  return send_viewer_command(session,
                             "volume " + std::to_string(std::min<std::uint32_t>(level, 100)));
}

std::string_view next_scale(std::string_view current) noexcept {
  if (current == "fit") return "one_to_one";
  if (current == "one_to_one") return "stretch";
  if (current == "stretch") return "fit";
  return "one_to_one";
}

std::optional<std::string> send_scale(Session& session) {
  const auto scale = session_status_snapshot(session).scale;
  if (!scale) return std::nullopt;
  const std::string next(next_scale(*scale));
  if (!send_viewer_command(session, "scale " + next)) return std::nullopt;
  return next;
}

bool send_window_command(Session& session, std::string_view argument) {
  return send_viewer_command(session, "window " + std::string(argument));
}

bool send_display(Session& session, std::uint32_t display) {
  const auto video = session_status_snapshot(session).video;
  if (!video || !video->display_switch.value_or(false)) return false;
  return send_viewer_command(session, "display " + std::to_string(display));
}

bool send_resolution(Session& session, std::string_view text) {
  const auto video = session_status_snapshot(session).video;
  if (!video || !video->resolution_switch.value_or(false)) return false;
  return send_viewer_command(session, "resolution " + std::string(text));
}

std::optional<bool> send_ctrl_as_cmd(Session& session) {
  const auto video = session_status_snapshot(session).video;
  if (!video) return std::nullopt;
  return toggle(session, video->ctrl_as_cmd, "ctrl_as_cmd");
}

std::optional<bool> send_clipboard_sync(Session& session) {
  const auto video = session_status_snapshot(session).video;
  if (!video) return std::nullopt;
  return toggle(session, video->clipboard_sync, "clipboard_sync");
}

bool send_files_checked(Session& session, std::string_view line) {
  const auto video = session_status_snapshot(session).video;
  if (!video || !video->files || (*video->files != "both" && *video->files != "to_host"))
    return false;
  return send_viewer_command(session, line);
}

std::optional<std::string> send_files_line(std::span<const std::string> paths) {
  if (paths.empty() || paths.size() > kMaxPaths) return std::nullopt;
  std::string line = "send_files [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) line += ',';
    line += zv::text::json_quote(paths[i]);
    if (line.size() > kMaxSendFilesBytes) return std::nullopt;
  }
  line += ']';
  if (line.size() > kMaxSendFilesBytes) return std::nullopt;
  return line;
}

bool send_files_command(Session& session, std::span<const std::string> paths) {
  const auto line = send_files_line(paths);
  return line && send_files_checked(session, *line);
}

bool send_file_job_command(Session& session, FileJobOp op, std::uint32_t job) {
  {
    auto rec = session.lock();
    const auto& jobs = rec->model.file_jobs;
    if (std::none_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.job == job; }))
      return false;
  }
  const std::string_view word = op == FileJobOp::pause    ? "pause"
                                : op == FileJobOp::resume ? "resume"
                                                          : "cancel";
  return send_viewer_command(session, "files " + std::string(word) + " " + std::to_string(job));
}

}  // namespace corvane::session
