/*
 * Creates the logs folder when it is missing and shows it in a file manager, returning its path or
 * a message for the user. The open_logs_folder that takes arguments prepares the folder and leaves
 * the showing to a callback; the other one supplies the client's logs folder and
 * open_with_xdg_open.
 */
#include "corvane/desktop/logs_folder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "corvane/desktop/paths.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/os_error.hpp"

extern char** environ;

namespace corvane {

namespace {

using i18n::UiMessage;
namespace fs = std::filesystem;

// The first executable `name` on PATH (as execvp would find it).
std::optional<fs::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The fixed list stands in only for an unset PATH; one that is set but empty yields no folder,
  // and so no program.
  const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The last entry has no colon after it, so npos is cut to the size. For "/a:/b" the starts are
    // 0 and 3, and the next one, 6, is past the size of 5 and ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;  // only absolute folders are searched
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // The file type is checked too, because access with X_OK also succeeds for a folder that can
    // be entered.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<FolderShown, std::string> open_with_xdg_open(const fs::path& folder,
                                                           std::chrono::milliseconds verdict_wait) {
  const auto program = program_on_path("xdg-open");
  if (!program) return FolderShown::no_program;
  zv::platform::SpawnRequest request;
  request.program = *program;
  request.args = {folder.native()};
  for (char** e = environ; e && *e; ++e) request.env.emplace_back(*e);
  request.detached = true;  // the file manager stays when the application ends
  auto child = zv::platform::Spawner::process().spawn(request);
  if (!child) return std::unexpected(zv::platform::os_error_text(child.error().code));
  if (!child->wait_for(verdict_wait)) return FolderShown::shown;
  const auto end = child->exit_status();
  if (end && !end->signaled && end->value == 0) return FolderShown::shown;
  // An early exit with an error or by a signal is reported like a missing program, so the user
  // gets the message that names the folder.
  return FolderShown::no_program;
}

std::expected<std::string, UiMessage> open_logs_folder(const std::optional<fs::path>& folder,
                                                       const FolderOpener& open) {
  if (!folder) {
    return std::unexpected(UiMessage::key("sess.err.no_logs_dir",
                                          {{"reason", UiMessage::key("err.no_localappdata")}}));
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  // is_directory writes ec as well, hence the second test: its own error is kept, and only a plain
  // "no" becomes not_a_directory.
  if (!ec && !fs::is_directory(*folder, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return std::unexpected(
        UiMessage::key("sess.err.logs_create",
                       {{"path", folder->string()}, {"error", zv::platform::os_error_text(ec)}}));
  }
  auto opened = open(*folder);
  if (!opened)
    return std::unexpected(UiMessage::key("sess.err.logs_open", {{"error", opened.error()}}));
  if (*opened == FolderShown::no_program)
    return std::unexpected(UiMessage::key("sess.err.logs_no_opener", {{"path", folder->string()}}));
  return folder->string();
}

std::expected<std::string, UiMessage> open_logs_folder() {
  return open_logs_folder(client_logs_dir(),
                          [](const fs::path& p) { return open_with_xdg_open(p); });
}

}  // namespace corvane
