#pragma once
// Runs an independent tool through the shell and collects its standard output.

#include <cstdio>
#include <optional>
#include <string>

namespace zv::identity::testing {

// Standard output of `command` when it exits with status 0.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1").has_value();
}

}  // namespace zv::identity::testing
