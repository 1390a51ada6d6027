#pragma once
// What the end-to-end tests of the host as the machine's service share: a file-backed service
// table with zv-service-manager, the host installed on it with a data folder of its own, the
// session records of its run folder, and readings of the service's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_viewer.hpp"
#include "session_shell.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::eventually;

using zv::testing::free_udp_port;

// The service's own log in its data folder.
inline std::string service_log(const fs::path& data) {
  return zv::testing::logs_named(data / "logs", "zv-service");
}

#ifndef ZV_CONTROL_PROBE_BIN
#define ZV_CONTROL_PROBE_BIN ""
#endif

// Root's control probe on the service's control pipe `pipe`, started: it sends `requests` one
// by one (JSON objects), then with `subscribe` a Subscribe, and prints every reply and event
// for `seconds` more.
inline std::optional<zv::testing::ChildProcess> spawn_root_probe(
    const fs::path& pipe, const std::vector<std::string>& requests, bool subscribe = false,
    int seconds = 0) {
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.merge_stderr = true;
  opt.quiet = false;
  std::vector<std::string> argv{ZV_CONTROL_PROBE_BIN, "--socket", pipe.string(), "--client",
                                "e2e-root"};
  for (const auto& r : requests) argv.insert(argv.end(), {"--request", r});
  if (subscribe) argv.push_back("--subscribe");
  if (seconds > 0) argv.insert(argv.end(), {"--seconds", std::to_string(seconds)});
  auto c = zv::testing::ChildProcess::spawn(argv, opt);
  if (c) c->close_input();
  return c;
}

// What root's control probe prints for `requests` (a GetStatus by default).
inline std::string root_probe(const fs::path& pipe, const std::vector<std::string>& requests = {
                                                        R"({"type":"GetStatus","id":2})"}) {
  auto c = spawn_root_probe(pipe, requests);
  if (!c) return "(not started)";
  std::string out;
  while (auto l = c->read_line(20s)) out += *l + "\n";
  return out;
}

// Reads the lines of a running probe into `seen` until one holds `what`, for at most `limit`.
inline bool read_until(zv::testing::ChildProcess& c, std::string_view what,
                       std::chrono::milliseconds limit, std::string& seen) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto l = c.read_line(200ms);
    if (!l) continue;
    seen += *l + "\n";
    if (l->find(what) != std::string::npos) return true;
  }
  return false;
}

// The control probe as a process of a session: the session's root waits for a request line
// on its standard input, then becomes the probe as the session's user with that request, so
// the probe's own process is the session's root.
struct SessionProbe {
  std::optional<zv::testing::ChildProcess> shell;
  SessionProbe(uid_t uid, gid_t gid, const fs::path& pipe)
      : shell(spawn_session_shell(
            uid, gid,
            "read -r request && exec setpriv --reuid=\"$1\" --regid=\"$2\" --clear-groups -- "
            "\"$3\" --socket \"$4\" --client e2e-user --request \"$request\"",
            {ZV_CONTROL_PROBE_BIN, pipe.string()})) {}
  pid_t pid() const { return shell ? shell->pid() : -1; }
  // Sends `request` and collects what the probe printed (it can run once).
  std::string run(const std::string& request = R"({"type":"GetStatus","id":2})") {
    if (!shell || !shell->write_line(request)) return "(not started)";
    std::string out;
    while (auto l = shell->read_line(20s)) out += *l + "\n";
    return out;
  }
};

class ServiceRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (table_.root().empty()) GTEST_SKIP() << "the service table is root's: run the tests as root";
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    data_ = table_.root() / "data";
    port_ = free_udp_port();
    mgr_ = zv::platform::file_service_manager(table_.run());
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->stop("ZV-Host");
  }

  // The manager, with the service's environment and `more` of it. Rendezvous is off (the
  // service would register with the built-in servers) unless `more` says otherwise or the test
  // keeps the built-in default.
  void start_manager(bool with_pin, std::vector<std::string> more = {}) {
    std::vector<std::string> env{"ZV_RUN_DIR=" + table_.run().string(),
                                 "ZV_DATA_DIR=" + data_.string(), "ZV_NAT_PORT_MAPPING=false"};
    if (fps_from_env_) env.push_back("ZV_VIDEO_FPS=" + std::to_string(kE2eFps));
    if (with_pin) env.push_back(std::string("ZV_AUTH_PIN=") + kE2ePin);
    const bool rendezvous_set = std::any_of(more.begin(), more.end(), [](const std::string& v) {
      return v.starts_with("ZV_RENDEZVOUS_ENABLED=");
    });
    if (!rendezvous_set && !builtin_rendezvous_) env.emplace_back("ZV_RENDEZVOUS_ENABLED=false");
    env.insert(env.end(), more.begin(), more.end());
    ASSERT_TRUE(table_.start_manager(ZV_SERVICE_MANAGER_BIN, env, {}, manager_prefix_))
        << table_.manager_text();
  }
  // Registers the host as a service on the test's table, started by hand. With `reachable`
  // a copy of the host under the table's root is registered, which a process the service starts
  // as another user (the clipboard helper) can run wherever the build tree lies.
  void install(bool reachable = false) {
    zv::testing::ChildProcess::Options opt;
    opt.env = {"ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string()};
    program_ = reachable ? zv::testing::reachable_program_copy(ZV_HOST_BIN, table_.root()).string()
                         : std::string(ZV_HOST_BIN);
    auto c = zv::testing::ChildProcess::spawn(
        {program_, "--install", "--port", std::to_string(port_), "--start-type", "demand"}, opt);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->wait(30s), 0);
  }
  // The session record folder, which the service reads its sessions from (made when missing).
  fs::path session_dir() const {
    const fs::path dir = table_.run() / "sessions";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    return dir;
  }
  // Session `id` on the console of user `uid`, its desktop the Xvfb display; its root process
  // is the X server, so neither the service nor the test belongs to it.
  void add_session(std::uint32_t id, const zv::testing::Xvfb& x, std::uint32_t uid = 0,
                   fs::path runtime_dir = {}) {
    add_session(id, x.display(), x.pid(), uid, std::move(runtime_dir));
  }
  void add_session(std::uint32_t id, const std::string& display, pid_t server,
                   std::uint32_t uid = 0, fs::path runtime_dir = {}) {
    zv::testing::write_session_record(session_dir(), id, display, server, uid,
                                      std::move(runtime_dir));
  }
  // The manager started with a PIN (and `more`), the host installed and started (with
  // `start_args` after its name), RUNNING.
  void serve(std::vector<std::string> more = {}, std::vector<std::string> start_args = {},
             bool with_pin = true) {
    start_manager(with_pin, std::move(more));
    install();
    ASSERT_TRUE(mgr_->start("ZV-Host", start_args));
    ASSERT_TRUE(state_is(zv::platform::service_state::kRunning, 40s)) << story();
  }
  bool state_is(std::uint32_t state, std::chrono::milliseconds limit) {
    return zv::testing::service_state_is(*mgr_, "ZV-Host", state, limit);
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return service_log(data_).find(text) != std::string::npos; }, limit);
  }
  std::vector<std::string> viewer_args(std::vector<std::string> more) const {
    std::vector<std::string> a{"--connect", "127.0.0.1:" + std::to_string(port_)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The agent's own log, in the same folder.
  std::string agent_log() const { return zv::testing::logs_named(data_ / "logs", "zv-agent"); }
  bool agent_logged(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return agent_log().find(text) != std::string::npos; }, limit);
  }
  // The running agent of this service: the host program started with --agent on a pipe in this
  // rig's folders (another rig's agent has its pipe elsewhere).
  std::optional<pid_t> agent_process() const {
    const std::string ours = table_.root().string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string cmd = zv::testing::read_or_empty(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(" --agent ") != std::string::npos && cmd.find(ours) != std::string::npos)
        return static_cast<pid_t>(std::stoul(name));
    }
    return std::nullopt;
  }
  std::string story() const {
    return "manager:\n" + table_.manager_text() + "service:\n" + service_log(data_) + "agent:\n" +
           agent_log();
  }

  zv::testing::ServiceTableRoot table_;
  std::string program_ = ZV_HOST_BIN;  // the program the service runs
  // Set by a test that runs the service on its built-in rendezvous default.
  bool builtin_rendezvous_ = false;
  // Cleared by a test whose configuration file sets the frame rate.
  bool fps_from_env_ = true;
  // What the manager (and with it the service) runs inside: a network namespace.
  std::vector<std::string> manager_prefix_;
  fs::path data_;
  std::uint16_t port_ = 0;
  std::unique_ptr<zv::platform::ServiceManager> mgr_;
};

}  // namespace zv::e2e
