#include "zv/platform/session_records.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zv/platform/local_pipe.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kMaxAncestry = 4096;

// Why a path owned as `st` is not to be believed; empty when it is.
std::string distrust(const struct stat& st) {
  if (st.st_uid != 0) return fmt::format("владелец uid {} (не root)", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("доступен на запись другим (права {:o})", st.st_mode & 07777);
  return {};
}

std::optional<std::string> read_regular(const fs::path& p, std::string& reason) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason =
        fmt::format("не открывается: {}", std::error_code(errno, std::system_category()).message());
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason = "не обычный файл";
    return std::nullopt;
  }
  if (reason = distrust(st); !reason.empty()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::optional<SessionRecord> parse_record(const std::string& text, std::string& reason) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reason = "не JSON-объект";
    return std::nullopt;
  }
  try {
    SessionRecord r;
    r.info.id = j.at("id").get<std::uint32_t>();
    if (j.contains("uid") && !j["uid"].is_null()) r.info.uid = j["uid"].get<std::uint32_t>();
    r.info.display = j.value("display", std::string{});
    r.info.xauthority = j.value("xauthority", std::string{});
    r.info.runtime_dir = j.value("runtime_dir", std::string{});
    r.console = j.value("console", false);
    r.locked = j.value("locked", false);
    r.root_pid = j.value("root_pid", std::uint32_t{0});
    r.start_time = j.value("start_time", std::uint64_t{0});
    return r;
  } catch (const nlohmann::json::exception& e) {
    reason = fmt::format("поле записи: {}", e.what());
    return std::nullopt;
  }
}

// The parent of `pid` and its start time from /proc/<pid>/stat.
struct ProcStat {
  std::uint32_t ppid = 0;
  std::uint64_t start_time = 0;
};
std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // rest[0] is field 3 (state): ppid is field 4, starttime field 22.
  if (f.size() < 20) return std::nullopt;
  ProcStat s;
  std::from_chars(f[1].data(), f[1].data() + f[1].size(), s.ppid);
  std::from_chars(f[19].data(), f[19].data() + f[19].size(), s.start_time);
  return s;
}

class FileSessionTable final : public SessionTable {
 public:
  explicit FileSessionTable(fs::path folder) : folder_(std::move(folder)) {}

  SessionId active_console_session() const override {
    for (const auto& r : scan_session_records(folder_).records)
      if (r.console) return r.info.id;
    return kNoConsoleSession;
  }
  std::optional<SessionInfo> session(SessionId id) const override {
    for (const auto& r : scan_session_records(folder_).records)
      if (r.info.id == id) return r.info;
    return std::nullopt;
  }
  std::expected<SessionId, std::error_code> session_of_process(std::uint32_t pid) const override {
    auto first = proc_stat(pid);
    if (!first) return std::unexpected(std::error_code(ESRCH, std::system_category()));
    const auto records = scan_session_records(folder_).records;
    std::uint32_t at = pid;
    std::optional<ProcStat> st = first;
    for (std::uint32_t depth = 0; st && depth < kMaxAncestry; ++depth) {
      for (const auto& r : records)
        if (r.root_pid != 0 && r.root_pid == at &&
            (r.start_time == 0 || r.start_time == st->start_time))
          return r.info.id;
      if (at <= 1) break;
      at = st->ppid;
      st = proc_stat(at);
    }
    return SessionId{0};
  }

 private:
  fs::path folder_;
};

}  // namespace

SessionRecordScan scan_session_records(const fs::path& folder) {
  SessionRecordScan scan;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return scan;
  if (!S_ISDIR(st.st_mode)) {
    scan.skipped.push_back({folder, "не каталог"});
    return scan;
  }
  if (auto why = distrust(st); !why.empty()) {
    scan.skipped.push_back({folder, why});
    return scan;
  }
  std::error_code ec;
  std::set<SessionId> seen;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::string reason;
    auto text = read_regular(p, reason);
    std::optional<SessionRecord> r;
    if (text) r = parse_record(*text, reason);
    if (!r) {
      scan.skipped.push_back({p, reason});
      continue;
    }
    if (!seen.insert(r->info.id).second) {
      scan.skipped.push_back({p, fmt::format("сессия {} уже описана", r->info.id)});
      continue;
    }
    scan.records.push_back(std::move(*r));
  }
  std::sort(scan.records.begin(), scan.records.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.info.id < b.info.id; });
  return scan;
}

