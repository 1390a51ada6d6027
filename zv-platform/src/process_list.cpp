#include "zv/platform/process_list.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace zv::platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The parent and the short name from the stat line: "pid (name) state ppid ...", where the name
// may hold blanks and parentheses, so it ends at the last ')'.
bool read_stat(const fs::path& dir, ProcessEntry& p) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  p.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return false;
  const auto parent = number(ppid);
  if (!parent) return false;
  p.parent = *parent;
  return true;
}

// The real user of the "Uid:" line of a status file.
std::optional<std::uint32_t> real_uid(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    if (!(fields >> real)) return std::nullopt;
    return number(real);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParentStart, std::error_code> parent_start() {
  const pid_t pid = ::getppid();
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  ParentStart p;
  p.pid = static_cast<std::uint32_t>(pid);
  const auto uid = real_uid(dir / "status");
  std::ifstream in(dir / "environ", std::ios::binary);
  if (!uid || !in) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  p.uid = *uid;
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (!entry.empty()) p.environment.push_back(std::move(entry));
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  // Still the parent: what was read is its own.
  if (::getppid() != pid) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  return p;
}

std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(
    const std::string& proc_root) {
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return std::unexpected(ec);
  std::vector<ProcessEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto pid = number(it->path().filename().string());
    if (!pid) continue;
    ProcessEntry p;
    p.pid = *pid;
    if (!read_stat(it->path(), p)) continue;  // gone meanwhile
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec) {
      std::string base = exe.filename().string();
      // A replaced executable reads "name (deleted)".
      constexpr std::string_view kDeleted = " (deleted)";
      if (base.size() > kDeleted.size() && base.ends_with(kDeleted))
        base.resize(base.size() - kDeleted.size());
      p.name = std::move(base);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zv::platform
