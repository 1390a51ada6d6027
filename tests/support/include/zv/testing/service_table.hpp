#pragma once
// A file-backed service table for tests: a folder under /run (root-owned and 0755 all the way
// up, which /tmp is not) with the table, the run folder and a running zv-service-manager whose
// standard error goes to a log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv/platform/child_process.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/files.hpp"

namespace zv::testing {

// A UDP port of the loopback nobody holds right now (for a service or host to listen on).
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string read_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? read_file(p) : std::string();
}

// The text of every log file in `folder` whose name starts with `prefix` ("zv-service").
inline std::string logs_named(const std::filesystem::path& folder, std::string_view prefix) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(prefix)) all += read_or_empty(e.path());
  return all;
}

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Writes the record of session `id` into the record folder `dir` (made root's 0755 when
// missing): on the console of user `uid`, its desktop `display`, its root process `root_pid`
// (whose descendants belong to it). Gives the record's path.
inline std::filesystem::path write_session_record(const std::filesystem::path& dir,
                                                  std::uint32_t id, const std::string& display,
                                                  pid_t root_pid, std::uint32_t uid = 0,
                                                  std::filesystem::path runtime_dir = {},
                                                  bool console = true) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  platform::SessionRecord r;
  r.info = {.id = id,
            .uid = uid,
            .display = display,
            .xauthority = {},
            .runtime_dir = std::move(runtime_dir)};
  r.console = console;
  r.root_pid = static_cast<std::uint32_t>(root_pid);
  r.start_time = platform::process_start_time(r.root_pid).value_or(0);
  const std::filesystem::path file = dir / (std::to_string(id) + ".json");
  write_file(file, platform::encode_session_record(r));
  ::chmod(file.c_str(), 0644);
  return file;
}

// Whether the service `name` of `manager` reaches `state` within `limit`.
inline bool service_state_is(platform::ServiceManager& manager, std::string_view name,
                             std::uint32_t state, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto s = manager.query(name);
        return s && s->state == state;
      },
      limit);
}

class ServiceTableRoot {
 public:
  // Empty `root()` when the folder could not be made (the caller skips: it needs root). The
  // supervisor serves `run_dir`: the folder's own "run" when none is given.
  explicit ServiceTableRoot(std::filesystem::path run_dir = {}) : run_dir_(std::move(run_dir)) {
    if (::geteuid() != 0) return;
    char tmpl[] = "/run/zv-svc-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    for (const auto& dir : {table(), run()}) {
      std::filesystem::create_directory(dir);
      ::chmod(dir.c_str(), 0755);
    }
  }
  ~ServiceTableRoot() {
    stop_manager();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path table() const { return root_ / "table"; }
  std::filesystem::path run() const { return run_dir_.empty() ? root_ / "run" : run_dir_; }
  std::filesystem::path manager_log() const { return root_ / "manager.log"; }
  std::string manager_text() const { return read_or_empty(manager_log()); }

  // Starts the supervisor with `env` ("NAME=value" each) and waits until it serves; `prefix`
  // runs it inside something (a network namespace), and the services it starts with it.
  bool start_manager(const std::filesystem::path& program, std::vector<std::string> env = {},
                     std::filesystem::path table_dir = {}, std::vector<std::string> prefix = {}) {
    platform::SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", "log=\"$1\"; shift; exec \"$@\" 2>>\"$log\"", "sh", manager_log().string()};
    r.args.insert(r.args.end(), prefix.begin(), prefix.end());
    r.args.insert(r.args.end(),
                  {program.string(), "--table", (table_dir.empty() ? table() : table_dir).string(),
                   "--run-dir", run().string()});
    r.env = {"PATH=/usr/bin:/bin"};
    r.env.insert(r.env.end(), env.begin(), env.end());
    const std::size_t before = count_of(manager_text(), "готов");
    auto child = platform::Spawner::process().spawn(r);
    if (!child) return false;
    manager_ = std::move(*child);
    return eventually([&] { return count_of(manager_text(), "готов") > before; });
  }
  void stop_manager() {
    if (!manager_.valid()) return;
    manager_.signal(SIGTERM);
    if (!manager_.wait_for(std::chrono::seconds(20))) manager_.terminate();
    manager_ = platform::ChildProcess();
  }

 private:
  std::filesystem::path run_dir_;
  std::filesystem::path root_;
  platform::ChildProcess manager_;
};

}  // namespace zv::testing
