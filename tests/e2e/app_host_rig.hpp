#pragma once
// What the tests of the host in app-host mode share: a file-backed service table with
// zv-service-manager (the app-host watches the service's state there), the folders and the
// host.toml of one app-host (loopback listen, port mapping off, a PIN record), the runs
// that the host refuses, and the app-host run as a child on an X server with its "ZVCTL " lines
// in the test's hands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e_viewer.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_app_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kPrefix = "zv-host --app-host: ";

using zv::testing::free_udp_port;

inline const std::string& pin_record() {
  static const std::string record = [] {
    auto r = zv::identity::hash_pin_record(std::string_view(kE2ePin), zv::identity::PinParams{});
    return r ? std::string(zv::identity::format_pin_record(*r).view()) : std::string();
  }();
  return record;
}

// The value of a top-level field `name` of a "ZVCTL " line (a text, a number or null).
inline std::optional<std::string> field(const std::string& line, const std::string& name) {
  const std::regex re("\"" + name + "\":(\"[^\"]*\"|[0-9]+|null)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  std::string v = m[1].str();
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The fingerprint an app-host that has just said HelloAck reports in its Status (none when no
// Status came), asked with a "ZVCTL " GetStatus on its standard input.
inline std::optional<std::string> status_fingerprint(ChildProcess& host) {
  if (!host.write_line(R"(ZVCTL {"type":"GetStatus","id":1})")) return std::nullopt;
  for (int i = 0; i < 50; ++i) {
    const auto l = host.read_line(10s);
    if (!l) break;
    if (l->starts_with(R"(ZVCTL {"type":"Status","id":1,)")) return field(*l, "fingerprint");
  }
  return std::nullopt;
}

// The service table, the folders and the configuration of one app-host.
class AppHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (table_.root().empty()) GTEST_SKIP() << "needs root for the service table under /run";
    data_ = dir_.path() / "service-data";
    fs::create_directories(data_);
    fs::create_directories(dir_.path() / "home");
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_TRUE(
        table_.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_RUN_DIR=" + table_.run().string()}))
        << table_.manager_text();
    mgr_ = zv::platform::file_service_manager(table_.run());
    port_ = zv::testing::free_udp_port();
    write_config(pin_record());
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->stop("ZV-Host");
  }

  void write_config(const std::string& pin_hash, const std::string& extra = {}) {
    config_ = dir_.path() / "host.toml";
    zv::testing::write_file(
        config_, "[host]\nlisten = \"" + listen_ip_ + ":" + std::to_string(port_) +
                     "\"\n[auth]\npin = \"123456\"\npin_hash = \"" + pin_hash + "\"\n" + extra);
    ::chmod(config_.c_str(), 0644);
  }
  // The host's environment: this test's service folder, data and app-host lock (its hosts run
  // beside a user's app-mode host and the other tests' hosts, and meet each other's lock).
  std::vector<std::string> env() const {
    return {
        "ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string(),
        zv::testing::app_host_lock_env(dir_.path()), "HOME=" + (dir_.path() / "home").string(),
        "XDG_DATA_HOME=", "ZV_AUTH_IDENTITY_PATH=" + (dir_.path() / "identity-host.key").string(),
        "ZV_LOG_DIR=" + (dir_.path() / "logs").string(), "ZV_LOG_STDERR=false",
        "ZV_VIDEO_FPS=" + std::to_string(kE2eFps), "ZV_NAT_PORT_MAPPING=false",
        // The app-host registers with the built-in rendezvous servers unless told not to.
        "ZV_RENDEZVOUS_ENABLED=false"};
  }
  // One run to its end: exit code and standard error.
  // `command`: the whole command line (a wrapper, then the host), instead of the host's
  // arguments.
  std::pair<int, std::string> refused(std::vector<std::string> args = {},
                                      std::vector<std::string> more_env = {},
                                      bool command = false) {
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    opt.quiet = false;
    opt.env = env();
    for (auto& more : more_env) {
      const std::string name = more.substr(0, more.find('=') + 1);
      std::erase_if(opt.env, [&](const std::string& e) { return e.starts_with(name); });
      opt.env.push_back(std::move(more));
    }
    if (args.empty()) args = {"--app-host", "--config", config_.string()};
    if (!command) args.insert(args.begin(), ZV_HOST_BIN);
    auto c = ChildProcess::spawn(args, opt);
    if (!c) return {-1, "not started"};
    std::string err;
    while (auto l = c->read_line(30s)) err += *l + "\n";
    return {c->wait(30s).value_or(-1), err};
  }
  // A "ZV-Host" entry run by the fake service (`start-only`: it stays StartPending).
  void service_entry(bool start_only) {
    zv::platform::ServiceEntry e{
        .name = "ZV-Host",
        .display_name = "x",
        .argv = {ZV_FAKE_SERVICE_BIN, "serve", (dir_.path() / "svc.log").string()}};
    if (start_only) e.argv.push_back("start-only");
    e.recovery.restart_delays_s.clear();
    auto made = mgr_->create(e);
    ASSERT_TRUE(made) << made.error().message();
  }
  bool service_becomes(std::uint32_t state) {
    return zv::testing::eventually(
        [&] {
          auto q = mgr_->query("ZV-Host");
          return q && q->state == state;
        },
        15s);
  }
  std::string logs() const { return zv::testing::logs_named(dir_.path() / "logs", "zv-app-host"); }

  zv::testing::ServiceTableRoot table_;
  zv::testing::TempDir dir_;
  fs::path data_, config_;
  std::unique_ptr<zv::platform::ServiceManager> mgr_;
  std::uint16_t port_ = 0;
  std::string listen_ip_ = "127.0.0.1";  // of the host.toml the next write_config writes
};

// An app-host on an Xvfb desktop, started the way the desktop application starts it: pipes
// on its standard input and output.
class AppHostOnDesktop : public AppHost {
 protected:
  void SetUp() override {
    AppHost::SetUp();
    if (IsSkipped()) return;
    ZV_REQUIRE_VIEWER();
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    x_ = zv::testing::Xvfb::start({.width = 320, .height = 240});
    ASSERT_TRUE(x_) << "Xvfb did not start";
  }
  // The host on this fixture's X server, or on `display`, with `more` of the environment.
  std::optional<ChildProcess> spawn_app_host(const std::vector<std::string>& more = {},
                                             const std::string& display = {}) const {
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.quiet = false;
    opt.env = env();
    opt.env.push_back("DISPLAY=" + (display.empty() ? x_->display() : display));
    opt.env.insert(opt.env.end(), more.begin(), more.end());
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {ZV_HOST_BIN, "--app-host", "--config", config_.string()});
    return ChildProcess::spawn(argv, opt);
  }

  std::optional<zv::testing::Xvfb> x_;
  // What the host runs inside (a network namespace's command), in front of its command line.
  std::vector<std::string> prefix_;
};

// The app-host on a desktop, its standard streams in the test's hands.
class DrivenAppHost : public AppHostOnDesktop {
 protected:
  void start(const std::vector<std::string>& more = {}, const std::string& display = {}) {
    auto c = spawn_app_host(more, display);
    ASSERT_TRUE(c);
    host_ = std::move(*c);
    hello_ = next(60s);
  }
  std::string next(std::chrono::milliseconds limit = 10s) {
    auto l = host_->read_line(limit);
    return l ? *l : std::string("(none)");
  }
  // Lines until one starting with `prefix` (the events between are kept in `seen_`).
  std::string until(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string l =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (l == "(none)") break;
      seen_.push_back(l);
      if (l.starts_with(prefix)) return l;
    }
    return "(none)";
  }
  void send(const std::string& json) { ASSERT_TRUE(host_->write_line("ZVCTL " + json)); }
  // The exit status and how long the end took from `from`.
  std::pair<std::optional<int>, Clock::duration> end_from(Clock::time_point from) {
    auto code = host_->wait(30s);
    return {code, Clock::now() - from};
  }
  std::string story() const {
    std::string s = "lines:\n";
    for (const auto& l : seen_) s += l + "\n";
    return s + "log:\n" + logs();
  }

  std::optional<ChildProcess> host_;
  std::string hello_;
  std::vector<std::string> seen_;
};

}  // namespace e2e_app_host