std::string encode_session_record(const SessionRecord& r) {
  nlohmann::json j;
  j["id"] = r.info.id;
  j["uid"] = r.info.uid ? nlohmann::json(*r.info.uid) : nlohmann::json(nullptr);
  j["display"] = r.info.display;
  j["xauthority"] = r.info.xauthority.string();
  j["runtime_dir"] = r.info.runtime_dir.string();
  j["console"] = r.console;
  j["locked"] = r.locked;
  j["root_pid"] = r.root_pid;
  j["start_time"] = r.start_time;
  return j.dump();
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto s = proc_stat(pid);
  if (!s) return std::nullopt;
  return s->start_time;
}

std::shared_ptr<SessionTable> file_session_table(fs::path folder) {
  return std::make_shared<FileSessionTable>(std::move(folder));
}

fs::path session_record_dir() {
  return service_run_dir() / "sessions";
}

bool session_records_in_use() {
  std::error_code ec;
  return !logind_present() || fs::is_directory(session_record_dir(), ec);
}

}  // namespace zv::platform

namespace zv::platform {

std::vector<SessionChange> session_record_changes(const std::vector<SessionRecord>& before,
                                                  const std::vector<SessionRecord>& after) {
  const auto find = [](const std::vector<SessionRecord>& v, SessionId id) -> const SessionRecord* {
    for (const auto& r : v)
      if (r.info.id == id) return &r;
    return nullptr;
  };
  std::vector<SessionChange> out;
  for (const auto& r : before)
    if (!find(after, r.info.id)) {
      if (r.console) out.push_back({SessionChangeKind::ConsoleDisconnect, r.info.id});
      out.push_back({SessionChangeKind::Logoff, r.info.id});
    }
  for (const auto& r : after) {
    const SessionRecord* old = find(before, r.info.id);
    if (!old) out.push_back({SessionChangeKind::Logon, r.info.id});
    if (old && old->console && !r.console)
      out.push_back({SessionChangeKind::ConsoleDisconnect, r.info.id});
  }
  for (const auto& r : after) {
    const SessionRecord* old = find(before, r.info.id);
    if (r.console && (!old || !old->console))
      out.push_back({SessionChangeKind::ConsoleConnect, r.info.id});
  }
  // A session that comes locked is a logon only: nobody held its desktop unlocked before.
  for (const auto& r : after) {
    const SessionRecord* old = find(before, r.info.id);
    if (old && old->locked != r.locked)
      out.push_back({r.locked ? SessionChangeKind::Lock : SessionChangeKind::Unlock, r.info.id});
  }
  return out;
}

std::expected<void, std::error_code> watch_session_records(
    const std::filesystem::path& folder, std::stop_token stop,
    const std::function<void(const SessionRecordScan&, const std::vector<SessionChange>&)>&
        on_scan) {
  const auto err = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return err();
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return err();
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(in);
    return err();
  }
  if (::inotify_add_watch(in, folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    auto e = err();
    ::close(in);
    ::close(wake);
    return e;
  }
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  SessionRecordScan last = scan_session_records(folder);
  on_scan(last, session_record_changes({}, last.records));
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    alignas(inotify_event) char buf[4096];
    while (::read(in, buf, sizeof buf) > 0) {
    }
    SessionRecordScan now = scan_session_records(folder);
    on_scan(now, session_record_changes(last.records, now.records));
    last = std::move(now);
  }
  ::close(in);
  ::close(wake);
  return {};
}

}  // namespace zv::platform
