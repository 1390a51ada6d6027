#pragma once
// The viewer's log files: every launch gets a log of its own, into which its two output readers
// write each line the viewer prints, and a folder for its CSV measurements, both in the
// client-logs folder, named after the launch's second:
//
//   client-logs/zv-client-20250309-070503.log     O 2025-03-09T07:05:03.042Z CONTRACT=2
//   client-logs/csv-20250309-070503/               (handed to the viewer with --csv)
//
// Times are file times: 100-ns units since 1 January 1601, UTC, the unit of the stamps.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/platform/unique_fd.hpp"

namespace corvane::session {

// "$XDG_DATA_HOME/zv/client-logs" (else under "$HOME/.local/share"); none without either. The
// application's own logs live there too.
std::optional<std::filesystem::path> client_logs_dir();

using FileTime = std::uint64_t;
// The wall clock now as a file time: (Unix seconds + 11644473600) · 10^7 + nanoseconds / 100.
FileTime file_time_now();

struct ViewerLogTimes {
  std::string stamp;      // YYYYMMDD-HHMMSS
  std::string line_time;  // YYYY-MM-DDTHH:MM:SS.mmmZ
};
// Both in UTC; a time before 1970 gives those of 1970-01-01 00:00:00.000.
ViewerLogTimes viewer_log_times(FileTime t);

struct ViewerLogFiles {
  zv::platform::UniqueFd file;  // the new log, open for writing
  std::filesystem::path log_path;
  std::filesystem::path csv_path;
};

// Opens a new log in `folder` (made with its parents) for the time `now`: the first second
// from `now` on whose log and CSV folder are both free (the log made exclusively, so two
// launches in one second never share one), then the CSV folder, then the older logs pruned to
// 19 beside the new one (files whose extension is exactly "log", oldest names first). A log
// that cannot be deleted is logged and passed over: the launch keeps its log.
// `remove` deletes one old log (the file system's remove when empty; tests pass their own).
using RemoveLog = std::function<bool(const std::filesystem::path&, std::error_code&)>;
std::expected<ViewerLogFiles, std::error_code> open_viewer_log(const std::filesystem::path& folder,
                                                               FileTime now,
                                                               const RemoveLog& remove = {});

// What the two readers of one viewer share: the open log, or nothing once a write failed (or
// none could be opened).
struct ViewerLogState {
  std::mutex mutex;
  zv::platform::UniqueFd file;
};

// Appends "<tag> <line time> <text>\n" when the state holds a file (the caller holds its
// lock). A failed write closes the file for good and comes back.
std::expected<void, std::error_code> append_viewer_log_line(ViewerLogState& state, char tag,
                                                            std::string_view text, FileTime at);

}  // namespace corvane::session
