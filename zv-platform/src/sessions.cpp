#include "zv/platform/sessions.hpp"

#include "zv/platform/session_records.hpp"

#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zv::platform {
namespace {

std::error_code sessions_errc(int e) {
  return {e, std::system_category()};
}

std::expected<UserAccount, std::error_code> from_passwd(const passwd& pw) {
  UserAccount a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name ? pw.pw_name : "";
  a.home = pw.pw_dir ? pw.pw_dir : "";
  a.shell = pw.pw_shell ? pw.pw_shell : "";
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(a.name.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n) * 2);
    n = static_cast<int>(groups.size());
  }
  a.groups.assign(groups.begin(), groups.begin() + n);
  return a;
}

template <class Lookup>
std::expected<UserAccount, std::error_code> lookup_with(Lookup&& call) {
  std::vector<char> buf(4096);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = call(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(sessions_errc(rc));
    if (!found) return std::unexpected(sessions_errc(ENOENT));
    return from_passwd(pw);
  }
}

}  // namespace

std::expected<UserAccount, std::error_code> lookup_user(std::uint32_t uid) {
  return lookup_with([uid](passwd* pw, char* b, std::size_t n, passwd** out) {
    return ::getpwuid_r(static_cast<uid_t>(uid), pw, b, n, out);
  });
}

std::expected<UserAccount, std::error_code> lookup_user(const std::string& name) {
  return lookup_with([&name](passwd* pw, char* b, std::size_t n, passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, b, n, out);
  });
}

// ---- simulated ----

void SimulatedSessionTable::put(SessionInfo s) {
  std::lock_guard g(mutex_);
  sessions_[s.id] = std::move(s);
}
void SimulatedSessionTable::remove(SessionId id) {
  std::lock_guard g(mutex_);
  sessions_.erase(id);
}
void SimulatedSessionTable::set_console(SessionId id) {
  std::lock_guard g(mutex_);
  console_ = id;
}
void SimulatedSessionTable::set_process_session(std::uint32_t pid,
                                                std::expected<SessionId, std::error_code> s) {
  std::lock_guard g(mutex_);
  processes_.insert_or_assign(pid, std::move(s));
}
SessionId SimulatedSessionTable::active_console_session() const {
  std::lock_guard g(mutex_);
  return console_;
}
std::optional<SessionInfo> SimulatedSessionTable::session(SessionId id) const {
  std::lock_guard g(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}
std::expected<SessionId, std::error_code> SimulatedSessionTable::session_of_process(
    std::uint32_t pid) const {
  std::lock_guard g(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return SessionId{0};
  return it->second;
}

// ---- logind ----

namespace {

constexpr SessionId kLogindLetterBase = 0x40000000;

std::optional<SessionId> number_of(std::string_view name) {
  SessionId base = 0;
  if (!name.empty() && name.front() == 'c') {
    base = kLogindLetterBase;
    name.remove_prefix(1);
  }
  SessionId n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc{} || p != name.data() + name.size() || n >= kLogindLetterBase)
    return std::nullopt;
  return base + n;
}

std::string name_of(SessionId id) {
  if (id >= kLogindLetterBase) return "c" + std::to_string(id - kLogindLetterBase);
  return std::to_string(id);
}

struct Freed {
  char* p = nullptr;
  ~Freed() { std::free(p); }
};

class LogindTable final : public SessionTable {
 public:
  SessionId active_console_session() const override {
    Freed s;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &s.p, &uid) < 0 || !s.p) return kNoConsoleSession;
    return number_of(s.p).value_or(kNoConsoleSession);
  }
  std::optional<SessionInfo> session(SessionId id) const override {
    const std::string name = name_of(id);
    if (sd_session_is_active(name.c_str()) < 0) return std::nullopt;  // unknown session
    SessionInfo info;
    info.id = id;
    uid_t uid = 0;
    if (sd_session_get_uid(name.c_str(), &uid) >= 0) info.uid = uid;
    Freed display;
    if (sd_session_get_display(name.c_str(), &display.p) >= 0 && display.p)
      info.display = display.p;
    if (info.uid) {
      info.runtime_dir = "/run/user/" + std::to_string(*info.uid);
      // logind does not know the X authority file; the display manager's usual place.
      if (auto user = lookup_user(*info.uid)) {
        std::error_code ec;
        if (std::filesystem::exists(user->home / ".Xauthority", ec))
          info.xauthority = user->home / ".Xauthority";
      }
    }
    return info;
  }
  std::expected<SessionId, std::error_code> session_of_process(std::uint32_t pid) const override {
    Freed s;
    const int r = sd_pid_get_session(static_cast<pid_t>(pid), &s.p);
    if (r == -ENODATA) return SessionId{0};
    if (r < 0) return std::unexpected(sessions_errc(-r));
    auto n = number_of(s.p ? s.p : "");
    if (!n) return std::unexpected(sessions_errc(EINVAL));
    return *n;
  }
};

}  // namespace

bool logind_present() noexcept {
  return ::access("/run/systemd/seats/", F_OK) == 0;
}

std::shared_ptr<SessionTable> logind_session_table() {
  return std::make_shared<LogindTable>();
}

std::shared_ptr<SimulatedSessionTable> simulated_session_table() {
  static const auto table = std::make_shared<SimulatedSessionTable>();
  return table;
}

std::shared_ptr<SessionTable> system_session_table() {
  static const std::shared_ptr<SessionTable> table =
      session_records_in_use() ? file_session_table(session_record_dir()) : logind_session_table();
  return table;
}

}  // namespace zv::platform
