#pragma once
// What the newcomer's tests share: the programs a how-to of the README names, found on the PATH
// of a child as the README puts them there, and a shell run to its end with its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::newcomer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "PATH=" with the folders of the programs built here in front of the test's own PATH.
inline std::string path_with_programs() {
  std::string path;
  for (const char* program :
       {ZV_HOST_BIN, ZV_SERVICE_MANAGER_BIN, ZV_PROBE_VIEWER_BIN, ZV_CONTROL_PROBE_BIN})
    path += fs::path(program).parent_path().string() + ":";
  const char* own = std::getenv("PATH");
  return "PATH=" + path + (own ? own : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// What a child printed (standard output and error, one stream) and how it ended.
struct Finished {
  std::optional<int> code;
  std::string output;
};

// Runs `argv` with `env` added to the test's environment until it ends (at most `limit`);
// one that does not end in time is stopped, its whole process group with it.
inline Finished run_to_end(const std::vector<std::string>& argv, std::vector<std::string> env,
                           std::chrono::seconds limit) {
  zv::testing::ChildProcess::Options opt;
  opt.env = std::move(env);
  opt.pipes = true;
  opt.merge_stderr = true;
  opt.quiet = false;
  opt.own_group = true;
  Finished f;
  auto c = zv::testing::ChildProcess::spawn(argv, opt);
  if (!c) return f;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f.code && std::chrono::steady_clock::now() < until) {
    if (auto l = c->read_line(200ms))
      f.output += *l + "\n";
    else
      f.code = c->wait(0ms);
  }
  if (!f.code) {
    ::kill(-c->pid(), SIGTERM);
    f.code = c->wait(20s);
    if (!f.code) ::kill(-c->pid(), SIGKILL);
  }
  while (auto l = c->read_line(100ms)) f.output += *l + "\n";
  return f;
}

// The words of the target platform that nothing the host prints here may hold.
inline const std::vector<std::string>& foreign_words() {
  static const std::vector<std::string> words = {
      "sc.exe", "LocalSystem", "SYSTEM", "SERVICE_WIN32", "\\\\.\\pipe", "DuplicateOutput",
      "ADR-",   "задача W",    "§",      "D3D11",         "DXGI",        "LUID",
      "HKLM",   "DACL",        "шейдер"};
  return words;
}

// The lines of `text` that hold one of the foreign words, each with the word.
inline std::string foreign_lines(const std::string& text) {
  std::string found;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    for (const auto& w : foreign_words())
      if (line.find(w) != std::string::npos) found += "[" + w + "] " + line + "\n";
    at = end + 1;
  }
  return found;
}

}  // namespace zv::newcomer
