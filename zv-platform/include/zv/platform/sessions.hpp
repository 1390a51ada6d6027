#pragma once
// The interactive user sessions of the machine: which one owns the console, who is logged on
// to each, and what a program started into a session needs (its X display, X authority file
// and runtime folder). The table is logind's when logind runs, otherwise a simulated table
// that tests (and machines without logind) fill themselves. Session 0 is the services' own
// session: no user, no desktop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zv/platform/fs_identity.hpp"

namespace zv::platform {

using SessionId = std::uint32_t;
// "No console session", as the console query answers while none is attached.
inline constexpr SessionId kNoConsoleSession = 0xFFFFFFFF;

// A user account of the machine.
struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::filesystem::path home;
  std::string shell;
  std::vector<std::uint32_t> groups;  // supplementary, the primary group included

  // The identity the account's own processes check file access with.
  FsIdentity identity() const { return {uid, gid, groups}; }
  bool operator==(const UserAccount&) const = default;
};

// The account of `uid` from the user database; ENOENT when there is none.
std::expected<UserAccount, std::error_code> lookup_user(std::uint32_t uid);
std::expected<UserAccount, std::error_code> lookup_user(const std::string& name);

struct SessionInfo {
  SessionId id = 0;
  std::optional<std::uint32_t> uid;  // the logged-on user; none: nobody (a greeter, a login screen)
  std::string display;               // the session's X display (":0")
  std::filesystem::path xauthority;  // its X authority file; empty: none
  std::filesystem::path runtime_dir;  // the user's runtime folder; empty: none
  bool operator==(const SessionInfo&) const = default;
};

class SessionTable {
 public:
  virtual ~SessionTable() = default;
  // The session attached to the console; kNoConsoleSession when there is none.
  virtual SessionId active_console_session() const = 0;
  virtual std::optional<SessionInfo> session(SessionId id) const = 0;
  // The session a process belongs to: 0 when it is in none (a service), the error when it
  // cannot be told (the process is gone, the table cannot be read).
  virtual std::expected<SessionId, std::error_code> session_of_process(std::uint32_t pid) const = 0;
};

// A table of our own: sessions, the console and the processes' sessions are what the owner
// sets. Safe to use from several threads.
class SimulatedSessionTable final : public SessionTable {
 public:
  void put(SessionInfo s);
  void remove(SessionId id);
  void set_console(SessionId id);
  // Places a process in a session (0: in none); an error makes the lookup of that process fail.
  void set_process_session(std::uint32_t pid, std::expected<SessionId, std::error_code> s);

  SessionId active_console_session() const override;
  std::optional<SessionInfo> session(SessionId id) const override;
  // A process not placed by the owner is in no session (0).
  std::expected<SessionId, std::error_code> session_of_process(std::uint32_t pid) const override;

 private:
  mutable std::mutex mutex_;
  std::map<SessionId, SessionInfo> sessions_;
  SessionId console_ = kNoConsoleSession;
  std::map<std::uint32_t, std::expected<SessionId, std::error_code>> processes_;
};

// Whether logind runs on this machine.
bool logind_present() noexcept;
// logind's sessions (ids as logind numbers them; its "c<N>" sessions as 0x40000000 + N).
std::shared_ptr<SessionTable> logind_session_table();
// The machine's table: the session records of the service's run folder (session_records.hpp)
// when logind does not run or that folder exists, otherwise logind's.
std::shared_ptr<SessionTable> system_session_table();
// One simulated table for the process, for tests that place sessions themselves.
std::shared_ptr<SimulatedSessionTable> simulated_session_table();

}  // namespace zv::platform
