#pragma once
// The machine's own service folder for tests: the supervisor zv-service-manager serving
// "/run/zv", the folder every program finds without being told (an unprivileged program
// ignores a ZV_RUN_DIR it does not own, so only this one reaches it), with a table and a data
// folder of the test's own under /run. One test on the machine holds it at a time: a lock file
// (/run/lock/zv-machine-service.lock, which tests/ui/machine_service.py takes too) and, within
// one ctest run, the resource lock "machine_service". A supervisor or service of the machine's
// that already answers there, or a user's app-mode host (which a service started there would
// end), skips the test.
//
//   MachineServiceTable machine;
//   if (!machine.ready()) GTEST_SKIP() << machine.skip_reason();
//   ASSERT_TRUE(machine.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_AUTH_PIN=123456"}));
//   ASSERT_TRUE(machine.install(ZV_HOST_BIN, port));
//   machine.add_session(2, x.display(), x.pid(), uid);      // the record of a user's session
//   ASSERT_TRUE(machine.manager().start("ZV-Host"));
//
// At its end the service is stopped, the supervisor too, and what appeared in /run/zv meanwhile
// is removed (all of it when the test made the folder).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zv/platform/file_lock.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::testing {

inline constexpr const char* kMachineRunDir = "/run/zv";
inline constexpr const char* kMachineServiceLock = "/run/lock/zv-machine-service.lock";

class MachineServiceTable {
 public:
  // Waits up to `wait` for another test on the machine to give the folder up.
  explicit MachineServiceTable(std::chrono::seconds wait = std::chrono::seconds(240)) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      skip_ = "the machine's service folder /run/zv is root's: run the test as root";
      return;
    }
    if (platform::systemd_booted()) {
      skip_ = "systemd runs this machine: its own service table holds the service";
      return;
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto lock = platform::FileLock::try_acquire(kMachineServiceLock);
      if (lock) {
        lock_.emplace(std::move(*lock));
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        skip_ = std::string("another test holds ") + kMachineServiceLock;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const fs::path run = kMachineRunDir;
    for (const auto* name : {"ZV-service-manager", "ZV-control"}) {
      if (platform::connect_pipe(run / name)) {
        skip_ = "a supervisor or a service not started by this test answers at " +
                (run / name).string();
        lock_.reset();
        return;
      }
    }
    // A user's app-mode host watches the service there, and ends when one starts.
    if (const auto holder = flock_holder(kMachineAppHostLock)) {
      skip_ = "an app-mode host of this machine (process " + std::to_string(*holder) + ") holds " +
              kMachineAppHostLock + ": a service started in /run/zv would end it";
      lock_.reset();
      return;
    }
    std::error_code ec;
    made_run_dir_ = !fs::exists(run, ec);
    for (const auto& e : fs::directory_iterator(run, ec)) before_.push_back(e.path());
    table_.emplace(run);
    if (table_->root().empty()) {
      skip_ = "the test's table folder under /run could not be made";
      return;
    }
    mgr_ = platform::file_service_manager(run);
  }
  MachineServiceTable(const MachineServiceTable&) = delete;
  MachineServiceTable& operator=(const MachineServiceTable&) = delete;
  ~MachineServiceTable() {
    namespace fs = std::filesystem;
    if (!ready()) return;
    (void)mgr_->stop("ZV-Host");
    table_->stop_manager();
    std::error_code ec;
    for (const auto& f : sessions_) fs::remove(f, ec);
    if (made_run_dir_) {
      fs::remove_all(run_dir(), ec);
    } else {
      // What the supervisor and the service left (their pipes, locks, records) goes; what was
      // there before stays.
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(run_dir(), ec))
        if (std::find(before_.begin(), before_.end(), e.path()) == before_.end())
          left.push_back(e.path());
      for (const auto& p : left) fs::remove_all(p, ec);
    }
    table_.reset();
  }

  bool ready() const { return skip_.empty(); }
  const std::string& skip_reason() const { return skip_; }

  std::filesystem::path run_dir() const { return kMachineRunDir; }
  std::filesystem::path data() const { return table_->root() / "data"; }
  std::filesystem::path root() const { return table_->root(); }
  platform::ServiceManager& manager() { return *mgr_; }

  // The supervisor, with the service's environment `env` ("NAME=value") besides its data
  // folder.
  bool start_manager(const std::filesystem::path& program, std::vector<std::string> env = {}) {
    env.push_back("ZV_DATA_DIR=" + data().string());
    return table_->start_manager(program, std::move(env));
  }
  void stop_manager() { table_->stop_manager(); }

  // The host registered as the service "ZV-Host", started by hand, listening on `port`.
  bool install(const std::filesystem::path& zv_host, std::uint16_t port) {
    ChildProcess::Options opt;
    opt.env = {"ZV_DATA_DIR=" + data().string()};
    auto c = ChildProcess::spawn(
        {zv_host.string(), "--install", "--port", std::to_string(port), "--start-type", "demand"},
        opt);
    return c && c->wait(std::chrono::seconds(30)) == 0;
  }

  // The record of session `id` (see write_session_record), removed at the end.
  void add_session(std::uint32_t id, const std::string& display, pid_t root_pid,
                   std::uint32_t uid = 0, bool console = true) {
    sessions_.push_back(
        write_session_record(run_dir() / "sessions", id, display, root_pid, uid, {}, console));
  }

  bool state_is(std::uint32_t state, std::chrono::milliseconds limit) {
    return service_state_is(*mgr_, "ZV-Host", state, limit);
  }
  std::string service_log() const { return logs_named(data() / "logs", "zv-service"); }
  bool logged(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return service_log().find(text) != std::string::npos; }, limit);
  }
  std::string story() const {
    return "manager:\n" + table_->manager_text() + "service:\n" + service_log() + "agent:\n" +
           logs_named(data() / "logs", "zv-agent");
  }

 private:
  std::string skip_;
  std::optional<platform::FileLock> lock_;
  bool made_run_dir_ = false;
  std::vector<std::filesystem::path> before_;  // the folder's entries when the test began
  std::optional<ServiceTableRoot> table_;
  std::unique_ptr<platform::ServiceManager> mgr_;
  std::vector<std::filesystem::path> sessions_;
};

}  // namespace zv::testing
