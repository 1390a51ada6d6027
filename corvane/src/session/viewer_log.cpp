#include "corvane/session/viewer_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "corvane/settings/store.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/pipe_write.hpp"

namespace corvane::session {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr std::uint64_t kPerSecond = 10'000'000;

struct Civil {
  int year, month, day, hour, minute, second, millis;
};

// The Gregorian date of a count of days since 1970-01-01 (H. Hinnant's algorithm).
Civil civil_of(FileTime t) {
  const std::uint64_t epoch = kUnixEpochSeconds * kPerSecond;
  const std::uint64_t since = t > epoch ? t - epoch : 0;
  const std::uint64_t secs = since / kPerSecond;
  const int millis = static_cast<int>((since % kPerSecond) / 10'000);
  const auto days = static_cast<std::int64_t>(secs / 86'400);
  const auto in_day = static_cast<int>(secs % 86'400);
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const auto y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
  return {
      y,     static_cast<int>(m), static_cast<int>(d), in_day / 3600, in_day / 60 % 60, in_day % 60,
      millis};
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The extension of a name as the pruning reads it: after the last ".", which must not be the
// name's first character.
bool has_log_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "log";
}

void prune_old_logs(const fs::path& folder, const fs::path& keep, const RemoveLog& remove,
                    std::error_code& ec) {
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A file, following links (a link that leads nowhere is not one); never a folder.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (!has_log_extension(it->path().filename().string())) continue;
    if (it->path() == keep) continue;
    logs.push_back(it->path());
  }
  if (ec) return;
  std::sort(logs.begin(), logs.end());
  constexpr std::size_t kKept = 19;  // and the new one
  if (logs.size() <= kKept) return;
  for (std::size_t i = 0; i < logs.size() - kKept; ++i) {
    std::error_code rm;
    const bool removed = remove ? remove(logs[i], rm) : fs::remove(logs[i], rm);
    if (!removed && rm) {
      // One log that will not go costs only itself, not the new one.
      ZV_WARN("corvane_lib::session", "старый лог клиента не удалён",
              zv::app::log::text("path", logs[i].string()),
              zv::app::log::text("error", zv::platform::os_error_text(rm)));
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> client_logs_dir() {
  auto data = settings::local_appdata_dir();
  if (!data) return std::nullopt;
  return *data / "client-logs";
}

FileTime file_time_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return kUnixEpochSeconds * kPerSecond;
  return (static_cast<std::uint64_t>(ts.tv_sec) + kUnixEpochSeconds) * kPerSecond +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

ViewerLogTimes viewer_log_times(FileTime t) {
  const Civil c = civil_of(t);
  // Room for any int in each field, so the compiler can see nothing is cut.
  char stamp[96], line[112];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.millis);
  return {stamp, line};
}

std::expected<ViewerLogFiles, std::error_code> open_viewer_log(const std::filesystem::path& folder,
                                                               FileTime now,
                                                               const RemoveLog& remove) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  ViewerLogFiles out;
  // A second at a time until one is free; the bound only guards against a folder that answers
  // "exists" to everything.
  constexpr int kSeconds = 100'000;
  for (int i = 0;; ++i) {
    if (i == kSeconds) return std::unexpected(std::make_error_code(std::errc::file_exists));
    const auto stamp = viewer_log_times(now + static_cast<FileTime>(i) * kPerSecond).stamp;
    const fs::path log = folder / ("zv-client-" + stamp + ".log");
    const fs::path csv = folder / ("csv-" + stamp);
    struct stat st {};
    if (::lstat(csv.c_str(), &st) == 0) continue;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    out.file.reset(fd);
    out.log_path = log;
    out.csv_path = csv;
    break;
  }
  if (::mkdir(out.csv_path.c_str(), 0755) != 0) return std::unexpected(last_error());
  prune_old_logs(folder, out.log_path, remove, ec);
  if (ec) return std::unexpected(ec);  // the folder could not be listed
  return out;
}

std::expected<void, std::error_code> append_viewer_log_line(ViewerLogState& state, char tag,
                                                            std::string_view text, FileTime at) {
  if (!state.file) return {};
  std::string line;
  const auto times = viewer_log_times(at);
  line.reserve(text.size() + times.line_time.size() + 4);
  line += tag;
  line += ' ';
  line += times.line_time;
  line += ' ';
  line += text;
  line += '\n';
  auto written = zv::platform::write_fully(
      state.file.get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) {
    state.file.reset();
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace corvane::session
