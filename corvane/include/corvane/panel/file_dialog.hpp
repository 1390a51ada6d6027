#pragma once
// The session panel's file dialog: at most one open in the process; its thread asks the windows'
// chooser for files or a folder and hands what was picked to the viewer as one "send_files" line.
//
//   if (file_dialog_open().exchange(true)) return false;  // one is open already
//   // on the thread `corvane-file-dialog`:
//   pick_files_dialog(folders, env);  // clears the flag on every way out
#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "corvane/i18n/lang.hpp"

namespace corvane::panel {

struct FileDialogEnv {
  // The application's language when the dialog opens: the chooser's title is in it.
  std::function<i18n::Lang()> language;
  // Shows the chooser with this title (folders instead of files when asked) and waits until it
  // closes: the chosen paths as the file system gives them, none when cancelled; the error text
  // when it could not be shown.
  std::function<std::expected<std::vector<std::string>, std::string>(bool folders,
                                                                     const std::string& title)>
      choose;
  // Writes the "send_files" line; false when the session did not take it.
  std::function<bool(std::span<const std::string> paths)> send;
  // The panel's notice that the pick was not sent.
  std::function<void()> not_sent;
};

// Set by the panel action that opens the dialog, cleared by the dialog's thread.
std::atomic<bool>& file_dialog_open() noexcept;

// The dialog's thread: the title in the application's language (the process language when
// the env names none), the chooser, then the line. A
// cancel or an empty choice ends quietly; a path that is not UTF-8, a chooser that did not open
// and a line not written end with the notice.
void pick_files_dialog(bool folders, const FileDialogEnv& env);

}  // namespace corvane::panel
