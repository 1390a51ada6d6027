#pragma once
// The machine's sessions where logind does not run: a root-owned folder (under the service's
// run folder) with one JSON record per session, written by whatever starts the sessions.
// A record names the session's id, user, X display, X authority, runtime folder, whether it
// is on the console, whether its desktop is locked (optional, false when left out), and the
// root process of the session with its start time: a process belongs to the session when that
// process is one of its ancestors.
//
//   {"id": 2, "uid": 1000, "display": ":5", "xauthority": "", "runtime_dir": "/run/user/1000",
//    "console": true, "locked": false, "root_pid": 4242, "start_time": 123456}
//
// Only records that root owns and nobody else may write are believed; the others, and those
// that do not parse, are skipped with the reason.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "zv/platform/sessions.hpp"

namespace zv::platform {

struct SessionRecord {
  SessionInfo info;
  bool console = false;
  bool locked = false;  // the session's desktop is locked (a locker or greeter in front)
  std::uint32_t root_pid = 0;
  // The root process's start time in clock ticks since boot (/proc/<pid>/stat field 22);
  // 0: not checked.
  std::uint64_t start_time = 0;
  bool operator==(const SessionRecord&) const = default;
};

struct SkippedSessionRecord {
  std::filesystem::path path;
  std::string reason;
};

struct SessionRecordScan {
  std::vector<SessionRecord> records;  // by session id
  std::vector<SkippedSessionRecord> skipped;
};

// The records of `folder` ("*.json" files). A folder that is missing, not root's or
// writable by others gives no records (and one skipped entry for the folder itself).
SessionRecordScan scan_session_records(const std::filesystem::path& folder);

// One record as text, as the table reads it.
std::string encode_session_record(const SessionRecord& r);

// The start time of a running process (clock ticks since boot); none when it is gone.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The table over a record folder; every query reads the folder afresh.
std::shared_ptr<SessionTable> file_session_table(std::filesystem::path folder);

// The record folder of the machine: "sessions" in the service's run folder.
std::filesystem::path session_record_dir();
// Whether the machine's sessions are the records: without logind, or where the record folder
// exists (sessions started outside logind, such as on a headless X server).
bool session_records_in_use();

}  // namespace zv::platform

namespace zv::platform {

// What changed between two scans, as session-change events: a session that came is a
// logon, one that went a logoff, the console moving to a session a console connect (the one
// it left gets a console disconnect), and a session whose desktop was locked or unlocked a
// lock or an unlock.
enum class SessionChangeKind : std::uint8_t {
  Logon,
  Logoff,
  ConsoleConnect,
  ConsoleDisconnect,
  Lock,
  Unlock
};
struct SessionChange {
  SessionChangeKind kind;
  SessionId session;
  bool operator==(const SessionChange&) const = default;
};
std::vector<SessionChange> session_record_changes(const std::vector<SessionRecord>& before,
                                                  const std::vector<SessionRecord>& after);

// Watches `folder` (made root's 0755 when missing) until `stop`: after every change of its
// files, `on_scan` gets the new scan and the changes since the previous one. Blocks; the
// caller runs it on an edge thread of its own. An error when the folder cannot be watched.
std::expected<void, std::error_code> watch_session_records(
    const std::filesystem::path& folder, std::stop_token stop,
    const std::function<void(const SessionRecordScan&, const std::vector<SessionChange>&)>&
        on_scan);

}  // namespace zv::platform
