#include "zv/platform/process_list.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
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

}  // namespace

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
