#pragma once
// The host program as a child process for the end-to-end tests and the benchmark: started
// with its own data folder and key, its standard output read until it says where it listens
// and with which key; the CPU time of a running process; the per-frame metrics CSV it writes.
//
//   zv::testing::HostChild host(ZV_HOST_BIN, dir.path(), {"DISPLAY=" + x.display()});
//   ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
//   // host.listen() == "127.0.0.1:40123", host.fingerprint() == "ZV1-…"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::testing {

// The wall-clock time at the start of a host log line ("2026-12-17T11:00:00.123456Z …").
inline std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// CPU time of all threads of a live process in nanoseconds (the scheduler's accounting in
// /proc/<pid>/task/<tid>/schedstat: time on a CPU first).
inline double process_cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// The resident set of a live process in KiB (VmRSS of /proc/<pid>/status); -1 when it cannot
// be read.
inline long process_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// The host's standard output lines that tell where it listens.
inline constexpr std::string_view kHostListensPrefix = "zv-host слушает ";
inline constexpr std::string_view kHostFingerprintPrefix = "отпечаток ключа хоста: ";

class HostChild {
 public:
  // `program` is the zv-host executable, `dir` a folder the host may own (data folder, key,
  // metrics), `env` more "NAME=value" entries (DISPLAY, a PIN, settings).
  HostChild(std::string program, const std::filesystem::path& dir, std::vector<std::string> env)
      : program_(std::move(program)), dir_(dir) {
    env_ = {"HOME=" + (dir / "home").string(),
            "XDG_DATA_HOME=", "ZV_DATA_DIR=" + (dir / "data").string(),
            "ZV_AUTH_IDENTITY_PATH=" + (dir / "identity-host.key").string()};
    for (auto& e : env) env_.push_back(std::move(e));
  }

  // Starts the host and reads its output until it has said where it listens and with which
  // key (at most `timeout`); false when it ended or said nothing of the kind.
  // A command the host runs inside (e.g. "ip netns exec NAME").
  void set_prefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }
  // The host's log (standard error) read with its output, line by line.
  void read_logs_too() { merge_stderr_ = true; }

  bool start(std::vector<std::string> args,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    args.insert(args.begin(), program_);
    args.insert(args.begin(), prefix_.begin(), prefix_.end());
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.quiet = false;
    opt.merge_stderr = merge_stderr_;
    opt.env = env_;
    auto c = ChildProcess::spawn(args, opt);
    if (!c) return false;
    child_ = std::move(*c);
    // The host's output is taken as it comes even while the test reads none of it: a host
    // whose log fills the pipe would stop in the middle of a session.
    child_.keep_reading();
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && (listen_.empty() || fingerprint_.empty())) {
      auto l = child_.read_line(std::chrono::milliseconds(250));
      if (!l) {
        if (exit_ = child_.wait(std::chrono::milliseconds(0)); exit_) return false;
        continue;
      }
      take(*l);
    }
    return !listen_.empty() && !fingerprint_.empty();
  }

  // Reads what the host printed since, for up to `timeout`; stops early at a line that starts
  // with `until_prefix` when one is given. True when that line came.
  bool read_output(std::chrono::milliseconds timeout, std::string_view until_prefix = {}) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto l = child_.read_line(std::min(left, std::chrono::milliseconds(250)));
      if (!l) {
        if (!exit_) exit_ = child_.wait(std::chrono::milliseconds(0));
        if (exit_) return false;
        continue;
      }
      take(*l);
      if (!until_prefix.empty() && l->starts_with(until_prefix)) return true;
    }
    return false;
  }

  // Reads lines until one holds `text` anywhere (a log line, after its time and level).
  bool read_output_holding(std::chrono::milliseconds timeout, std::string_view text) {
    if (holds(text)) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!read_output(std::min(left, std::chrono::milliseconds(250)))) {
        if (holds(text)) return true;
        if (exit_) return false;
      }
      if (holds(text)) return true;
    }
    return false;
  }
  bool holds(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Sends `sig` and reads the rest of the output; the exit status, when it ended in time.
  std::optional<int> stop(int sig = SIGINT,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    if (!exit_ && child_.pid() > 0) ::kill(child_.pid(), sig);
    return wait_end(timeout);
  }

  // Waits for the end (the host stopping by itself, e.g. after --seconds).
  std::optional<int> wait_end(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!exit_ && std::chrono::steady_clock::now() < until) {
      if (auto l = child_.read_line(std::chrono::milliseconds(250)))
        take(*l);
      else
        exit_ = child_.wait(std::chrono::milliseconds(0));
    }
    while (auto l = child_.read_line(std::chrono::milliseconds(50))) take(*l);
    return exit_;
  }

  pid_t pid() const { return child_.pid(); }
  const std::string& listen() const { return listen_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::vector<std::string>& lines() const { return lines_; }
  bool printed(std::string_view prefix) const {
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Every line read so far, then what the host printed since that no read has taken yet.
  std::string output() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s + child_.pending();
  }

 private:
  void take(const std::string& l) {
    lines_.push_back(l);
    if (l.starts_with(kHostListensPrefix)) listen_ = l.substr(kHostListensPrefix.size());
    if (l.starts_with(kHostFingerprintPrefix))
      fingerprint_ = l.substr(kHostFingerprintPrefix.size());
  }

  std::string program_;
  std::filesystem::path dir_;
  std::vector<std::string> env_;
  std::vector<std::string> prefix_;
  bool merge_stderr_ = false;
  ChildProcess child_;
  std::optional<int> exit_;
  std::vector<std::string> lines_;
  std::string listen_, fingerprint_;
};

// A CSV file with a header line, cells as text by column name (no quoted cells: the metrics
// files have none in the columns read here).
inline std::vector<std::map<std::string, std::string>> read_csv_rows(
    const std::filesystem::path& path) {
  std::vector<std::map<std::string, std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> names;
  auto split = [](const std::string& s) {
    std::vector<std::string> cells;
    std::stringstream ss(s);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    if (!s.empty() && s.back() == ',') cells.emplace_back();
    return cells;
  };
  if (!std::getline(in, line)) return rows;
  names = split(line);
  while (std::getline(in, line)) {
    const auto cells = split(line);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// A cell as an unsigned number; 0 when empty or absent.
inline std::uint64_t csv_u64(const std::map<std::string, std::string>& row,
                             const std::string& name) {
  const auto it = row.find(name);
  if (it == row.end() || it->second.empty()) return 0;
  return std::stoull(it->second);
}

}  // namespace zv::testing
