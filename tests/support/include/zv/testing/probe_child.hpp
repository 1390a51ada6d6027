#pragma once
// The probe viewer (tools/probe-viewer) as a child process for the end-to-end tests and the
// benchmark: run to its end, every line it printed kept, the figures of its "итог:" line read.
//
//   zv::testing::ProbeChild v(viewer_bin, {"--connect", addr, "--fingerprint", fp,
//                                          "--seconds", "5"}, {"ZV_CLIENT_PIN=123456"});
//   const auto run = v.finish(std::chrono::seconds(30));
//   run.figure("декодировано");
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zv/probe/exit_codes.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::testing {

using zv::probe::ProbeExit;  // the viewer's exit statuses

// One run of the probe viewer to its end: every line it printed (output and errors), its
// exit status and the figures of its closing "итог:" line.
struct ProbeRun {
  std::optional<int> exit;
  std::vector<std::string> lines;
  std::map<std::string, std::string> summary;

  double figure(const std::string& key) const {
    const auto it = summary.find(key);
    return it == summary.end() ? -1.0 : std::stod(it->second);
  }
  std::string output() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

class ProbeChild {
 public:
  // `program` is zv-probe-viewer; `prefix` runs it inside something (a network namespace); `env`
  // adds to its environment (ZV_CLIENT_PIN, ZV_TEST_RX_DROP_PCT).
  ProbeChild(const std::string& program, std::vector<std::string> args,
             std::vector<std::string> env, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    opt.env = std::move(env);
    if (auto c = ChildProcess::spawn(argv, opt)) child_ = std::move(*c);
    child_.keep_reading();
  }

  pid_t pid() const { return child_.pid(); }
  // The lines read so far.
  const std::vector<std::string>& lines() const { return run_.lines; }

  // A command line on the viewer's standard input ("quit"). A viewer that has ended already
  // makes it false, not a SIGPIPE of the test.
  bool command(const std::string& line) {
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    return child_.write_line(line);
  }

  // Reads lines until one starts with `prefix` (true) or `timeout` passes or the viewer ends.
  bool wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
    return wait_for_line_with(prefix, {}, timeout);
  }
  // The same for a line that starts with `prefix` and holds `part` further on.
  bool wait_for_line_with(std::string_view prefix, std::string_view part,
                          std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!run_.exit && std::chrono::steady_clock::now() < until) {
      if (auto l = child_.read_line(std::chrono::milliseconds(200))) {
        take(*l);
        if (l->starts_with(prefix) && l->find(part, prefix.size()) != std::string::npos)
          return true;
      } else {
        run_.exit = child_.wait(std::chrono::milliseconds(0));
      }
    }
    return false;
  }

  // Reads to the end (at most `timeout`; then the viewer is killed).
  ProbeRun finish(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!run_.exit && std::chrono::steady_clock::now() < until) {
      if (auto l = child_.read_line(std::chrono::milliseconds(200)))
        take(*l);
      else
        run_.exit = child_.wait(std::chrono::milliseconds(0));
    }
    while (auto l = child_.read_line(std::chrono::milliseconds(50))) take(*l);
    if (!run_.exit) child_.stop(SIGKILL);
    return run_;
  }

 private:
  void take(const std::string& l) {
    run_.lines.push_back(l);
    const auto at = l.find("итог: ");
    if (at == std::string::npos) return;
    static const std::regex pair(R"(([^ =]+)=([^ ]+))");
    for (auto it = std::sregex_iterator(l.begin() + static_cast<std::ptrdiff_t>(at), l.end(), pair);
         it != std::sregex_iterator(); ++it)
      run_.summary[(*it)[1].str()] = (*it)[2].str();
  }

  ChildProcess child_;
  ProbeRun run_;
};

}  // namespace zv::testing
