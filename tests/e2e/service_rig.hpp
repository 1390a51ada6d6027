#pragma once
// What the end-to-end tests of the host as the machine's service share: a file-backed service
// table with zv-service-manager, the host installed on it with a data folder of its own, the
// session records of its run folder, and readings of the service's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e_viewer.hpp"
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

  // The manager, with the service's environment and `more` of it.
  void start_manager(bool with_pin, std::vector<std::string> more = {}) {
    std::vector<std::string> env{
        "ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string(),
        "ZV_VIDEO_FPS=" + std::to_string(kE2eFps), "ZV_NAT_PORT_MAPPING=false"};
    if (with_pin) env.push_back(std::string("ZV_AUTH_PIN=") + kE2ePin);
    env.insert(env.end(), more.begin(), more.end());
    ASSERT_TRUE(table_.start_manager(ZV_SERVICE_MANAGER_BIN, env)) << table_.manager_text();
  }
  // Registers the host as a service on the test's table, started by hand.
  void install() {
    zv::testing::ChildProcess::Options opt;
    opt.env = {"ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string()};
    auto c = zv::testing::ChildProcess::spawn(
        {ZV_HOST_BIN, "--install", "--port", std::to_string(port_), "--start-type", "demand"}, opt);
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
  // The manager started with a PIN (and `more`), the host installed and started, RUNNING.
  void serve(std::vector<std::string> more = {}) {
    start_manager(true, std::move(more));
    install();
    ASSERT_TRUE(mgr_->start("ZV-Host"));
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
  std::string story() const {
    return "manager:\n" + table_.manager_text() + "service:\n" + service_log(data_) + "agent:\n" +
           agent_log();
  }

  zv::testing::ServiceTableRoot table_;
  fs::path data_;
  std::uint16_t port_ = 0;
  std::unique_ptr<zv::platform::ServiceManager> mgr_;
};

}  // namespace zv::e2e
